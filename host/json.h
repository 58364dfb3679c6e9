// One-line JSON objects for kvxhost's --json output. Strings that are not
// valid UTF-8 (file names and mail subjects are bytes) are written with each
// invalid byte taken as Latin-1, so every line is valid JSON.
#ifndef KVX_HOST_JSON_H
#define KVX_HOST_JSON_H

#include <cstdint>
#include <string>
#include <string_view>

namespace kvxhost {

// How a quoted string writes control characters: \n, \t and \r by name and
// DEL escaped too (the default), or every byte below 0x20 as \u00XX and DEL
// as it stands (the lines of `kvxhost docs` and `kvxhost attrs`).
enum class JsonControls { named, numeric };

// A quoted JSON string.
std::string json_string(std::string_view s, JsonControls controls = JsonControls::named);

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
    JsonObject &add(std::string_view key, double value);
    JsonObject &add(std::string_view key, bool value);
    JsonObject &add_null(std::string_view key);
    // `json` must already be a JSON value (an object, say).
    JsonObject &add_raw(std::string_view key, std::string_view json);
    std::string str() const { return body_ + "}"; }

private:
    void key(std::string_view k);
    std::string body_ = "{";
};

}  // namespace kvxhost

#endif
