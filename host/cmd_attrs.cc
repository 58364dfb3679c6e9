// kvxhost attrs: name, location and date of documents, asked of the client
// module the way the search client asks for its hits: one request with every
// identifier, continued until the module has answered them all.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/attrs_request.h"
#include "host/cli.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/json.h"
#include "host/module.h"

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

constexpr size_t kMaxFieldData = 65530;

// The date of an answer, "YYYY-MM-DD" and the time behind `separator`.
std::string format_date(const std::string &ts, char separator) {
    if (ts.size() != 8) return "";
    std::string text = timestamp_iso(reinterpret_cast<const uint8_t *>(ts.data()));
    if (text.size() > 10) text[10] = separator;
    return text;
}

const char *status_text(AttrStatus s) {
    return s == AttrStatus::found ? "found" : s == AttrStatus::not_found ? "not found" : "error";
}

void print_answer(const AttrAnswer &a, bool json) {
    if (json) {
        auto quoted = [](const std::string &s) { return json_string(s, JsonControls::numeric); };
        std::string line = "{\"id\":" + quoted(a.id) + ",\"status\":\"" +
                           status_text(a.status) + "\"";
        if (a.status == AttrStatus::found)
            line += ",\"name\":" + quoted(a.name) + ",\"location\":" + quoted(a.location) +
                    ",\"date\":\"" + format_date(a.date, 'T') + "\"";
        std::printf("%s}\n", line.c_str());
        return;
    }
    std::printf("%s\n", a.id.c_str());
    if (a.status != AttrStatus::found) {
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

    int status = kExitOk;
    const std::vector<std::string> &ids = args.rest();
    for (size_t next = 0; next < ids.size();) {
        // Requests go on after one that failed; each failure is told after
        // the answers its request still delivered.
        std::vector<AttrAnswer> answers;
        CallError err;
        bool ok = ask_attributes(m, ids, &next, static_cast<uint32_t>(capacity), &answers, &err);
        for (const auto &a : answers) {
            if (a.status == AttrStatus::unasked) continue;
            print_answer(a, json);
            if (a.status != AttrStatus::found) status = kExitFailures;
        }
        if (!ok) {
            std::fprintf(stderr, "kvxhost attrs: LIB_GET_DOC_ATTR_VALUES failed: %s\n",
                         err.describe().c_str());
            status = kExitFailures;
        }
    }
    return status;
}

}  // namespace kvxhost
