// JSON output helpers.
#include "host/json.h"

#include <cmath>
#include <cstdio>

#include "host/text.h"

namespace kvxhost {

std::string json_string(std::string_view s, JsonControls controls) {
    const bool named = controls == JsonControls::named;
    std::string out = "\"";
    char esc[8];
    for (size_t i = 0; i < s.size();) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
            ++i;
        } else if (c < 0x20 || (named && c == 0x7F)) {
            switch (named ? c : 0) {
            case '\n': out += "\\n"; break;
            case '\t': out += "\\t"; break;
            case '\r': out += "\\r"; break;
            default:
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            }
            ++i;
        } else {
            size_t n = utf8_sequence_length(s, i);
            if (n > 0) {
                out.append(s.substr(i, n));
                i += n;
            } else {
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
                ++i;
            }
        }
    }
    return out + "\"";
}

void JsonObject::key(std::string_view k) {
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
    body_ += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, uint64_t value) {
    key(k);
    body_ += std::to_string(value);
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, double value) {
    key(k);
    if (!std::isfinite(value)) {
        body_ += "null";
        return *this;
    }
    char buf[40];
    std::snprintf(buf, sizeof buf, "%.6g", value);
    body_ += buf;
    return *this;
}

JsonObject &JsonObject::add(std::string_view k, bool value) {
    key(k);
    body_ += value ? "true" : "false";
    return *this;
}

JsonObject &JsonObject::add_null(std::string_view k) {
    key(k);
    body_ += "null";
    return *this;
}

JsonObject &JsonObject::add_raw(std::string_view k, std::string_view json) {
    key(k);
    body_.append(json);
    return *this;
}

}  // namespace kvxhost
