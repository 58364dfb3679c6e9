// Faults the matrix found, each kept as a case of its own: a folder settings
// file that fails to read, and a mailbox read that fails once.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "kvxlib.h"
#include "tests/reliability/fault_matrix.h"
#include "tests/reliability/matrix_tree.h"

using namespace kvxtest;

namespace {

// Fails the reads of files whose path ends in `suffix`, `times` times.
class FailingReads : public kvx::PlatformWrapper {
public:
    FailingReads(const char *suffix, int times)
        : PlatformWrapper(kvx::posix_platform()), suffix_(suffix), left_(times) {
        previous_ = kvx::set_platform(this);
    }
    ~FailingReads() override { kvx::set_platform(previous_); }
    int open_file(const char *p, int f, int m) override {
        int fd = target_.open_file(p, f, m);
        size_t n = std::strlen(p), s = suffix_.size();
        if (fd >= 0 && n >= s && suffix_ == p + n - s) fds_.insert(fd);
        return fd;
    }
    long read_file(int fd, void *b, size_t n) override {
        if (fds_.count(fd) && left_ > 0) {
            --left_;
            return -EIO;
        }
        return target_.read_file(fd, b, n);
    }
    long read_file_at(int fd, void *b, size_t n, int64_t o) override {
        if (fds_.count(fd) && left_ > 0) {
            --left_;
            return -EIO;
        }
        return target_.read_file_at(fd, b, n, o);
    }
    int close_file(int fd) override {
        fds_.erase(fd);
        return target_.close_file(fd);
    }

private:
    std::string suffix_;
    int left_;
    std::set<int> fds_;
    kvx::Platform *previous_;
};

class FaultRegressions : public MatrixTree {
protected:
    void SetUp() override {
        MatrixTree::SetUp();
        char diag[16];
        ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { LIB_END(ctx_); }
    uint32_t access(const std::string &id, void **handle, std::string *diag_out) {
        uint8_t out[32];
        uint16_t len = 0;
        char diag[16];
        *handle = nullptr;
        uint32_t rc = LIB_ACCESS_DOC(ctx_, static_cast<uint32_t>(id.size()), id.data(), &len,
                                     out, handle, diag);
        *diag_out = diag_text(diag);
        return rc;
    }
    void *ctx_ = nullptr;
};

}  // namespace

// The settings give doc.txt German and "word"; read only in part, they
// would give it the defaults without a word.
TEST_F(FaultRegressions, FolderSettingsThatFailToReadFailTheAccess) {
    int fds = open_descriptor_count();
    void *h = nullptr;
    std::string diag;
    {
        FailingReads fail("/.kvxrc", 1);
        EXPECT_EQ(access("C:\\W\\doc.txt", &h, &diag), LIB_RC_UNREADABLE);
    }
    EXPECT_EQ(diag, "RCFILE READ ERR");
    EXPECT_EQ(h, nullptr);
    EXPECT_EQ(open_descriptor_count(), fds);
    EXPECT_EQ(access("C:\\W\\doc.txt", &h, &diag), LIB_RC_OK);
    LIB_CLOSE_DOC(ctx_, h);
}

// The mailbox stays open in the context; a failed read must not leave it
// failing every later message.
TEST_F(FaultRegressions, OneFailedMailboxReadFailsOneMessage) {
    void *h = nullptr;
    std::string diag;
    {
        FailingReads fail("/M/in.rmail", 1);
        EXPECT_EQ(access("C:\\M\\in.rmail\\k1@host", &h, &diag), LIB_RC_UNREADABLE);
        EXPECT_EQ(diag, "readmail err");
        EXPECT_EQ(access("C:\\M\\in.rmail\\k2@host", &h, &diag), LIB_RC_OK);
    }
    LIB_CLOSE_DOC(ctx_, h);
    EXPECT_EQ(access("C:\\M\\in.rmail\\k1@host", &h, &diag), LIB_RC_OK);
    LIB_CLOSE_DOC(ctx_, h);
}
