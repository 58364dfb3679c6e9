// One-line JSON objects for kvxhost's --json output, written with nlohmann's
// JSON library. File names and mail subjects are bytes: a string that is not
// valid UTF-8 is written with each invalid byte taken as Latin-1, so every
// line is valid JSON. An identifier goes in with add_id, which also keeps its
// bytes, so that any identifier kvxhost prints can be given back to it.
#ifndef KVX_HOST_JSON_H
#define KVX_HOST_JSON_H

#include <cstdint>
#include <string>
#include <string_view>

namespace kvxhost {

// A quoted JSON string.
std::string json_string(std::string_view s);

// Builds {"key":value,...} in the order the members are added.
class JsonObject {
public:
    JsonObject &add(std::string_view key, std::string_view value);
    JsonObject &add(std::string_view key, const char *value) {
        return add(key, std::string_view(value));
    }
    JsonObject &add(std::string_view key, int64_t value);
    JsonObject &add(std::string_view key, uint64_t value);
    JsonObject &add(std::string_view key, int value) { return add(key, int64_t{value}); }
    JsonObject &add(std::string_view key, unsigned value) {
        return add(key, uint64_t{value});
    }
    // Six significant digits; null when not finite.
    JsonObject &add(std::string_view key, double value);
    JsonObject &add(std::string_view key, bool value);
    JsonObject &add_null(std::string_view key);
    // An identifier (of a document or a group): `key` readable, each byte
    // that is not part of valid UTF-8 shown as U+FFFD, and, only when there
    // is such a byte, `key`_hex with every byte in hex (what --hex takes).
    JsonObject &add_id(std::string_view key, std::string_view id);
    // `json` must already be a JSON value (an object, say).
    JsonObject &add_raw(std::string_view key, std::string_view json);
    std::string str() const { return body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

}  // namespace kvxhost

#endif
