// The sweep that LIB_INIT of both built modules makes of TMPDIR: a private
// folder (kvx-<process id>-XXXXXX) of this user's whose process is gone and
// that is older than a minute is removed with what it holds, never through
// a symbolic link; every other entry stays as it was.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <ctime>
#include <set>
#include <string>

#include "tests/support/fixtures.h"
#include "tests/support/module_loader.h"

using namespace kvxtest;

namespace {

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    pid_t pid = fork();
    if (pid == 0) _exit(0);
    waitpid(pid, nullptr, 0);
    return pid;
}

class TempSweep : public ::testing::TestWithParam<ModuleKind> {
protected:
    void SetUp() override {
        env_.set("TMPDIR", tmp_.path());
        env_.set("KVX_DRIVES", "C=" + outside_.path());
        live_ = fork();
        if (live_ == 0) {
            pause();
            _exit(0);
        }
    }
    void TearDown() override {
        kill(live_, SIGKILL);
        waitpid(live_, nullptr, 0);
    }
    // LIB_INIT and LIB_END once through the module.
    void init() {
        auto m = load_module(GetParam());
        void *ctx = nullptr;
        char diag[16];
        ASSERT_EQ(m->init(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
        m->end(ctx);
    }
    std::string in_tmp(const std::string &name) { return tmp_ / name; }
    // A folder as a killed process leaves it: files, a folder in it, and a
    // link to a folder outside; last written two minutes ago.
    void leave_folder(const std::string &name, time_t age = 120) {
        std::string f = in_tmp(name);
        write_file(f + "/filtered.txt", "text");
        write_file(f + "/own/left.txt", "left by the filter");
        ASSERT_EQ(symlink(outside_.path().c_str(), (f + "/link").c_str()), 0);
        set_mtime(f, std::time(nullptr) - age);
    }

    EnvGuard env_;
    TempDir tmp_, outside_;
    pid_t live_ = 0;
};

}  // namespace

TEST_P(TempSweep, RemovesOnlyStaleFoldersOfDeadProcessesOfThisUser) {
    const std::string dead = std::to_string(dead_pid());
    const std::string live = std::to_string(live_);
    write_file(outside_ / "precious.txt", "not ours");
    set_mtime(outside_.path(), std::time(nullptr) - 120);

    const std::string stale = "kvx-" + dead + "-Ab3dE9";
    leave_folder(stale);
    // A process that ended and is not reaped yet (as an orphan stays where
    // the first process reaps late) is gone too.
    pid_t ended = fork();
    if (ended == 0) _exit(0);
    siginfo_t info{};
    ASSERT_EQ(waitid(P_PID, static_cast<id_t>(ended), &info, WEXITED | WNOWAIT), 0);
    const std::string unreaped = "kvx-" + std::to_string(ended) + "-Zomb1e";
    leave_folder(unreaped);
    std::set<std::string> kept;
    auto keep = [&](const std::string &name, time_t age = 120) {
        leave_folder(name, age);
        kept.insert(name);
    };
    keep("kvx-" + live + "-Ab3dE9");          // its process lives
    keep("kvx-" + dead + "-young1", 30);      // not a minute old
    for (const std::string &look_alike : std::vector<std::string>{
             "kvx-" + dead + "-Ab3dE", "kvx-" + dead + "-Ab3dE9x", "kvx-0" + dead + "-Ab3dE9",
          "kvx-" + dead + "_Ab3dE9", "KVX-" + dead + "-Ab3dE9", "kvx-" + dead + "-Ab3d.9",
          "xkvx-" + dead + "-Ab3dE9", "kvx--Ab3dE9", "kvx-" + dead + "-", "kvx-Ab3dE9",
          "kvx-99999999999-Ab3dE9"})
        keep(look_alike);
    // A link named like one of ours, to a folder as old: neither followed
    // nor removed.
    const std::string link = "kvx-" + dead + "-Link01";
    ASSERT_EQ(symlink(outside_.path().c_str(), in_tmp(link).c_str()), 0);
    kept.insert(link);
    // A file named like one of ours.
    const std::string file = "kvx-" + dead + "-File01";
    write_file(in_tmp(file), "a file");
    set_mtime(in_tmp(file), std::time(nullptr) - 120);
    kept.insert(file);
    // Another user's folder, when there is another user to give it to.
    if (geteuid() == 0) {
        const std::string foreign = "kvx-" + dead + "-Other1";
        leave_folder(foreign);
        ASSERT_EQ(lchown(in_tmp(foreign).c_str(), 65534, 65534), 0);
        kept.insert(foreign);
    }

    init();
    waitpid(ended, nullptr, 0);

    std::set<std::string> left;
    for (const auto &name : list_dir(tmp_.path())) left.insert(name);
    EXPECT_EQ(left, kept);
    EXPECT_EQ(read_file(outside_ / "precious.txt"), "not ours");
    EXPECT_EQ(list_dir(in_tmp("kvx-" + live + "-Ab3dE9")),
              (std::vector<std::string>{"filtered.txt", "link", "own"}));
}

TEST_P(TempSweep, FolderOfThisProcessIsNamedForIt) {
    // The folder a prepared document gets carries this process's id, so
    // that a later sweep can tell when it is gone.
    write_file(outside_ / "a.txt.gz", std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03"
                                                  "\x03\x00\x00\x00\x00\x00\x00\x00\x00\x00",
                                                  20));
    auto m = load_module(GetParam());
    void *ctx = nullptr;
    char diag[16];
    ASSERT_EQ(m->init(nullptr, nullptr, &ctx, nullptr, nullptr, diag), 0u);
    uint16_t len = 0;
    uint8_t out[32];
    void *h = nullptr;
    std::string id = "C:\\a.txt.gz";
    ASSERT_EQ(m->access_doc(ctx, static_cast<uint32_t>(id.size()), id.data(), &len, out, &h, diag),
              0u);
    auto names = list_dir(tmp_.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("kvx-" + std::to_string(getpid()) + "-", 0), 0u) << names[0];
    EXPECT_EQ(names[0].size(), ("kvx-" + std::to_string(getpid()) + "-XXXXXX").size());
    // A second LIB_INIT, with the document still open, leaves it alone,
    // however old it is.
    set_mtime(tmp_ / names[0], std::time(nullptr) - 120);
    void *ctx2 = nullptr;
    ASSERT_EQ(m->init(nullptr, nullptr, &ctx2, nullptr, nullptr, diag), 0u);
    EXPECT_EQ(list_dir(tmp_.path()), names);
    m->close_doc(ctx, h);
    EXPECT_TRUE(list_dir(tmp_.path()).empty());
    m->end(ctx2);
    m->end(ctx);
}

INSTANTIATE_TEST_SUITE_P(Modules, TempSweep,
                         ::testing::Values(ModuleKind::server, ModuleKind::client),
                         [](const auto &info) { return std::string(kind_name(info.param)); });
