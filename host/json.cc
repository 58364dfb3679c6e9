// JSON output helpers: values are written by nlohmann-json, the object is
// put together here member by member, in the order they are added.
#include "host/json.h"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "host/text.h"

namespace kvxhost {

namespace {

// Indent -1 keeps the value on one line, and the false leaves UTF-8 as it is instead of escaping
// it to ASCII. The replace handler puts U+FFFD for an invalid byte where the library's default
// would throw.
std::string dump(const nlohmann::json &value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// `s` with its valid UTF-8 sequences kept and every other byte replaced:
// by U+FFFD, or by the Latin-1 character of the byte's value.
std::string repair_utf8(std::string_view s, bool latin1) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence_length(s, i);
        if (n > 0) {
            out.append(s.substr(i, n));
            i += n;
            continue;
        }
        auto c = static_cast<unsigned char>(s[i++]);
        if (latin1) {
            // A stray byte is 0x80 or above, so its Latin-1 character takes two UTF-8 bytes: the
            // top two bits go into the lead byte, the low six into the second. 0xE9 becomes C3 A9.
            out += static_cast<char>(0xC0 | c >> 6);
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += "\xEF\xBF\xBD";
        }
    }
    return out;
}

std::string to_hex(std::string_view bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (char ch : bytes) {
        // Unsigned first: a negative char would index before the digit table.
        auto c = static_cast<unsigned char>(ch);
        out += kDigits[c >> 4];
        out += kDigits[c & 0xF];
    }
    return out;
}

}  // namespace

std::string json_string(std::string_view s) {
    return dump(is_valid_utf8(s) ? std::string(s) : repair_utf8(s, true));
}

void JsonObject::key(std::string_view k) {
    // The body starts as "{", so a size above 1 means a member is already there and needs a comma
    // before the next. Repeated keys are not detected.
    if (body_.size() > 1) body_ += ',';
    body_ += json_string(k);
    body_ += ':';
}

JsonObject &JsonObject::add(std::string_view k, std::string_view value) {
    key(k);
    body_ += json_string(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, int64_t value) {
    key(k);
    body_ += dump(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, uint64_t value) {
    key(k);
    body_ += dump(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, double value) {
    // Tested before key() is called, because add_null writes the key itself.
    if (!std::isfinite(value)) return add_null(k);
    char six[40];
    std::snprintf(six, sizeof six, "%.6g", value);
    key(k);
    // Going through text rounds the number: 1234567.8 prints as 1.23457e+06 and is written as
    // 1234570.0.
    body_ += dump(std::strtod(six, nullptr));
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, bool value) {
    key(k);
    body_ += dump(value);
    return *this;
}

JsonObject &JsonObject::add_null(std::string_view k) {
    key(k);
    body_ += dump(nullptr);
    return *this;
}

JsonObject &JsonObject::add_id(std::string_view k, std::string_view id) {
    if (is_valid_utf8(id)) return add(k, id);
    // For the bytes 61 E9 the readable member holds "a" and U+FFFD, and the _hex member holds
    // "61e9".
    add(k, repair_utf8(id, false));
    return add(std::string(k) + "_hex", to_hex(id));
}

JsonObject &JsonObject::add_raw(std::string_view k, std::string_view json) {
    key(k);
    body_.append(json);
    return *this;
}

}  // namespace kvxhost
