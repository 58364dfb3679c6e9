// kvxhost groups as an administrator runs it.
#include <gtest/gtest.h>

#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"

using namespace kvxtest;

namespace {

// kvxhost with the arguments as typed, stderr in the same output.
RunResult run(const std::string &args) { return kvxhost_line(args, true); }

}  // namespace

// At 20 bytes a call the mailbox "C:\A\box.rmail\" just fits, 15 characters and 5 bytes. Together
// with "C:\A\B\", which takes 12, it does not, so listing A needs a continuation.
TEST(KvxhostGroups, TreeWalksEveryGroupBelowInSmallPieces) {
    TempDir d;
    make_dirs(d / "A/B");
    write_file(d / "A/box.rmail", "BABYL OPTIONS:\n");
    write_file(d / "A/B/file.txt", "x");
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + d.path());
    RunResult r = run("groups --tree --capacity 20");
    EXPECT_EQ(r.status, 0) << r.out;
    // Folders come before what lies in them; siblings in directory order.
    EXPECT_EQ(r.out.find("C:\\\n"), 0u) << r.out;
    EXPECT_NE(r.out.find("C:\\A\\\n"), std::string::npos);
    EXPECT_NE(r.out.find("C:\\A\\B\\\n"), std::string::npos);
    EXPECT_NE(r.out.find("C:\\A\\box.rmail\\\n"), std::string::npos);
    // Documents are no groups, so the walk must not show the file.
    EXPECT_EQ(r.out.find("file.txt"), std::string::npos);
}

// A failed listing gives status 1, apart from the 2 for bad usage. The text is the module's own,
// cut to sixteen characters.
TEST(KvxhostGroups, FailuresGoToStderrWithCodeAndText) {
    TempDir d;
    EnvGuard env;
    env.set("KVX_DRIVES", "C=" + d.path());
    RunResult r = run("groups 'C:\\NOSUCH\\'");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("return code 8 (DosFindFirst/Nex)"), std::string::npos) << r.out;
}

// Covers a capacity that is no number or zero, an unknown option, a second group, an unknown
// command and a module that cannot be loaded.
TEST(KvxhostGroups, BadUsage) {
    for (const char *args : {"groups --capacity x", "groups --capacity 0", "groups --frob",
                             "groups a b", "nosuchcommand",
                             "groups --module /nonexistent/lib.so"}) {
        RunResult r = run(args);
        EXPECT_EQ(r.status, 2) << args << "\n" << r.out;
    }
    EXPECT_EQ(run("groups --help").status, 0);
}
