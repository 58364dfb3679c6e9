// Shared helpers of the document access tests: a module with a drive C:
// mapped to a temporary tree, access/read/close calls that capture every
// output, hand-written mailbox index records and gzip files.
#ifndef KVX_TESTS_ACCESS_ACCESS_FIXTURE_H
#define KVX_TESTS_ACCESS_ACCESS_FIXTURE_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/index_writer.h"
#include "tests/support/module_loader.h"

namespace kvxtest {

// What one LIB_ACCESS_DOC returned.
struct Accessed {
    uint32_t rc = 0;
    uint16_t output_length = 0;
    std::vector<Field> fields;
    void *handle = nullptr;
    std::string diag;        // up to the first NUL, trailing blanks dropped
    std::string diag_bytes;  // all 16 bytes
    // The three attribute values, -1 when the fields are missing.
    int format() const { return value(1011, 0); }
    int code_page() const { return value(115, 1); }
    int language() const { return value(116, 2); }

private:
    int value(uint16_t id, size_t at) const {
        if (fields.size() != 3 || fields[at].id != id || fields[at].data.size() != 2) return -1;
        return static_cast<uint8_t>(fields[at].data[0]) << 8 |
               static_cast<uint8_t>(fields[at].data[1]);
    }
};

// What one LIB_READ_DOC_CONTENT returned.
struct ReadCall {
    uint32_t rc = 0;
    uint16_t delivered = 0;
    std::string data;
    std::string diag;
};

const std::string kBlankDiag(16, ' ');

// One index record, written 2024-03-01 10:00 and indexed a day later.
inline std::string index_record(const std::string &key, const std::string &subject,
                                char language, int32_t offset, int32_t length) {
    IndexRecord r;
    r.key = key;
    r.subject = subject;
    r.message_date = timestamp(2024, 3, 1, 10, 0, 0);
    r.indexed_at = timestamp(2024, 3, 2, 11, 0, 0);
    r.language = language;
    r.content_offset = offset;
    r.content_length = length;
    return encode_index({r});
}

struct MailMessage {
    std::string key;
    std::string text;  // the visible headers and body
    char language = 'e';
};

// Writes a Babyl mailbox holding the messages and its index beside it;
// returns the mailbox's path.
inline std::string write_mailbox(const std::string &path, const std::vector<MailMessage> &msgs) {
    std::string box = "BABYL OPTIONS: -*- rmail -*-\nVersion: 5\nLabels:\nNote: test\n\x1f";
    std::string index;
    for (const auto &m : msgs) {
        box += "\f\n1,,\n*** EOOH ***\n";
        int32_t offset = static_cast<int32_t>(box.size());
        box += m.text;
        index += index_record(m.key, "Subject of " + m.key, m.language, offset,
                              static_cast<int32_t>(m.text.size()));
        box += "\n\n\x1f";
    }
    write_file(path, box);
    write_file(path + ".rdx", index);
    return path;
}

// A gzip file of `data` in stored deflate blocks, so the test needs no
// compressor of its own.
inline std::string gzip_stored(const std::string &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    crc ^= 0xFFFFFFFFu;
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    size_t pos = 0;
    do {
        size_t n = std::min<size_t>(data.size() - pos, 65535);
        bool last = pos + n == data.size();
        out += static_cast<char>(last ? 1 : 0);
        out += static_cast<char>(n & 0xFF);
        out += static_cast<char>(n >> 8);
        out += static_cast<char>(~n & 0xFF);
        out += static_cast<char>((~n >> 8) & 0xFF);
        out.append(data, pos, n);
        pos += n;
    } while (pos < data.size());
    for (uint32_t v : {crc, static_cast<uint32_t>(data.size())})
        for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
    return out;
}

// Below `root`: a folder D with doc.txt, doc.txt.gz and page.htm (each
// holding "text") and settings giving doc.txt German and "word" (.kvxrc),
// and a mailbox M/box.rmail of one message k1@x with its index, the mailbox
// older than anything put beside it later. Whatever was there goes first.
inline void write_document_tree(const TempDir &root) {
    remove_tree(root / "D");
    remove_tree(root / "M");
    write_file(root / "D/doc.txt", "text");
    write_file(root / "D/doc.txt.gz", gzip_stored("text"));
    write_file(root / "D/page.htm", "<p>text</p>");
    write_file(root / "D/.kvxrc", "doc.txt d word\n");
    write_mailbox(root / "M/box.rmail", {{"k1@x", "Message-Id: <k1@x>\nSubject: one\n\nbody\n", 'e'}});
    set_mtime(root / "M/box.rmail", 1000);
}

// "N x 'a', M x 'b'": the runs of equal bytes, so that a failure shows
// where a long text changes instead of the text itself.
inline std::string runs(const std::string &s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        size_t j = i;
        while (j < s.size() && s[j] == s[i]) ++j;
        if (!out.empty()) out += ", ";
        out += std::to_string(j - i) + " x '" + std::string(1, s[i]) + "'";
        i = j;
    }
    return out;
}

// Bytes 0, 1, 2, ... of a recognisable pattern.
inline std::string pattern(size_t n, size_t seed = 0) {
    std::string s(n, '\0');
    for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + seed) % 26);
    return s;
}

// A module with C: mapped to root(); configure the environment with env()
// before start().
class AccessFixture : public ::testing::TestWithParam<ModuleKind> {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + root_.path());
        env_.set("KVX_RC_FILENAME", std::nullopt);
        env_.set("KVX_HTML_FILTER", std::nullopt);
        env_.set("TMPDIR", tmp_.path());
    }
    void TearDown() override {
        if (m_ && ctx_) m_->end(ctx_);
    }

    // Loads the module (a private copy with `fresh`, so no ContentBuffer of
    // an earlier test carries over) and runs LIB_INIT.
    void start(bool fresh = false) {
        if (m_ && ctx_) m_->end(ctx_);
        ctx_ = nullptr;
        m_ = load_module(GetParam(), fresh);
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }

    Accessed access(const std::string &id) { return access_bytes(id, id.size()); }
    Accessed access_bytes(const std::string &id, size_t length) {
        Accessed a;
        uint8_t out[64];
        std::memset(out, 0xEE, sizeof out);
        char diag[16];
        std::memset(diag, 'x', sizeof diag);
        a.output_length = 0xBEEF;
        void *sentinel = reinterpret_cast<void *>(0x1234);
        a.handle = sentinel;
        a.rc = m_->access_doc(ctx_, static_cast<uint32_t>(length), id.data(), &a.output_length,
                              out, &a.handle, diag);
        if (a.output_length != 0xBEEF) a.fields = parse_fields(out, a.output_length);
        if (a.handle == sentinel) a.handle = nullptr;
        a.diag = diag_text(diag);
        a.diag_bytes.assign(diag, 16);
        if (a.rc != 0) {
            EXPECT_EQ(a.handle, nullptr) << "a failing access delivered a handle";
        }
        return a;
    }

    ReadCall read(void *handle, uint32_t skip, uint32_t count) {
        ReadCall r;
        std::vector<uint8_t> out(count + 16, 0xEE);
        char diag[16];
        std::memset(diag, 'x', sizeof diag);
        r.delivered = 0xBEEF;
        r.rc = m_->read_doc_content(ctx_, handle, skip, count, &r.delivered, out.data(), diag);
        r.diag = diag_text(diag);
        if (r.delivered <= count) r.data.assign(reinterpret_cast<char *>(out.data()), r.delivered);
        return r;
    }

    // Reads to the end in calls of `count` bytes, the way a host does.
    std::string read_all(void *handle, uint32_t count = 4000, uint32_t *last_rc = nullptr) {
        std::string all;
        for (int i = 0; i < 100000; ++i) {
            ReadCall r = read(handle, 0, count);
            all += r.data;
            if (r.rc != 0) {
                if (last_rc) *last_rc = r.rc;
                return all;
            }
        }
        ADD_FAILURE() << "reading never ended";
        return all;
    }

    // Accesses, reads whole and closes; the content, or the failure.
    std::string content_of(const std::string &id, Accessed *a = nullptr) {
        Accessed local = access(id);
        if (a) *a = local;
        if (local.rc != 0) return "<rc " + std::to_string(local.rc) + " " + local.diag + ">";
        uint32_t rc = 0;
        std::string s = read_all(local.handle, 4000, &rc);
        EXPECT_EQ(rc, 4u);
        EXPECT_EQ(m_->close_doc(ctx_, local.handle), 0u);
        return s;
    }

    EnvGuard env_;
    TempDir root_;
    TempDir tmp_;  // TMPDIR, so temporary files can be seen
    std::unique_ptr<LoadedModule> m_;
    void *ctx_ = nullptr;
};

}  // namespace kvxtest

#endif
