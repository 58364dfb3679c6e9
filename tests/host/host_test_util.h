// Helpers of the kvxhost tests: running kvxhost (tests/support/host_run.h),
// reading its one-object-a-line JSON output, and building Babyl mailboxes.
#ifndef KVX_TESTS_HOST_HOST_TEST_UTIL_H
#define KVX_TESTS_HOST_HOST_TEST_UTIL_H

#include <gtest/gtest.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/index_writer.h"

namespace hosttest {

using kvxtest::kvxhost;
using kvxtest::run_program;
using kvxtest::RunResult;

// A test with a folder of its own whose "tree" is drive C:, and the modules'
// settings as a plain installation has them (a settings file name of .kvxrc,
// local time UTC).
class TreeTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + tree());
        env_.set("KVX_HTML_FILTER", std::nullopt);
        env_.set("KVX_RC_FILENAME", ".kvxrc");
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        env_.set("TZ", "UTC0");
        tzset();
        kvxtest::make_dirs(tree());
    }
    std::string tree() const { return dir_ / "tree"; }

    kvxtest::TempDir dir_;
    kvxtest::EnvGuard env_;
};

// One flat JSON object: strings, numbers, booleans and null as their text
// (strings unescaped), nested objects as their raw text.
using JsonObject = std::map<std::string, std::string>;

namespace detail {

inline void skip_ws(const std::string &s, size_t *i) {
    while (*i < s.size() && std::isspace(static_cast<unsigned char>(s[*i]))) ++*i;
}

inline std::string parse_string(const std::string &s, size_t *i) {
    std::string out;
    ++*i;  // opening quote
    while (*i < s.size() && s[*i] != '"') {
        char c = s[(*i)++];
        if (c != '\\') {
            out += c;
            continue;
        }
        char e = s[(*i)++];
        switch (e) {
        case 'n': out += '\n'; break;
        case 't': out += '\t'; break;
        case 'r': out += '\r'; break;
        case 'u': {
            unsigned v = static_cast<unsigned>(std::strtoul(s.substr(*i, 4).c_str(), nullptr, 16));
            *i += 4;
            if (v < 0x80) {
                out += static_cast<char>(v);
            } else if (v < 0x800) {
                out += static_cast<char>(0xC0 | v >> 6);
                out += static_cast<char>(0x80 | (v & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | v >> 12);
                out += static_cast<char>(0x80 | (v >> 6 & 0x3F));
                out += static_cast<char>(0x80 | (v & 0x3F));
            }
            break;
        }
        default: out += e;
        }
    }
    ++*i;  // closing quote
    return out;
}

}  // namespace detail

// Parses one line; an empty map when it is not an object.
inline JsonObject parse_json_object(const std::string &line) {
    using namespace detail;
    JsonObject obj;
    size_t i = 0;
    skip_ws(line, &i);
    if (i >= line.size() || line[i] != '{') return obj;
    ++i;
    for (;;) {
        skip_ws(line, &i);
        if (i >= line.size() || line[i] == '}') break;
        if (line[i] != '"') return {};
        std::string key = parse_string(line, &i);
        skip_ws(line, &i);
        if (i >= line.size() || line[i] != ':') return {};
        ++i;
        skip_ws(line, &i);
        std::string value;
        if (i < line.size() && line[i] == '"') {
            value = parse_string(line, &i);
        } else if (i < line.size() && line[i] == '{') {
            size_t start = i;
            int depth = 0;
            for (; i < line.size(); ++i) {
                if (line[i] == '"') {
                    parse_string(line, &i);
                    --i;
                    continue;
                }
                if (line[i] == '{') ++depth;
                if (line[i] == '}' && --depth == 0) {
                    ++i;
                    break;
                }
            }
            value = line.substr(start, i - start);
        } else {
            size_t start = i;
            while (i < line.size() && line[i] != ',' && line[i] != '}') ++i;
            value = line.substr(start, i - start);
            while (!value.empty() && std::isspace(static_cast<unsigned char>(value.back())))
                value.pop_back();
        }
        obj[key] = value;
        skip_ws(line, &i);
        if (i < line.size() && line[i] == ',') ++i;
    }
    return obj;
}

// Every line of `text` as an object.
inline std::vector<JsonObject> parse_json_lines(const std::string &text) {
    std::vector<JsonObject> out;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(start, end - start);
        if (!line.empty()) out.push_back(parse_json_object(line));
        start = end + 1;
    }
    return out;
}

// The objects whose "type" is `type`.
inline std::vector<JsonObject> of_type(const std::vector<JsonObject> &all, const std::string &type) {
    std::vector<JsonObject> out;
    for (const auto &o : all) {
        auto it = o.find("type");
        if (it != o.end() && it->second == type) out.push_back(o);
    }
    return out;
}

inline long number(const JsonObject &o, const std::string &key) {
    auto it = o.find(key);
    return it == o.end() ? -1 : std::strtol(it->second.c_str(), nullptr, 10);
}

inline std::string text(const JsonObject &o, const std::string &key) {
    auto it = o.find(key);
    return it == o.end() ? std::string("<missing>") : it->second;
}

// A Babyl mailbox of the given messages.
inline std::string babyl(const std::vector<std::string> &messages) {
    return kvxtest::babyl_mailbox(messages);
}

// One message: its headers before and after the EOOH line, then its body.
inline std::string mail(const std::string &key, const std::string &subject,
                        const std::string &date, const std::string &body) {
    std::string h = "Date: " + date + "\nFrom: someone@example.org\nMessage-Id: <" + key +
                    ">\nSubject: " + subject + "\n";
    return h + "*** EOOH ***\n" + h + "\n" + body + "\n";
}

}  // namespace hosttest

#endif
