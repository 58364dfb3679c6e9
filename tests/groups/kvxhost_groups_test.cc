// kvxhost groups as an administrator runs it.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include "tests/support/fixtures.h"

using namespace kvxtest;

namespace {

struct HostRun {
    int status = -1;
    std::string out;
};

HostRun run(const std::string &args) {
    HostRun r;
    std::string cmd = std::string("'") + KVX_HOST_PATH + "' " + args + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.out.append(buf, n);
    int st = pclose(p);
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    return r;
}

}  // namespace

TEST(KvxhostGroups, TreeWalksEveryGroupBelowInSmallPieces) {
    TempDir d;
    make_dirs(d / "A/B");
    write_file(d / "A/box.rmail", "BABYL OPTIONS:\n");
    write_file(d / "A/B/file.txt", "x");
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + d.path());
    HostRun r = run("groups --tree --capacity 20");
    EXPECT_EQ(r.status, 0) << r.out;
    // Folders come before what lies in them; siblings in directory order.
    EXPECT_EQ(r.out.find("C:\\\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("C:\\A\\\n"), std::string::npos);
    EXPECT_NE(r.out.find("C:\\A\\B\\\n"), std::string::npos);
    EXPECT_NE(r.out.find("C:\\A\\box.rmail\\\n"), std::string::npos);
    EXPECT_EQ(r.out.find("file.txt"), std::string::npos);
}

TEST(KvxhostGroups, FailuresGoToStderrWithCodeAndText) {
    TempDir d;
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + d.path());
    HostRun r = run("groups 'C:\\NOSUCH\\'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("return code 8 (DosFindFirst/Nex)"), std::string::npos) << r.out;
}

TEST(KvxhostGroups, BadUsage) {
    for (const char *args : {"groups --capacity x", "groups --capacity 0", "groups --frob",
                             "groups a b", "nosuchcommand",
                             "groups --module /nonexistent/lib.so"}) {
        HostRun r = run(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    }
    EXPECT_EQ(run("groups --help").status, 0);
}
