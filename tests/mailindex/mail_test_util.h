// Helpers of the mailbox index tests: index records written byte by byte,
// Babyl mailboxes, a mailbox folder mapped to drive C:, and the capture of
// standard output around a call.
#ifndef KVX_TESTS_MAILINDEX_MAIL_TEST_UTIL_H
#define KVX_TESTS_MAILINDEX_MAIL_TEST_UTIL_H

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "frame/config.h"
#include "mailindex/rmail.h"
#include "tests/support/fixtures.h"

namespace mailtest {

inline std::string le16(int v) {
    return std::string{static_cast<char>(v & 0xFF), static_cast<char>((v >> 8) & 0xFF)};
}
inline std::string le32(int64_t v) {
    std::string s;
    for (int i = 0; i < 4; ++i) s += static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

constexpr int kActual = 0x7FFFFFFF;  // a length field that tells the truth

// One index record as the file holds it; lengths may be given to lie.
inline std::string index_record(const std::string &key, const std::string &subject,
                                char language = 'e', int32_t offset = 0, int32_t length = 0,
                                const std::string &date = std::string(8, '\1'),
                                const std::string &indexed = std::string(8, '\2'),
                                int key_length = kActual, int subject_length = kActual) {
    std::string r = le16(key_length == kActual ? static_cast<int>(key.size()) : key_length);
    r += language;
    r += 'R';
    r += le16(subject_length == kActual ? static_cast<int>(subject.size()) : subject_length);
    r += date.substr(0, 8);
    r += indexed.substr(0, 8);
    r += "RR";
    r += le32(offset);
    r += le32(length);
    return r + key + subject;
}

// A raw header with the given (possibly negative) lengths and no strings.
inline std::string raw_header(int key_length, int subject_length) {
    std::string r = le16(key_length) + "e" + "R" + le16(subject_length);
    r += std::string(16, '\0') + "RR" + le32(0) + le32(0);
    return r;
}

// Redirects descriptor 1 into a temporary file while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        char name[] = "/tmp/kvxout-XXXXXX";
        fd_ = mkstemp(name);
        unlink(name);
        saved_ = dup(1);
        dup2(fd_, 1);
    }
    ~StdoutCapture() { text(); }
    // Ends the capture (once) and returns what was written.
    std::string text() {
        if (saved_ >= 0) {
            std::fflush(stdout);
            dup2(saved_, 1);
            close(saved_);
            saved_ = -1;
            lseek(fd_, 0, SEEK_SET);
            char buf[4096];
            long n;
            while ((n = read(fd_, buf, sizeof buf)) > 0) text_.append(buf, static_cast<size_t>(n));
            close(fd_);
        }
        return text_;
    }

private:
    int fd_ = -1;
    int saved_ = -1;
    std::string text_;
};

// A Babyl mailbox: the options block, then each message (the lines after its
// attribute line) behind a separator line; `tail` closes the file.
inline std::string babyl(const std::vector<std::string> &messages, const std::string &tail = "\x1f",
                         const std::string &options = "BABYL OPTIONS: -*- rmail -*-\n") {
    std::string s = options + "Version: 5\nLabels:\nNote:   This is the header of an rmail file.\n";
    for (const auto &m : messages) s += "\x1f\x0c\n1,,\n" + m;
    return s + tail;
}

// One message: received headers, the EOOH line, visible headers and body.
inline std::string message(const std::string &key, const std::string &subject,
                           const std::string &date, const std::string &body) {
    std::string h;
    if (!date.empty()) h += "Date: " + date + "\n";
    if (!key.empty()) h += "Message-Id: <" + key + ">\n";
    if (!subject.empty()) h += "Subject: " + subject + "\n";
    return "Received: by mx\n" + h + "*** EOOH ***\n" + h + "\n" + body;
}

inline std::string crlf(const std::string &s) {
    std::string r;
    for (char c : s) {
        if (c == '\n') r += '\r';
        r += c;
    }
    return r;
}

// A folder mapped to drive C:, holding the mailbox C:\inbox.rmail.
class MailFolder {
public:
    MailFolder() { kvx::load_drive_map(("C=" + dir_.path()).c_str()); }
    ~MailFolder() { kvx::load_drive_map(nullptr); }
    std::string fs(const std::string &name = "inbox.rmail") const { return dir_ / name; }
    std::string index() const { return fs("inbox.rmail.rdx"); }
    const std::string &root() const { return dir_.path(); }

private:
    kvxtest::TempDir dir_;
};

inline const char kGroup[] = "C:\\inbox.rmail\\";

// Every record of the index of a group path, through the readers.
inline std::vector<kvx::MailIndexRecord> records(const char *group = kGroup, int *last = nullptr) {
    std::vector<kvx::MailIndexRecord> out;
    kvx::IndexStream s;
    kvx::MailIndexRecord r;
    int rc = kvx::open_mail_index(group, &s, &r);
    while (rc == kvx::kIndexOk) {
        out.push_back(r);
        rc = kvx::read_mail_index_record(s.get(), &r);
    }
    if (last) *last = rc;
    kvx::close_mail_index(&s);
    return out;
}

inline std::string ts(int y, int mo, int d, int h, int mi, int s) {
    return kvxtest::timestamp(y, mo, d, h, mi, s);
}
inline std::string bytes8(const uint8_t *p) { return std::string(reinterpret_cast<const char *>(p), 8); }

}  // namespace mailtest

#endif
