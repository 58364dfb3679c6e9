// Mailbox files written by hand for the tests: records of a mailbox index in
// the file's own format (a 32-byte little-endian header, then the key and the
// subject), the reverse for checking what a module wrote, and Babyl
// mailboxes. Independent of the modules' code, so a fault there shows.
#ifndef KVX_TESTS_SUPPORT_INDEX_WRITER_H
#define KVX_TESTS_SUPPORT_INDEX_WRITER_H

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace kvxtest {

// One record of a mailbox index file.
struct IndexRecord {
    std::string key;
    std::string subject;
    std::string message_date = timestamp(2020, 1, 2, 3, 4, 6);  // 8 bytes
    std::string indexed_at = timestamp(2021, 5, 6, 7, 8, 0);    // 8 bytes
    char language = 'e';
    int32_t content_offset = 0;
    int32_t content_length = 0;
};

inline std::string encode_index(const std::vector<IndexRecord> &records) {
    std::string out;
    auto le16 = [&](int v) {
        out += static_cast<char>(v & 0xFF);
        out += static_cast<char>((v >> 8) & 0xFF);
    };
    auto le32 = [&](int32_t v) {
        le16(v & 0xFFFF);
        le16((v >> 16) & 0xFFFF);
    };
    for (const auto &r : records) {
        le16(static_cast<int>(r.key.size()));
        out += r.language;
        out += '\0';
        le16(static_cast<int>(r.subject.size()));
        out += r.message_date;
        out += r.indexed_at;
        out += std::string(2, '\0');
        le32(r.content_offset);
        le32(r.content_length);
        out += r.key;
        out += r.subject;
    }
    return out;
}

// The records of an index file's bytes, one for each whole 32-byte header.
inline std::vector<IndexRecord> decode_index(const std::string &bytes) {
    std::vector<IndexRecord> out;
    auto le16 = [&](size_t at) {
        return static_cast<size_t>(static_cast<uint8_t>(bytes[at]) |
                                   static_cast<uint8_t>(bytes[at + 1]) << 8);
    };
    auto le32 = [&](size_t at) {
        return static_cast<int32_t>(static_cast<uint32_t>(le16(at)) |
                                    static_cast<uint32_t>(le16(at + 2)) << 16);
    };
    for (size_t p = 0; p + 32 <= bytes.size();) {
        size_t key_length = le16(p), subject_length = le16(p + 4);
        IndexRecord r;
        r.key = bytes.substr(p + 32, key_length);
        r.subject = bytes.substr(p + 32 + key_length, subject_length);
        r.language = bytes[p + 2];
        r.message_date = bytes.substr(p + 6, 8);
        r.indexed_at = bytes.substr(p + 14, 8);
        r.content_offset = le32(p + 24);
        r.content_length = le32(p + 28);
        out.push_back(r);
        p += 32 + key_length + subject_length;
    }
    return out;
}

inline const std::string kBabylOptions =
    "BABYL OPTIONS: -*- rmail -*-\nVersion: 5\nLabels:\n"
    "Note:   This is the header of an rmail file.\n";

// A Babyl mailbox: the options block, then each message (the lines after its
// attribute line) behind a separator line, and the closing separator.
inline std::string babyl_mailbox(const std::vector<std::string> &messages,
                                 const std::string &options = kBabylOptions) {
    std::string s = options;
    for (const auto &m : messages) s += "\x1f\x0c\n1,,\n" + m;
    return s + "\x1f";
}

}  // namespace kvxtest

#endif
