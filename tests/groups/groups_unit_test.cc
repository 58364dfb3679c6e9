// Group listing when the platform fails underneath it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "kvxlib.h"
#include "tests/support/fault_platform.h"
#include "tests/support/fixtures.h"

using namespace kvxtest;

namespace {

class GroupFaults : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char *n : {"aa", "bb", "cc"}) make_dirs(dir_ / std::string("F/") + n);
        env_.set("KVX_DRIVES", "C=" + dir_.path());
        char diag[16];
        ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { LIB_END(ctx_); }
    uint32_t list(uint32_t capacity, uint32_t type, void **cont, std::string *diag_out) {
        std::string in = "C:\\F\\";
        uint8_t out[512];
        uint32_t len = 0;
        char diag[16];
        uint32_t rc = LIB_LIST_DOC_GROUPS(ctx_, static_cast<uint32_t>(in.size()), in.data(),
                                          capacity, type, cont, &len, out, diag);
        *diag_out = diag_text(diag);
        return rc;
    }
    TempDir dir_;
    EnvGuard env_;
    void *ctx_ = nullptr;
};

}  // namespace

TEST_F(GroupFaults, FailingCloseAtTheEndOfTheWalkIsReportedPerRequest) {
    std::string diag;
    void *cont = nullptr;
    {
        FaultPlatform fp;
        fp.fail(Op::close_dir, 1, EIO);
        EXPECT_EQ(list(4096, LIB_REQ_FIRST, &cont, &diag), 8u);
        EXPECT_EQ(diag, "DosFindClose = 1");  // "DosFindClose = 13" cut at 16
    }
    ASSERT_EQ(list(13, LIB_REQ_FIRST, &cont, &diag), 1u);
    FaultPlatform fp;
    fp.fail(Op::close_dir, 1, EIO);
    EXPECT_EQ(list(4096, LIB_REQ_NEXT, &cont, &diag), 8u);
    EXPECT_EQ(diag, "DosFindClose =");  // two blanks, then the cut
    EXPECT_EQ(cont, nullptr);
}

TEST_F(GroupFaults, FailingSearchStepInAContinuation) {
    std::string diag;
    void *cont = nullptr;
    ASSERT_EQ(list(13, LIB_REQ_FIRST, &cont, &diag), 1u);
    FaultPlatform fp;
    fp.fail(Op::read_dir, 1, EACCES);
    EXPECT_EQ(list(4096, LIB_REQ_NEXT, &cont, &diag), 8u);
    EXPECT_EQ(diag, "DosFindNext 5");
    EXPECT_EQ(cont, nullptr);
}

TEST_F(GroupFaults, AllocationFailuresWhenHoldingOver) {
    struct Case {
        int nth;
        const char *text;
    } cases[] = {{1, "LDG ALLOC ERROR"}, {2, "DGLH_ALLOC_ERROR"}};
    for (const auto &c : cases) {
        int fds = open_descriptor_count();
        FaultPlatform fp;
        fp.fail(Op::allocate, c.nth, ENOMEM);
        std::string diag;
        void *cont = nullptr;
        EXPECT_EQ(list(13, LIB_REQ_FIRST, &cont, &diag), 8u);
        EXPECT_EQ(diag, c.text);
        EXPECT_EQ(cont, nullptr);
        EXPECT_EQ(open_descriptor_count(), fds);  // the search was ended
    }
}

// A folder costs one status query (its device and inode); the folders along
// the group's identifier are queried once per search; a link adds its real
// path, and the drive's once; another file system is asked for only where
// one is mounted (here none is).
TEST_F(GroupFaults, QueriesAFolderListCosts) {
    write_file(dir_ / "F/notes.txt", "x");
    ASSERT_EQ(symlink("../F/aa", (dir_ / "F/linked").c_str()), 0);  // followed: aa is no ancestor
    std::string diag;
    void *cont = nullptr;
    FaultPlatform fp;
    EXPECT_EQ(list(4096, LIB_REQ_FIRST, &cont, &diag), 0u);
    EXPECT_EQ(fp.calls(Op::stat_at), 4);       // aa, bb, cc, and the link's target
    EXPECT_EQ(fp.calls(Op::stat_path), 2);     // the drive's folder and F
    EXPECT_EQ(fp.calls(Op::resolve_path), 3);  // the link, the drive's folder and F
    EXPECT_EQ(fp.calls(Op::statfs_dir), 1);
    EXPECT_EQ(fp.calls(Op::statfs_path), 0);
    EXPECT_EQ(fp.calls(Op::lstat_at), 0);  // the directory tells the kind of every entry
}
