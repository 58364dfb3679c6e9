// How a message's text comes out of its mailbox: with one positioned read of
// exactly the message's bytes and no seek, whatever the message's size and whichever
// message came before, so that reading every message of a mailbox costs what
// a plain seek-and-read loop over their ranges costs.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <vector>

#include "kvxlib.h"
#include "tests/reliability/matrix_tree.h"

using namespace kvxtest;

namespace {

// Notes the seeks and the read sizes on descriptors of files whose path ends
// in `suffix`.
class MailboxCalls : public kvx::PlatformWrapper {
public:
    explicit MailboxCalls(const char *suffix)
        : PlatformWrapper(kvx::posix_platform()), suffix_(suffix) {
        previous_ = kvx::set_platform(this);
    }
    ~MailboxCalls() override { kvx::set_platform(previous_); }
    int open_file(const char *p, int f, int m) override {
        int fd = target_.open_file(p, f, m);
        size_t n = std::strlen(p), s = suffix_.size();
        if (fd >= 0 && n >= s && suffix_ == p + n - s) mailbox_[fd] = true;
        return fd;
    }
    long read_file(int fd, void *b, size_t n) override {
        if (mailbox_.count(fd)) reads.push_back(n);
        return target_.read_file(fd, b, n);
    }
    long read_file_at(int fd, void *b, size_t n, int64_t o) override {
        if (mailbox_.count(fd)) reads.push_back(n);
        return target_.read_file_at(fd, b, n, o);
    }
    int64_t seek_file(int fd, int64_t o, int w) override {
        if (mailbox_.count(fd)) ++seeks;
        return target_.seek_file(fd, o, w);
    }
    int close_file(int fd) override {
        mailbox_.erase(fd);
        return target_.close_file(fd);
    }
    void forget() {
        reads.clear();
        seeks = 0;
    }
    std::vector<size_t> reads;
    int seeks = 0;

private:
    std::string suffix_;
    std::map<int, bool> mailbox_;
    kvx::Platform *previous_;
};

class MailRead : public MatrixTree {
protected:
    void SetUp() override {
        MatrixTree::SetUp();
        // A message larger than any stream buffer the mailbox might have.
        messages_.push_back({"k4@host", "fourth", filler(1100, 'w')});
        write_file(root_ / "M/in.rmail", babyl(messages_, matrix_stamp()).box);
        set_mtime(root_ / "M/in.rmail", kTreeTime + 10);
#if KVX_SERVER_MODULE == 1
        std::remove((root_ / "M/in.rmail.rdx").c_str());
        ASSERT_EQ(kvx::build_mail_index("C:\\M\\in.rmail\\",
                                        reinterpret_cast<const uint8_t *>(matrix_stamp().data())),
                  0);
#else
        write_file(root_ / "M/in.rmail.rdx", babyl(messages_, matrix_stamp()).index);
#endif
        char diag[16];
        ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { LIB_END(ctx_); }
    // The length of a message's text as its index records it.
    size_t length_of(const TestMessage &m) {
        return ("Subject: " + m.subject + "\nFrom: a@b\n\n" + m.body).size() - 1;
    }
    void *ctx_ = nullptr;
};

}  // namespace

TEST_F(MailRead, EachMessageIsOneReadOfExactlyItsBytes) {
    ASSERT_GT(length_of(messages_[3]), 65536u);
    MailboxCalls calls("/M/in.rmail");
    // Small after large and large after small, and one message again.
    for (size_t i : {0u, 3u, 1u, 2u, 3u, 0u}) {
        const TestMessage &m = messages_[i];
        SCOPED_TRACE(m.key);
        calls.forget();
        std::string id = "C:\\M\\in.rmail\\" + m.key;
        uint8_t out[32];
        uint16_t len = 0;
        char diag[16];
        void *h = nullptr;
        ASSERT_EQ(LIB_ACCESS_DOC(ctx_, static_cast<uint32_t>(id.size()), id.data(), &len, out, &h,
                                 diag),
                  0u);
        EXPECT_EQ(calls.seeks, 0);
        EXPECT_EQ(calls.reads, std::vector<size_t>{length_of(m)});
        LIB_CLOSE_DOC(ctx_, h);
    }
}
