// Helpers of the attribute tests: attribute requests, answers grouped per
// document, and mailbox index files written record by record.
#ifndef KVX_TESTS_ATTRIBUTES_ATTR_SUPPORT_H
#define KVX_TESTS_ATTRIBUTES_ATTR_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"

namespace kvxtest {

constexpr uint16_t kDid = 106;
constexpr uint16_t kAttrValue = 460;
constexpr uint16_t kNotFound = 1021;
constexpr uint16_t kDocError = 1024;
constexpr uint16_t kAtid = 1301;

// `atids` FID_ATID fields of 2 bytes, then one FID_DID field per identifier.
inline std::string attr_request(const std::vector<std::string> &ids, int atids = 4) {
    static const char *names[] = {"NM", "LO", "DT", "TI", "XX"};
    std::string in;
    for (int i = 0; i < atids; ++i) in += field(kAtid, names[i % 5]);
    for (const auto &id : ids) in += field(kDid, id);
    return in;
}

// The fields of one document's answer, as the module should write them.
inline std::vector<Field> found_answer(const std::string &id, const std::string &name,
                                       const std::string &location, const std::string &date) {
    return {{kDid, 193, id},
            {kAtid, 193, "NM"},
            {kAttrValue, 193, name + std::string(1, '\0')},
            {kAtid, 193, "LO"},
            {kAttrValue, 193, location},
            {kAtid, 193, "DT"},
            {kAttrValue, 193, date}};
}
inline std::vector<Field> only_answer(uint16_t kind, const std::string &id) {
    return {{kind, 193, id}};
}

// Splits a run of answer fields into one answer per document.
inline std::vector<std::vector<Field>> split_answers(const std::vector<Field> &fields) {
    std::vector<std::vector<Field>> out;
    for (const auto &f : fields) {
        if (f.id == kDid || f.id == kNotFound || f.id == kDocError || out.empty())
            out.emplace_back();
        out.back().push_back(f);
    }
    return out;
}

inline bool operator==(const Field &a, const Field &b) {
    return a.id == b.id && a.type == b.type && a.data == b.data;
}
inline void PrintTo(const Field &f, std::ostream *os) {
    *os << "{" << f.id << "," << int(f.type) << ",\"";
    for (unsigned char c : f.data) {
        if (c >= 0x20 && c < 0x7F)
            *os << c;
        else
            *os << "\\x" << std::hex << int(c) << std::dec;
    }
    *os << "\"}";
}

// The answer length of a whole answer.
inline size_t answer_length(const std::vector<Field> &answer) {
    size_t n = 0;
    for (const auto &f : answer) n += f.data.size() + 5;
    return n;
}

// One record of a mailbox index file: the 32-byte little-endian header, then
// the key and the subject.
struct IndexRecord {
    std::string key;
    std::string subject;
    std::string message_date = timestamp(2020, 1, 2, 3, 4, 6);
    std::string indexed_at = timestamp(2021, 5, 6, 7, 8, 0);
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

}  // namespace kvxtest

#endif
