// kvxhost read: one document's attributes and content, read the way the
// indexer reads it (host/read.h).
#include <cstdio>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"
#include "host/hint.h"
#include "host/module.h"
#include "host/read.h"

namespace kvxhost {

static const char kReadHelp[] =
    "usage: kvxhost read DOCID [--skip N] [--count N] [--hex] [--module PATH]\n\n"
    "Accesses the document DOCID (such as 'C:\\DOCS\\report.txt' or\n"
    "'C:\\MAIL\\inbox.rmail\\KEY'), prints its format, code page and language on\n"
    "stderr and writes its content to stdout, then closes it.\n"
    "  --skip N       bytes to skip in the first read call (default 0)\n"
    "  --count N      bytes asked for by every read call, 1-65535 (default 4000)\n"
    "  --hex          DOCID is given in hex, two digits a byte (as \"id_hex\" shows it)\n"
    "  --module PATH  the module to load (default: the server module beside kvxhost)\n";

int run_read(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kReadHelp, stdout);
        return kExitOk;
    }
    bool hex = args.flag("--hex");
    uint64_t skip = 0, count = kDefaultReadCount;
    std::string error;
    if (!args.number("--skip", &skip, &error) || !args.number("--count", &count, &error))
        return usage_error("read", error);
    if (skip > 0xFFFF) return usage_error("read", "--skip must be between 0 and 65535");
    if (count == 0 || count > 0xFFFF)
        return usage_error("read", "--count must be between 1 and 65535");
    std::string module_path = default_module_path(true);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("read", "unknown option " + args.unknown_option());
    if (args.rest().size() != 1) return usage_error("read", "give one DOCID");
    std::vector<std::string> given = args.rest();
    if (hex && !decode_hex_identifiers(&given, &error)) return usage_error("read", error);
    const std::string &id = given[0];
    if (id.find('\0') != std::string::npos)
        return usage_error("read", "DOCID cannot hold a NUL byte");

    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost read: %s\n", error.c_str());
        return kExitUsage;
    }
    DocumentRead r = read_document(m, id, static_cast<uint32_t>(skip),
                                   static_cast<uint32_t>(count), stdout);
    std::fflush(stdout);
    if (r.has_attributes) std::fprintf(stderr, "%s\n", describe_attributes(r).c_str());
    if (!r.ok) {
        std::fprintf(stderr, "kvxhost read: %s: %s failed with %s\n", id.c_str(), r.stage,
                     r.error.describe().c_str());
        report_hint("read", id, r.error);
        return kExitFailures;
    }
    std::fprintf(stderr, "%llu bytes\n", static_cast<unsigned long long>(r.bytes));
    return kExitOk;
}

}  // namespace kvxhost
