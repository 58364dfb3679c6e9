// Helpers of the attribute tests: the answers a module should give, answers
// grouped per document, and the clock's zone set to UTC.
#ifndef KVX_TESTS_ATTRIBUTES_ATTR_SUPPORT_H
#define KVX_TESTS_ATTRIBUTES_ATTR_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/index_writer.h"
#include "tests/support/lists.h"

namespace kvxtest {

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

// The clock's zone set to UTC while it lives; at its end the zone the process
// had is restored, and the C library told both times.
class UtcZone {
public:
    UtcZone() {
        const char *tz = std::getenv("TZ");
        if (tz) saved_ = tz;
        env_.set("TZ", "UTC0");
        tzset();
    }
    ~UtcZone() {
        env_.set("TZ", saved_);
        tzset();
    }
    UtcZone(const UtcZone &) = delete;
    UtcZone &operator=(const UtcZone &) = delete;

private:
    std::optional<std::string> saved_;
    EnvGuard env_;
};

}  // namespace kvxtest

#endif
