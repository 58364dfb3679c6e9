// Document access when the platform fails underneath it: refused memory for
// the handle and the ContentBuffer, failing temporary folders, writes, reads
// and filter starts, and a handle that lost its stream.
#include <gtest/gtest.h>

#include <cstring>

#include "access/handle.h"
#include "kvxlib.h"
#include "tests/access/access_fixture.h"
#include "tests/support/fault_platform.h"

using namespace kvxtest;

namespace {

// Records the size of every allocation and refuses the one size asked for.
class SizedAllocations : public kvx::PlatformWrapper {
public:
    // set_platform returns the platform it replaces and the destructor puts that one back, so
    // nested wrappers must end in reverse order or a destroyed one would be installed again.
    SizedAllocations() : PlatformWrapper(kvx::posix_platform()) {
        previous_ = kvx::set_platform(this);
    }
    ~SizedAllocations() override { kvx::set_platform(previous_); }
    void *allocate(size_t size) override {
        // Recorded before the refusal, so a refused request is listed too.
        sizes.push_back(size);
        if (size == refuse) return nullptr;
        return target_.allocate(size);
    }
    size_t refuse = 0;
    std::vector<size_t> sizes;

private:
    kvx::Platform *previous_;
};

// Drops the process-wide buffer, as a freshly loaded module has none.
void forget_content_buffer() {
    // The memory goes back before the reset overwrites the pointer to it. The buffer outlives
    // single tests, so a test that needs its first allocation calls this beforehand.
    kvx::ContentBuffer &b = kvx::content_buffer();
    kvx::platform().release(b.bytes);
    b = kvx::ContentBuffer{};
}

class AccessFaults : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + root_.path());
        env_.set("KVX_RC_FILENAME", std::nullopt);
        // /bin/cp takes a source and a target as the filter does, so a page passes through
        // unchanged. TMPDIR below is the fixture's own folder, where any left-over temporary file
        // shows up as an entry.
        env_.set("KVX_HTML_FILTER", "/bin/cp");
        env_.set("TMPDIR", tmp_.path());
        char diag[16];
        ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { LIB_END(ctx_); }

    // Clears the handle first, so a null afterwards means that the call stored none. The 16
    // diagnostic bytes need not end in a NUL and are therefore copied by length.
    uint32_t access(const std::string &id, void **handle, std::string *diag_out) {
        uint8_t out[32];
        uint16_t len = 0;
        char diag[16];
        *handle = nullptr;
        uint32_t rc = LIB_ACCESS_DOC(ctx_, static_cast<uint32_t>(id.size()), id.data(), &len,
                                     out, handle, diag);
        *diag_out = std::string(diag, 16);
        return rc;
    }
    uint32_t read(void *handle, uint32_t count, std::string *diag_out, uint16_t *got = nullptr) {
        std::vector<uint8_t> out(count + 1);
        uint16_t delivered = 0;
        char diag[16];
        uint32_t rc = LIB_READ_DOC_CONTENT(ctx_, handle, 0, count, &delivered, out.data(), diag);
        *diag_out = std::string(diag, 16);
        if (got) *got = delivered;
        return rc;
    }

    EnvGuard env_;
    TempDir root_, tmp_;
    void *ctx_ = nullptr;
};

// Builds the 16 bytes expected for a text of at most 16 characters: the text, a NUL if there is
// room, then blanks. "FH == NULL" has 10 characters, so byte 10 is NUL and bytes 11 to 15 are
// blank.
std::string text16(const char *t) {
    std::string s(16, ' ');
    s.replace(0, std::strlen(t), t);
    if (std::strlen(t) < 16) s[std::strlen(t)] = '\0';
    return s;
}

}  // namespace

TEST_F(AccessFaults, RefusedHandleMemory) {
    write_file(root_ / "DOCS/f.txt", "abc");
    FaultPlatform faults;
    faults.fail(Op::allocate, 1, ENOMEM);
    void *h = nullptr;
    std::string diag;
    EXPECT_EQ(access("C:\\DOCS\\f.txt", &h, &diag), 8u);
    EXPECT_EQ(diag, text16("DOCHD ALLOC ERR"));
    EXPECT_EQ(h, nullptr);
}

TEST_F(AccessFaults, RefusedContentBufferOnReadIsRetried) {
    write_file(root_ / "DOCS/f.txt", "abc");
    // Access to a plain file succeeds without the buffer; the first read allocates it. With a
    // buffer left by an earlier test the refusal below would never be reached.
    forget_content_buffer();
    void *h = nullptr;
    std::string diag;
    ASSERT_EQ(access("C:\\DOCS\\f.txt", &h, &diag), 0u);
    {
        SizedAllocations alloc;
        alloc.refuse = kvx::kDefaultContentSize;
        EXPECT_EQ(read(h, 10, &diag), 8u);
        EXPECT_EQ(diag, std::string(16, ' '));
        EXPECT_EQ(kvx::content_buffer().size, 0u);
    }
    uint16_t got = 0;
    // The same handle serves the retry: the refused read consumed nothing, so all 3 bytes arrive,
    // and code 4 marks the end of the document.
    EXPECT_EQ(read(h, 10, &diag, &got), 4u);
    EXPECT_EQ(got, 3);
    EXPECT_EQ(kvx::content_buffer().size, kvx::kDefaultContentSize);
    LIB_CLOSE_DOC(ctx_, h);
}

TEST_F(AccessFaults, RefusedMailBufferCreationAndEnlargement) {
    // A message of 5000 bytes needs a buffer of 5001. Without a buffer that is a fresh allocation,
    // with the smaller default buffer an enlargement, and each has its own diagnostic text.
    write_mailbox(root_ / "MAIL/in.rmail", {{"m1", std::string(5000, 'm'), 'e'}});
    void *h = nullptr;
    std::string diag;

    forget_content_buffer();
    {
        SizedAllocations alloc;
        alloc.refuse = 5001;
        EXPECT_EQ(access("C:\\MAIL\\in.rmail\\m1", &h, &diag), 8u);
        EXPECT_EQ(diag, text16("Malloc Failure"));
        EXPECT_EQ(kvx::content_buffer().bytes, nullptr);
    }

    ASSERT_TRUE(kvx::reserve_content(kvx::kDefaultContentSize));
    char *old = kvx::content_buffer().bytes;
    {
        SizedAllocations alloc;
        alloc.refuse = 5001;
        EXPECT_EQ(access("C:\\MAIL\\in.rmail\\m1", &h, &diag), 8u);
        EXPECT_EQ(diag, text16("Realloc Failure"));
        // A refused enlargement must leave the old block and its size in place.
        EXPECT_EQ(kvx::content_buffer().bytes, old);
        EXPECT_EQ(kvx::content_buffer().size, kvx::kDefaultContentSize);
    }

    ASSERT_EQ(access("C:\\MAIL\\in.rmail\\m1", &h, &diag), 0u);
    EXPECT_EQ(kvx::content_buffer().size, 5001u);
    uint16_t got = 0;
    EXPECT_EQ(read(h, 6000, &diag, &got), 4u);
    EXPECT_EQ(got, 5000);
    LIB_CLOSE_DOC(ctx_, h);
}

TEST_F(AccessFaults, RangeBeyondTheMailboxAsksForNoMemoryOfItsSize) {
    write_file(root_ / "MAIL/in.rmail", "BABYL OPTIONS:\n\x1f\f\n*** EOOH ***\nbody\n\x1f");
    // The index promises 2,147,483,632 bytes from offset 10 of a mailbox of a few dozen. The range
    // must be rejected before memory is requested for it; as granted requests are recorded too,
    // even one that succeeded would be noticed below.
    write_file(root_ / "MAIL/in.rmail.rdx", index_record("big", "s", 'e', 10, 0x7FFFFFF0));
    SizedAllocations alloc;
    void *h = nullptr;
    std::string diag;
    EXPECT_EQ(access("C:\\MAIL\\in.rmail\\big", &h, &diag), 104u);
    EXPECT_EQ(diag, text16("readmail err"));
    for (size_t s : alloc.sizes) EXPECT_LT(s, 1u << 20);
}

TEST_F(AccessFaults, PreparationFailuresLeaveNothingBehind) {
    write_file(root_ / "WEB/a.txt.gz", gzip_stored("compressed text"));
    write_file(root_ / "WEB/a.htm", "<p>x</p>");
    write_file(root_ / "WEB/a.html.gz", gzip_stored("<p>x</p>"));
    // The text names the step that failed, unpacking or the HTML filter. For a.html.gz the filter
    // fails after the unpacking has succeeded, so the unpacked copy has to be removed too.
    struct Case {
        const char *id;
        Op op;
        const char *diag;
    } cases[] = {
        {"C:\\WEB\\a.txt.gz", Op::make_temp_folder, "file_uncompress"},
        {"C:\\WEB\\a.htm", Op::make_temp_folder, "unh fehler"},
        {"C:\\WEB\\a.txt.gz", Op::write_file, "file_uncompress"},
        {"C:\\WEB\\a.htm", Op::run_program, "unh fehler"},
        {"C:\\WEB\\a.html.gz", Op::run_program, "unh fehler"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.id);
        FaultPlatform faults;
        faults.fail(c.op, 1, EIO, true);
        void *h = nullptr;
        std::string diag;
        EXPECT_EQ(access(c.id, &h, &diag), 104u);
        EXPECT_EQ(diag, text16(c.diag));
        EXPECT_EQ(h, nullptr);
        EXPECT_TRUE(list_dir(tmp_.path()).empty());
    }
    // Without faults each of them is served.
    for (const char *id : {"C:\\WEB\\a.txt.gz", "C:\\WEB\\a.htm", "C:\\WEB\\a.html.gz"}) {
        void *h = nullptr;
        std::string diag;
        EXPECT_EQ(access(id, &h, &diag), 0u) << id;
        // One entry while the handle is open, even for a.html.gz, which goes through both steps;
        // closing the handle removes it.
        EXPECT_EQ(list_dir(tmp_.path()).size(), 1u);
        LIB_CLOSE_DOC(ctx_, h);
        EXPECT_TRUE(list_dir(tmp_.path()).empty());
    }
}

TEST_F(AccessFaults, ReadErrorStaysWithTheHandle) {
    write_file(root_ / "DOCS/f.txt", std::string(100, 'x'));
    void *h = nullptr;
    std::string diag;
    ASSERT_EQ(access("C:\\DOCS\\f.txt", &h, &diag), 0u);
    {
        FaultPlatform faults;
        faults.fail(Op::read_file, 1, EIO);
        EXPECT_EQ(read(h, 10, &diag), 104u);
        EXPECT_EQ(diag, std::string(16, ' '));
    }
    // The fault ended with its scope and the file holds 100 bytes, so this 104 comes from the
    // state kept in the handle.
    EXPECT_EQ(read(h, 10, &diag), 104u) << "the error indicator stays set";
    EXPECT_EQ(LIB_CLOSE_DOC(ctx_, h), 0u);
}

TEST_F(AccessFaults, FileHandleWithoutStream) {
    write_file(root_ / "DOCS/f.txt", "abc");
    void *h = nullptr;
    std::string diag;
    ASSERT_EQ(access("C:\\DOCS\\f.txt", &h, &diag), 0u);
    // Takes the stream away from an open handle: the read must answer with an error, and the close
    // must still succeed.
    static_cast<kvx::DocumentHandle *>(h)->stream.reset();
    EXPECT_EQ(read(h, 10, &diag), 104u);
    EXPECT_EQ(diag, text16("FH == NULL"));
    EXPECT_EQ(LIB_CLOSE_DOC(ctx_, h), 0u);
}
