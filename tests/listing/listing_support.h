// Helpers of the document-listing tests: a caller of LIB_LIST_DOCUMENTS that
// splits the output into entries and checks their form, hand-written index
// records and small Babyl mailboxes.
#ifndef KVX_TESTS_LISTING_LISTING_SUPPORT_H
#define KVX_TESTS_LISTING_LISTING_SUPPORT_H

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/index_writer.h"
#include "tests/support/lists.h"
#include "tests/support/module_loader.h"

namespace kvxtest {

struct Entry {
    std::string id;
    std::string title;
    std::optional<std::string> modified;
    bool operator==(const Entry &o) const {
        return id == o.id && title == o.title && modified == o.modified;
    }
    bool operator<(const Entry &o) const { return id < o.id; }
};

inline std::ostream &operator<<(std::ostream &os, const Entry &e) {
    os << "{" << e.id << " | " << e.title;
    if (e.modified) os << " | ts " << testing::PrintToString(*e.modified);
    return os << "}";
}

// Splits a run of fields into entries: FID_DID, FID_DOC_TITLE, and
// FID_DOC_MODIFIED (8 bytes) when `filtered`; anything else fails the test.
inline std::vector<Entry> split_entries(const void *buf, size_t len, bool filtered) {
    std::vector<Entry> out;
    auto fields = parse_fields(buf, len);
    size_t per = filtered ? 3 : 2;
    if (fields.size() % per != 0) {
        ADD_FAILURE() << fields.size() << " fields do not make whole entries";
        return out;
    }
    for (size_t i = 0; i < fields.size(); i += per) {
        Entry e;
        EXPECT_EQ(fields[i].id, kDid);
        EXPECT_EQ(fields[i + 1].id, kTitle);
        for (size_t k = 0; k < per; ++k) EXPECT_EQ(fields[i + k].type, 193);
        e.id = fields[i].data;
        e.title = fields[i + 1].data;
        if (filtered) {
            EXPECT_EQ(fields[i + 2].id, kModified);
            EXPECT_EQ(fields[i + 2].data.size(), 8u);
            e.modified = fields[i + 2].data;
        }
        out.push_back(e);
    }
    return out;
}

struct Call {
    uint32_t rc = 0;
    uint32_t length = 0;
    std::vector<Entry> entries;
    std::string diag;      // text up to the first NUL, trailing blanks removed
    std::string diag_raw;  // the 16 bytes
};

// One module with one context, listing documents.
class Lister {
public:
    explicit Lister(ModuleKind kind) : m_(load_module(kind)) {
        char diag[16];
        EXPECT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    ~Lister() { m_->end(ctx_); }
    LoadedModule &module() { return *m_; }
    void *context() { return ctx_; }
    // The context's timestamp: the 8 bytes after its eye-catcher.
    std::string context_timestamp() const {
        return std::string(static_cast<const char *>(ctx_) + 8, 8);
    }

    Call call(const std::string &input, uint32_t capacity, uint32_t type, void **cont,
              bool filtered = false, void *context = reinterpret_cast<void *>(-1)) {
        Call c;
        ListCallBytes b =
            call_list(m_->list_documents, context == reinterpret_cast<void *>(-1) ? ctx_ : context,
                      input, capacity, type, cont, 16);
        c.rc = b.rc;
        c.length = b.length;
        EXPECT_LE(c.length, capacity);
        for (size_t i = c.length; i < b.out.size(); ++i) {
            if (b.out[i] != 0xEE) {
                ADD_FAILURE() << "byte " << i << " written beyond the output length";
                break;
            }
        }
        c.entries = split_entries(b.out.data(), c.length, filtered);
        c.diag = diag_text(b.diag);
        c.diag_raw = diag_bytes(b.diag);
        return c;
    }

    // The whole list through the continuation protocol; *last is the code
    // that ended it, *calls the number of calls.
    std::vector<Entry> all(const std::string &input, uint32_t capacity, bool filtered,
                           uint32_t *last, int *calls = nullptr) {
        std::vector<Entry> out;
        *last = walk_list(
            [&](uint32_t type, void **cont) {
                Call c = call(type == LIB_REQ_FIRST ? input : "", capacity, type, cont, filtered);
                out.insert(out.end(), c.entries.begin(), c.entries.end());
                return c.rc;
            },
            calls);
        return out;
    }

private:
    std::unique_ptr<LoadedModule> m_;
    void *ctx_ = nullptr;
};

inline std::vector<Entry> sorted(std::vector<Entry> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The entry of a plain file, unfiltered.
inline Entry plain(const std::string &group, const std::string &name) {
    return Entry{group + name, name, std::nullopt};
}

// Length in bytes of an unfiltered entry.
inline uint32_t entry_length(const std::string &id, const std::string &title) {
    return static_cast<uint32_t>(id.size() + 5 + title.size() + 5);
}

// Seconds since the epoch of a local time.
inline time_t local_epoch(int year, int month, int day, int hour, int minute, int second) {
    struct tm tm {};
    tm.tm_year = year - 1900;
    tm.tm_mon = month - 1;
    tm.tm_mday = day;
    tm.tm_hour = hour;
    tm.tm_min = minute;
    tm.tm_sec = second;
    tm.tm_isdst = -1;
    return mktime(&tm);
}

// One index record in the file format, dated 2026-01-02 03:04:06 unless told.
inline std::string index_record(const std::string &key, const std::string &subject,
                                const std::string &indexed_at, int32_t offset = 0,
                                int32_t length = 0, char language = 'e',
                                const std::string &message_date = timestamp(2026, 1, 2, 3, 4,
                                                                            6)) {
    IndexRecord r;
    r.key = key;
    r.subject = subject;
    r.message_date = message_date;
    r.indexed_at = indexed_at;
    r.language = language;
    r.content_offset = offset;
    r.content_length = length;
    return encode_index({r});
}

struct Mail {
    std::string key;                      // Message-Id without brackets
    std::optional<std::string> subject;   // none: no Subject header
    std::string body = "Hello there, this is the text.\n";
};

// A Babyl mailbox of the given messages, dated 14 Dec 2026.
inline std::string babyl(const std::vector<Mail> &mails) {
    std::vector<std::string> messages;
    for (const auto &m : mails) {
        std::string headers = "Date: Mon, 14 Dec 2026 10:00:00 +0100\nFrom: a@example.org\n"
                              "Message-Id: <" + m.key + ">\n";
        if (m.subject) headers += "Subject: " + *m.subject + "\n";
        messages.push_back(headers + "\n*** EOOH ***\n" + headers + "\n" + m.body);
    }
    return babyl_mailbox(messages,
                         "BABYL OPTIONS: -*- rmail -*-\nVersion: 5\nLabels:\nNote:   test\n");
}

}  // namespace kvxtest

#endif
