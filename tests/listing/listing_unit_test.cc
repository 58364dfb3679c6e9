// Document listing when the platform fails underneath it, and the file-status
// queries a listing costs.
#include <gtest/gtest.h>

#include <cstring>

#include "kvxlib.h"
#include "tests/listing/listing_support.h"
#include "tests/support/fault_platform.h"

using namespace kvxtest;

namespace {

// Lists a small temporary folder, or a mailbox beside it, through the library's C calls while a
// chosen platform operation is made to fail or is merely counted. SetUp maps drive C to the
// temporary directory and obtains the context that list() passes on; the FaultPlatform is created
// later, inside the test, so LIB_INIT runs without a planned fault. A listing too big for its
// buffer continues through the caller's cont pointer, from LIB_REQ_FIRST to LIB_REQ_NEXT or
// LIB_REQ_CLOSE.
class DocumentFaults : public ::testing::Test {
protected:
    void SetUp() override {
        // The names have equal length, so one() fits whichever file the directory yields first: 10
        // bytes of identifier, 5 of title and two 5-byte length fields make 25.
        for (const char *n : {"a.txt", "b.txt", "c.txt"}) write_file(dir_ / "F/" + n, "x");
        make_dirs(dir_ / "F/sub");
        env_.set("KVX_DRIVES", "C=" + dir_.path());
        env_.set("KVX_RC_FILENAME", std::nullopt);
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        char diag[16];
        ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { LIB_END(ctx_); }

    // Drops the entries and hands back only the return code, diagnostic text and length. For
    // LIB_REQ_NEXT and LIB_REQ_CLOSE the input is empty, because cont carries the position.
    uint32_t list(const std::string &in, uint32_t capacity, uint32_t type, void **cont,
                  std::string *diag_out = nullptr, uint32_t *length = nullptr) {
        uint8_t out[1024];
        uint32_t len = 0;
        char diag[16];
        uint32_t rc = LIB_LIST_DOCUMENTS(ctx_, static_cast<uint32_t>(in.size()), in.data(),
                                         capacity, type, cont, &len, out, diag);
        if (diag_out) *diag_out = diag_text(diag);
        if (length) *length = len;
        return rc;
    }
    // Capacity for exactly one unfiltered entry of folder F.
    static uint32_t one() { return entry_length("C:\\F\\a.txt", "a.txt"); }

    TempDir dir_;
    EnvGuard env_;
    void *ctx_ = nullptr;
};

}  // namespace

TEST_F(DocumentFaults, AllocationFailuresGiveTheirTexts) {
    // A 1990 limit lets the freshly written files through, so the filter adds its own allocation
    // without shortening the list. That is why "LD ALLOC ERROR" comes from the second allocation
    // here but from the first in an unfiltered request.
    const std::string filtered = document_request("C:\\F\\", timestamp(1990, 1, 1, 0, 0, 0));
    struct Case {
        std::string input;
        int nth;  // which platform allocation fails
        uint32_t capacity;
        std::string diag;
        uint32_t length;  // entries already placed stay counted
    } cases[] = {
        {filtered, 1, 4096, "DTMR ALLOC ERROR", 0},
        {filtered, 2, 4096, "LD ALLOC ERROR", 0},
        {document_request("C:\\F\\"), 1, 4096, "LD ALLOC ERROR", 0},
        {document_request("C:\\F\\"), 2, one(), "DLH_ALLOC_ERROR", one()},
    };
    // Taken before any fault, so the comparison in the loop shows that a failed call leaves no
    // directory open.
    int fds = open_descriptor_count();
    for (const auto &k : cases) {
        // A new platform per case restarts the count that nth refers to.
        FaultPlatform fp;
        fp.fail(Op::allocate, k.nth, ENOMEM);
        void *cont = nullptr;
        std::string diag;
        uint32_t len = 0;
        EXPECT_EQ(list(k.input, k.capacity, LIB_REQ_FIRST, &cont, &diag, &len), LIB_RC_ERROR);
        EXPECT_EQ(diag, k.diag);
        EXPECT_EQ(len, k.length) << k.diag;
        EXPECT_EQ(cont, nullptr);
        EXPECT_EQ(open_descriptor_count(), fds);
    }
}

TEST_F(DocumentFaults, FailingCloseOfTheSearchIsReportedPerRequest) {
    std::string diag;
    void *cont = nullptr;
    {
        FaultPlatform fp;
        fp.fail(Op::close_dir, 1, EIO);
        EXPECT_EQ(list(document_request("C:\\F\\"), 4096, LIB_REQ_FIRST, &cont, &diag),
                  LIB_RC_ERROR);
        EXPECT_EQ(diag, "DosFindClose1 13");
    }
    // LIB_REQ_NEXT has room for the remaining entries and closes the search on reaching its end;
    // LIB_REQ_CLOSE closes it at once. The diagnostic text tells the two apart.
    for (uint32_t type : {LIB_REQ_NEXT, LIB_REQ_CLOSE}) {
        ASSERT_EQ(list(document_request("C:\\F\\"), one(), LIB_REQ_FIRST, &cont), LIB_RC_MORE);
        // Created only after the first call has returned LIB_RC_MORE, so the fault hits the close
        // made by the continuation.
        FaultPlatform fp;
        fp.fail(Op::close_dir, 1, EIO);
        EXPECT_EQ(list("", 4096, type, &cont, &diag), LIB_RC_ERROR);
        EXPECT_EQ(diag, type == LIB_REQ_NEXT ? "DosFindClose2 13" : "DosFindClose3: 1");
        EXPECT_EQ(cont, nullptr);
    }
}

TEST_F(DocumentFaults, FailingSearchStepIsReportedWithItsNumber) {
    std::string diag;
    void *cont = nullptr;
    for (int nth : {1, 2}) {  // the first step, and a later one of the first call
        FaultPlatform fp;
        fp.fail(Op::read_dir, nth, EIO);
        EXPECT_EQ(list(document_request("C:\\F\\"), 4096, LIB_REQ_FIRST, &cont, &diag),
                  LIB_RC_ERROR);
        // The text fills the 16-byte diagnostic area exactly, which leaves no room for an error
        // number.
        EXPECT_EQ(diag, "DosFindFirst/Nex");
        EXPECT_EQ(cont, nullptr);
    }
    // Room for one entry makes the first call read a second one and hold it over. The next call
    // places that entry, 25 bytes, before its own first read fails.
    ASSERT_EQ(list(document_request("C:\\F\\"), one(), LIB_REQ_FIRST, &cont), LIB_RC_MORE);
    FaultPlatform fp;
    fp.fail(Op::read_dir, 1, EACCES);
    uint32_t len = 0;
    EXPECT_EQ(list("", 4096, LIB_REQ_NEXT, &cont, &diag, &len), LIB_RC_ERROR);
    EXPECT_EQ(diag, "DosFindNext 5");
    EXPECT_EQ(len, one());  // the held-over entry was placed before the failure
    EXPECT_EQ(cont, nullptr);
}

TEST_F(DocumentFaults, FailingCloseOfTheIndexIsReported) {
    std::string box = write_file(dir_ / "M/in.rmail", "BABYL OPTIONS:\n\x1f");
    std::string rdx = write_file(dir_ / "M/in.rmail.rdx",
                                 index_record("k1", "s", timestamp(2020, 1, 1, 0, 0, 0)));
    // The index must be newer than its mailbox, here by 60 seconds, so that the server lists from
    // it as it stands. A rebuild could close files of its own and use up the single planned
    // failure.
    set_mtime(box, 1700000000);
    set_mtime(rdx, 1700000060);
    FaultPlatform fp;
    fp.fail(Op::close_file, 1, EIO);
    std::string diag;
    void *cont = nullptr;
    EXPECT_EQ(list(document_request("C:\\M\\in.rmail\\"), 4096, LIB_REQ_FIRST, &cont, &diag),
              LIB_RC_ERROR);
    // An index is closed as a file, and EIO shows as 5 here, whereas the failed close of a folder
    // search shows 13.
    EXPECT_EQ(diag, "DosFindClose1 5");
}

// Unfiltered, the directory entry tells a file from a folder; filtered, each
// entry's time is needed, one status query apiece. Ordinary files need no
// other query: no link's kind, real path or file system.
TEST_F(DocumentFaults, StatusQueriesOnlyForAFilteredList) {
    void *cont = nullptr;
    {
        // No fault is planned; the platform only counts calls. The block ends its life before the
        // filtered list starts a count of its own.
        FaultPlatform fp;
        EXPECT_EQ(list(document_request("C:\\F\\"), 4096, LIB_REQ_FIRST, &cont), LIB_RC_OK);
        EXPECT_EQ(fp.calls(Op::stat_at), 0);
        EXPECT_EQ(fp.calls(Op::stat_path), 0);
        for (Op op : {Op::lstat_at, Op::resolve_path, Op::statfs_path}) EXPECT_EQ(fp.calls(op), 0);
        EXPECT_EQ(fp.calls(Op::statfs_dir), 1);  // is the folder on a pseudo file system?
    }
    FaultPlatform fp;
    EXPECT_EQ(list(document_request("C:\\F\\", timestamp(1990, 1, 1, 0, 0, 0)), 4096, LIB_REQ_FIRST,
                   &cont),
              LIB_RC_OK);
    EXPECT_EQ(fp.calls(Op::stat_at), 3);  // three files; the subfolder is no document
    EXPECT_EQ(fp.calls(Op::stat_path), 0);
    for (Op op : {Op::lstat_at, Op::resolve_path, Op::statfs_path}) EXPECT_EQ(fp.calls(op), 0);
}
