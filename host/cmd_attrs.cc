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
#include "host/hint.h"
#include "host/json.h"
#include "host/module.h"

namespace kvxhost {

namespace {

const char kAttrsHelp[] =
    "usage: kvxhost attrs DOCID... [--capacity N] [--module PATH] [--json] [--hex]\n\n"
    "Shows the name, location and date of each document (an identifier as\n"
    "'kvxhost docs' lists it, such as 'C:\\DOCS\\readme.txt'), or that it was not\n"
    "found or could not be looked up. Every DOCID gets its answer: one that cannot\n"
    "be asked for, or that a failed request stopped at, is an error with its reason.\n"
    "  --capacity N   output buffer of each call in bytes (default 4096)\n"
    "  --module PATH  the module to load (default: the client module beside kvxhost)\n"
    "  --json         one JSON object a line: id, status (found, not found, error),\n"
    "                 for a found document name, location and date, for an error\n"
    "                 that is not the module's answer its reason; an identifier that\n"
    "                 is not UTF-8 shows each invalid byte as U+FFFD and comes whole\n"
    "                 in id_hex (location_hex)\n"
    "  --hex          every DOCID is given in hex, two digits a byte (as id_hex\n"
    "                 shows it)\n";

// The date of an answer, "YYYY-MM-DD" and the time behind `separator`.
std::string format_date(const std::string &ts, char separator) {
    // A timestamp is 8 bytes; an answer with a date of another length shows an empty date instead
    // of being read past its end.
    if (ts.size() != 8) return "";
    std::string text = timestamp_iso(reinterpret_cast<const uint8_t *>(ts.data()));
    // Index 10 is the place right behind "YYYY-MM-DD". The size test leaves a shorter text as it
    // is.
    if (text.size() > 10) text[10] = separator;
    return text;
}

// Whatever is neither found nor not found reads "error", unasked included; run_attrs therefore
// skips unasked answers before printing.
const char *status_text(AttrStatus s) {
    return s == AttrStatus::found ? "found" : s == AttrStatus::not_found ? "not found" : "error";
}

// Both forms give the identifier and status first; name, location and date follow only for a found
// document, as the other answers have none to show. A reason is added where there is one.
void print_answer(const AttrAnswer &a, bool json) {
    if (json) {
        JsonObject o;
        o.add_id("id", a.id).add("status", status_text(a.status));
        if (a.status == AttrStatus::found)
            o.add("name", a.name)
                .add_id("location", a.location)
                .add("date", format_date(a.date, 'T'));
        if (!a.reason.empty()) o.add("reason", a.reason);
        std::printf("%s\n", o.str().c_str());
        return;
    }
    std::printf("%s\n", a.id.c_str());
    if (a.status != AttrStatus::found) {
        std::printf("  %s%s%s\n", status_text(a.status), a.reason.empty() ? "" : ": ",
                    a.reason.c_str());
        return;
    }
    std::printf("  name:     %s\n  location: %s\n  date:     %s\n", a.name.c_str(),
                a.location.c_str(), format_date(a.date, ' ').c_str());
}

}  // namespace

// Checks the arguments and the module, then sends requests until each identifier has been dealt
// with. A document that is not found, or a failed request, does not stop the loop but makes the
// exit status 1, which a later success does not reset.
int run_attrs(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kAttrsHelp, stdout);
        return kExitOk;
    }
    bool json = args.flag("--json");
    bool hex = args.flag("--hex");
    uint64_t capacity = 4096;
    std::string error;
    if (!args.number("--capacity", &capacity, &error)) return usage_error("attrs", error);
    // Tested in 64 bits, before the cast to uint32_t in the call below. Unlike search, which wants
    // at least 1024, this command lets the buffer be as small as one byte.
    if (capacity == 0 || capacity > 0xFFFFFFFFull)
        return usage_error("attrs", "--capacity must be between 1 and 4294967295");
    std::string module_path = default_module_path(false);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("attrs", "unknown option " + args.unknown_option());
    if (args.rest().empty()) return usage_error("attrs", "give at least one DOCID");
    std::vector<std::string> ids = args.rest();
    // Decodes in place and before the test for empty identifiers, so that test and the requests
    // see the real bytes and not the hex digits.
    if (hex && !decode_hex_identifiers(&ids, &error)) return usage_error("attrs", error);
    for (const auto &id : ids)
        if (id.empty()) return usage_error("attrs", "a DOCID is empty");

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
    // The loop has no increment: ask_attributes moves `next` past the identifiers it has dealt
    // with, also when it fails. The loop relies on each call making progress, or it would not end.
    for (size_t next = 0; next < ids.size();) {
        // Requests go on after one that failed; each failure is told after
        // the answers its request still delivered and the one it failed on.
        std::vector<AttrAnswer> answers;
        CallError err;
        bool ok = ask_attributes(m, ids, &next, static_cast<uint32_t>(capacity), &answers, &err);
        for (const auto &a : answers) {
            // Not an answer: the request did not get as far as this identifier, and print_answer
            // would show it as an error.
            if (a.status == AttrStatus::unasked) continue;
            print_answer(a, json);
            if (a.status == AttrStatus::found) continue;
            status = kExitFailures;
            report_hint("attrs", a.id, 0, "");
        }
        // Tells why the request as a whole failed, in addition to the answers above; the loop then
        // goes on from `next`.
        if (!ok) {
            std::fprintf(stderr, "kvxhost attrs: LIB_GET_DOC_ATTR_VALUES failed: %s\n",
                         err.describe().c_str());
            status = kExitFailures;
        }
    }
    return status;
}

}  // namespace kvxhost
