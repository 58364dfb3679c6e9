// kvxhost docs: the documents of one group as the indexer sees them, listed
// through the continuation protocol one buffer at a time, and printed as they
// arrive so that a folder of any size costs one buffer.
#include <cstdio>
#include <cstring>

#include "host/cli.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/hint.h"
#include "host/json.h"
#include "host/module.h"
#include "host/walk.h"

namespace kvxhost {

// Turns the command line into one list_documents call and prints each entry from inside its
// callback. run_docs settles the options and the group identifier before a module is loaded, so a
// bad argument ends the command early. parse_since turns the --since text into the eight bytes
// that the call takes as its filter. Entries printed before a listing fails stay printed, and the
// error follows them.
static const char kDocsHelp[] =
    "usage: kvxhost docs GROUP [--since TIME] [--capacity N] [--json] [--hex]\n"
    "                    [--module PATH]\n\n"
    "Lists the documents of GROUP (such as 'C:\\DOCS\\' or 'C:\\MAIL\\inbox.rmail\\'; a\n"
    "missing final backslash is added), one a line: identifier, a tab, the title,\n"
    "and with --since a tab and the document's timestamp.\n"
    "  --since TIME   only documents changed at or after TIME, a local time such as\n"
    "                 2026-12-20T14:30:00 (seconds may be left out; a date alone\n"
    "                 means its midnight)\n"
    "  --capacity N   output buffer of each list call in bytes (default 4096)\n"
    "  --json         one JSON object a line: {\"id\":...,\"title\":...,\"modified\":...};\n"
    "                 an identifier that is not UTF-8 shows each invalid byte as\n"
    "                 U+FFFD in \"id\" and comes whole in \"id_hex\"; what the module\n"
    "                 prints meanwhile goes to stderr\n"
    "  --hex          GROUP is given in hex, two digits a byte (as \"id_hex\" shows it)\n"
    "  --module PATH  the module to load (default: the server module beside kvxhost,\n"
    "                 which brings a mailbox's index up to date before listing it)\n";

// An ISO local time into a LibTimestamp; false when malformed.
static bool parse_since(const std::string &text, uint8_t out[8]) {
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0, used = 0;
    const char *t = text.c_str();
    // %n stores how many characters were read and does not count in the return value, hence 3. The
    // test for 10 refuses short fields: 2026-1-5 yields three numbers but ends at 8.
    if (std::sscanf(t, "%4d-%2d-%2d%n", &y, &mo, &d, &used) != 3 || used != 10) return false;
    if (t[used] != '\0') {
        int more = 0;
        if ((t[used] != 'T' && t[used] != ' ') ||
            std::sscanf(t + used + 1, "%2d:%2d%n", &h, &mi, &more) != 2 || more != 5)
            return false;
        // With a time, used goes from 10 to 16 (separator plus 14:30), and to 19 when seconds
        // follow, so the last test finds whatever is left over: the Z of 2026-12-20T14:30:00Z is
        // refused.
        used += 1 + more;
        if (t[used] == ':') {
            if (std::sscanf(t + used + 1, "%2d%n", &s, &more) != 1 || more != 2) return false;
            used += 3;
        }
        if (t[used] != '\0') return false;
    }
    if (y < 1 || y > 65535 || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 59)
        return false;
    // The year is stored high byte first: 2026 is 0x07EA, so out starts with 0x07, 0xEA. Nothing
    // is written before this point, so a refused text leaves out untouched.
    out[0] = static_cast<uint8_t>(y >> 8);
    out[1] = static_cast<uint8_t>(y & 0xFF);
    out[2] = static_cast<uint8_t>(mo);
    out[3] = static_cast<uint8_t>(d);
    out[4] = static_cast<uint8_t>(h);
    out[5] = static_cast<uint8_t>(mi);
    out[6] = static_cast<uint8_t>(s);
    out[7] = 0;
    return true;
}

int run_docs(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kDocsHelp, stdout);
        return kExitOk;
    }
    bool json = args.flag("--json");
    bool hex = args.flag("--hex");
    uint64_t capacity = 4096;
    std::string error;
    if (!args.number("--capacity", &capacity, &error)) return usage_error("docs", error);
    // The upper limit is the largest uint32_t, so the cast in the list_documents call cannot cut
    // the number.
    if (capacity == 0 || capacity > 0xFFFFFFFFull)
        return usage_error("docs", "--capacity must be between 1 and 4294967295");
    std::string since_text;
    // Stays uninitialised without --since, so filtered must guard its use.
    uint8_t since[8];
    bool filtered = args.option("--since", &since_text);
    if (filtered && !parse_since(since_text, since))
        return usage_error("docs", "--since needs a local time such as 2026-12-20T14:30:00, not '" +
                                       since_text + "'");
    std::string module_path = default_module_path(true);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("docs", "unknown option " + args.unknown_option());
    if (args.rest().size() != 1) return usage_error("docs", "give exactly one GROUP");
    std::vector<std::string> given = args.rest();
    if (hex && !decode_hex_identifiers(&given, &error)) return usage_error("docs", error);
    std::string group = given[0];
    // Must come before back() below, which is undefined on an empty string.
    if (group.empty()) return usage_error("docs", "GROUP is empty");
    // A plain argument ends at its first NUL, so one can get here only through --hex, as the
    // digits 00.
    if (group.find('\0') != std::string::npos)
        return usage_error("docs", "GROUP cannot hold a NUL byte");
    if (group.back() != '\\') group += '\\';

    Module m;
    // start_module runs only after load_module has succeeded. Either failure gives kExitUsage,
    // while a failed listing gives kExitFailures.
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost docs: %s\n", error.c_str());
        return kExitUsage;
    }
    CallError err;
    bool ok = list_documents(
        m, group, filtered ? since : nullptr, static_cast<uint32_t>(capacity),
        [&](const DocumentEntry &e) {
            if (!json) {
                std::printf("%s\n", document_line(e).c_str());
                return;
            }
            JsonObject o;
            o.add_id("id", e.id).add("title", e.title);
            if (e.has_modified) o.add("modified", timestamp_iso(e.modified));
            std::printf("%s\n", o.str().c_str());
        },
        &err);
    if (!ok) {
        // stdout may be buffered while stderr is not, so the entries already listed are pushed out
        // first and the message appears after them.
        std::fflush(stdout);
        std::fprintf(stderr, "kvxhost docs: listing %s failed: %s\n", group.c_str(),
                     err.describe().c_str());
        report_hint("docs", group, err);
        return kExitFailures;
    }
    return kExitOk;
}

}  // namespace kvxhost
