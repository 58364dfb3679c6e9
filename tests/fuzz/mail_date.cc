// Fuzz target: the mail date parser (kvx::parse_mail_date).
//
// The input, cut at its first NUL and to the 259 characters the index
// builder hands over, is parsed from an exactly sized copy, and the answer is
// compared with a second parser written here from the rules alone: tokens
// are runs of non-space characters; day and month in either order, then year
// and time in either order, each perhaps behind one discarded word; no range
// checks. Both must agree on parsable or not and, when parsable, on all
// eight bytes.
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "mailindex/rmailidx.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }

// Sign, then decimal digits from the start; 0 without digits.
int number(const std::string &t) {
    size_t i = 0;
    int sign = 1;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) sign = t[i++] == '-' ? -1 : 1;
    int v = 0;
    while (i < t.size() && digit(t[i])) v = v * 10 + (t[i++] - '0');
    return sign * v;
}

std::optional<std::vector<uint8_t>> reference(const std::string &text) {
    std::string s = text;
    size_t comma = s.find(',');
    if (comma != std::string::npos) s = s.substr(comma + 1);
    std::vector<std::string> tokens;
    for (size_t i = 0; i < s.size();) {
        if (s[i] == ' ') {
            ++i;
            continue;
        }
        size_t j = s.find(' ', i);
        if (j == std::string::npos) j = s.size();
        tokens.push_back(s.substr(i, j - i));
        i = j;
    }
    size_t next = 0;
    std::optional<std::string> day, month, year, time;
    for (int i = 0; i < 2; ++i) {
        if (next >= tokens.size()) return std::nullopt;
        const std::string &t = tokens[next++];
        if (digit(t[0])) {
            if (day || t.size() > 2) return std::nullopt;
            day = t;
        } else {
            if (month || t.size() != 3) return std::nullopt;
            month = t;
        }
    }
    static const char *months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    int m = 0;
    for (int i = 0; i < 12; ++i)
        if (*month == months[i]) m = i + 1;
    if (m == 0) return std::nullopt;
    for (int i = 0; i < 2; ++i) {
        if (next >= tokens.size()) return std::nullopt;
        std::string t = tokens[next++];
        if (!digit(t[0])) {
            if (next >= tokens.size()) return std::nullopt;
            t = tokens[next++];
        }
        if (t.find(':') != std::string::npos) {
            if (time || t.size() > 8) return std::nullopt;
            time = t;
        } else {
            if (year || (t.size() != 2 && t.size() != 4)) return std::nullopt;
            year = t;
        }
    }
    int y = number(*year);
    if (year->size() == 2) y += y <= 60 ? 2000 : 1900;

    // Hour and minute: the first two non-empty parts between colons; the
    // second: everything behind the colon that ends the minute.
    const std::string &t = *time;
    size_t p = 0;
    auto part = [&](std::string *out) {
        while (p < t.size() && t[p] == ':') ++p;
        size_t start = p;
        while (p < t.size() && t[p] != ':') ++p;
        *out = t.substr(start, p - start);
        return !out->empty() && out->size() <= 2;
    };
    std::string hour, minute;
    if (!part(&hour) || !part(&minute)) return std::nullopt;
    std::string rest = p < t.size() ? t.substr(p + 1) : std::string();
    if (rest.size() > 2) return std::nullopt;
    int second = rest.empty() ? 0 : number(rest);

    auto u16 = static_cast<uint16_t>(y);
    return std::vector<uint8_t>{static_cast<uint8_t>(u16 >> 8),
                                static_cast<uint8_t>(u16 & 0xFF),
                                static_cast<uint8_t>(m),
                                static_cast<uint8_t>(number(*day)),
                                static_cast<uint8_t>(number(hour)),
                                static_cast<uint8_t>(number(minute)),
                                static_cast<uint8_t>(second),
                                0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string text(reinterpret_cast<const char *>(data), strnlen(reinterpret_cast<const char *>(data), size));
    if (text.size() > 259) text.resize(259);
    kvxfuzz::ExactBuffer copy(text.c_str(), text.size() + 1);
    kvxfuzz::ExactBuffer out(8);
    std::memset(out.data(), 0xAA, 8);
    int rc = kvx::parse_mail_date(reinterpret_cast<const char *>(copy.data()), out.data());
    FUZZ_CHECK(rc == 0 || rc == 1);
    std::optional<std::vector<uint8_t>> want = reference(text);
    FUZZ_CHECK((rc == 0) == want.has_value());
    if (rc == 0) FUZZ_CHECK(std::memcmp(out.data(), want->data(), 8) == 0);
    return 0;
}
