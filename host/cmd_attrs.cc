// kvxhost attrs: name, location and date of documents, asked of the client
// module the way the search client asks for its hits: one request with every
// identifier, continued until the module has answered them all.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"
#include "host/module.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

const char kAttrsHelp[] =
    "usage: kvxhost attrs DOCID... [--capacity N] [--module PATH] [--json]\n\n"
    "Shows the name, location and date of each document (an identifier as\n"
    "'kvxhost docs' lists it, such as 'C:\\DOCS\\readme.txt'), or that it was not\n"
    "found or could not be looked up.\n"
    "  --capacity N   output buffer of each call in bytes (default 4096)\n"
    "  --module PATH  the module to load (default: the client module beside kvxhost)\n"
    "  --json         one JSON object a line: id, status (found, not found, error),\n"
    "                 and for a found document name, location and date\n";

constexpr uint16_t kFidDid = 106;
constexpr uint16_t kFidAttrValue = 460;
constexpr uint16_t kFidDocNotFound = 1021;
constexpr uint16_t kFidDocError = 1024;
constexpr uint16_t kFidAtid = 1301;
constexpr uint8_t kFieldType = 193;
constexpr size_t kMaxInput = 0xFFFF;   // the input length is a 16-bit number
constexpr size_t kMaxFieldData = 65530;

enum class Status { found, not_found, error };

struct Answer {
    std::string id;
    Status status = Status::error;
    std::string name;
    std::string location;
    std::string date;  // eight bytes
};

void append_field(std::string *out, uint16_t id, const std::string &data) {
    size_t ll = data.size() + 5;
    *out += static_cast<char>(ll >> 8);
    *out += static_cast<char>(ll & 0xFF);
    *out += static_cast<char>(id >> 8);
    *out += static_cast<char>(id & 0xFF);
    *out += static_cast<char>(kFieldType);
    *out += data;
}

// Reads the answers of one call's output; every answer arrives whole.
void parse_answers(const uint8_t *buf, uint32_t len, std::vector<Answer> *out) {
    std::string attribute;
    for (uint32_t p = 0; p + 5 <= len;) {
        uint32_t ll = static_cast<uint32_t>(buf[p] << 8 | buf[p + 1]);
        if (ll < 5 || p + ll > len) break;
        uint16_t id = static_cast<uint16_t>(buf[p + 2] << 8 | buf[p + 3]);
        std::string data(reinterpret_cast<const char *>(buf + p + 5), ll - 5);
        p += ll;
        if (id == kFidDid || id == kFidDocNotFound || id == kFidDocError) {
            Answer a;
            a.id = data;
            a.status = id == kFidDid ? Status::found
                                     : id == kFidDocNotFound ? Status::not_found : Status::error;
            out->push_back(std::move(a));
        } else if (id == kFidAtid) {
            attribute = data;
        } else if (id == kFidAttrValue && !out->empty()) {
            Answer &a = out->back();
            if (attribute == "NM") {
                if (!data.empty() && data.back() == '\0') data.pop_back();
                a.name = data;
            } else if (attribute == "LO") {
                a.location = data;
            } else if (attribute == "DT") {
                a.date = data;
            }
        }
    }
}

// One request for `ids`, continued to its end. True when the module answered
// every document; false with *err when a call failed.
bool ask_attributes(Module &m, const std::vector<std::string> &ids, uint32_t capacity,
                    std::vector<Answer> *out, CallError *err) {
    std::string input;
    for (const char *atid : {"NM", "LO", "DT", "  "}) append_field(&input, kFidAtid, atid);
    for (const auto &id : ids) append_field(&input, kFidDid, id);
    std::vector<uint8_t> buf(capacity);
    void *cont = nullptr;
    uint32_t type = LIB_REQ_FIRST;
    for (;;) {
        uint32_t len = 0;
        char diag[16];
        uint32_t rc = m.get_doc_attr_values(m.context, static_cast<uint32_t>(input.size()),
                                            input.data(), capacity, type, &cont, &len,
                                            buf.data(), diag);
        parse_answers(buf.data(), len, out);
        if (rc == LIB_RC_MORE) {
            type = LIB_REQ_NEXT;
            continue;
        }
        if (rc == LIB_RC_OK) return true;
        err->code = rc;
        err->text = diag_text(diag);
        return false;
    }
}

// The date of an answer, "YYYY-MM-DD" and the time behind `separator`.
std::string format_date(const std::string &ts, char separator) {
    if (ts.size() != 8) return "";
    std::string text = format_timestamp(reinterpret_cast<const uint8_t *>(ts.data()));
    if (text.size() > 10) text[10] = separator;
    return text;
}

// A JSON string; bytes that are not valid UTF-8 are taken as Latin-1.
std::string json_string(const std::string &s) {
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20) {
            char esc[8];
            std::snprintf(esc, sizeof esc, "\\u%04x", c);
            out += esc;
        } else if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            size_t n = c >= 0xF0 && c < 0xF5 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            if (c >= 0xF5) n = 0;
            bool valid = n > 0 && i + n <= s.size();
            for (size_t k = 1; valid && k < n; ++k)
                valid = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
            if (valid) {
                out.append(s, i, n);
                i += n - 1;
            } else {
                char esc[8];
                std::snprintf(esc, sizeof esc, "\\u%04x", c);
                out += esc;
            }
        }
    }
    return out + "\"";
}

const char *status_text(Status s) {
    return s == Status::found ? "found" : s == Status::not_found ? "not found" : "error";
}

void print_answer(const Answer &a, bool json) {
    if (json) {
        std::string line = "{\"id\":" + json_string(a.id) + ",\"status\":\"" +
                           status_text(a.status) + "\"";
        if (a.status == Status::found)
            line += ",\"name\":" + json_string(a.name) + ",\"location\":" +
                    json_string(a.location) + ",\"date\":\"" + format_date(a.date, 'T') + "\"";
        std::printf("%s}\n", line.c_str());
        return;
    }
    std::printf("%s\n", a.id.c_str());
    if (a.status != Status::found) {
        std::printf("  %s\n", status_text(a.status));
        return;
    }
    std::printf("  name:     %s\n  location: %s\n  date:     %s\n", a.name.c_str(),
                a.location.c_str(), format_date(a.date, ' ').c_str());
}

}  // namespace

int run_attrs(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kAttrsHelp, stdout);
        return kExitOk;
    }
    bool json = args.flag("--json");
    uint64_t capacity = 4096;
    std::string error;
    if (!args.number("--capacity", &capacity, &error)) return usage_error("attrs", error);
    if (capacity == 0 || capacity > 0xFFFFFFFFull)
        return usage_error("attrs", "--capacity must be between 1 and 4294967295");
    std::string module_path = default_module_path(false);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("attrs", "unknown option " + args.unknown_option());
    if (args.rest().empty()) return usage_error("attrs", "give at least one DOCID");
    for (const auto &id : args.rest())
        if (id.empty() || id.size() > kMaxFieldData)
            return usage_error("attrs", "a DOCID must have 1 to 65530 bytes");

    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost attrs: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!m.get_doc_attr_values) {
        std::fprintf(stderr, "kvxhost attrs: %s does not answer attribute requests "
                     "(use the client module)\n", module_path.c_str());
        return kExitUsage;
    }

    // A request holds as many identifiers as its 16-bit input length allows.
    int status = kExitOk;
    std::vector<std::string> batch;
    size_t batch_bytes = 28;
    auto flush = [&] {
        if (batch.empty()) return;
        std::vector<Answer> answers;
        CallError err;
        bool ok = ask_attributes(m, batch, static_cast<uint32_t>(capacity), &answers, &err);
        for (const auto &a : answers) {
            print_answer(a, json);
            if (a.status != Status::found) status = kExitFailures;
        }
        if (!ok) {
            std::fprintf(stderr, "kvxhost attrs: LIB_GET_DOC_ATTR_VALUES failed: %s\n",
                         err.describe().c_str());
            status = kExitFailures;
        }
        batch.clear();
        batch_bytes = 28;
    };
    for (const auto &id : args.rest()) {
        if (batch_bytes + id.size() + 5 > kMaxInput) flush();
        batch.push_back(id);
        batch_bytes += id.size() + 5;
    }
    flush();
    return status;
}

}  // namespace kvxhost
