// kvxhost read: one document's attributes and content, read the way the
// indexer reads it (host/read.h), or with --text the fields the crawl indexes
// for it.
#include <algorithm>
#include <cstdio>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"
#include "host/crawl/crawler.h"
#include "host/crawl/prepare.h"
#include "host/hint.h"
#include "host/module.h"
#include "host/read.h"
#include "host/text/library.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

// A group that holds `id`: all of it up to its last backslash.
std::string group_of(const std::string &id) {
    // For C:\DOCS\report.txt the last backslash is at index 7, so the first 8 characters,
    // C:\DOCS\, come back. Without a backslash the group is empty, and listed_title then takes the
    // whole identifier as the last part.
    size_t slash = id.find_last_of('\\');
    return slash == std::string::npos ? std::string() : id.substr(0, slash + 1);
}

// The document's title as its group's listing gives it (the crawl's starting
// point for the title); the identifier's last part when the listing does not
// name the document.
std::string listed_title(Module &m, const std::string &id) {
    // Set before the listing, so this title stands both when the listing fails and when it does
    // not name the document.
    std::string title = id.substr(group_of(id).size());
    CallError err;
    // The callback returns nothing, so it cannot end the listing at a match; if two entries had
    // the same identifier, the later title would stay.
    list_documents(m, group_of(id), nullptr, 65536,
                   [&](const DocumentEntry &e) {
                       if (e.id == id) title = e.title;
                   },
                   &err);
    return title;
}

// The fields the crawl indexes for `id`, labelled, on stdout.
int read_text(Module &m, const std::string &id) {
    std::string error;
    if (!load_text_library(&error)) {
        std::fprintf(stderr, "kvxhost read: %s\n", error.c_str());
        return kExitUsage;
    }
    // The last member is the modification time, which the crawl fills in to compare documents with
    // its index. Nothing is compared here, so it stays empty.
    crawl::ReadJob job{id, group_of(id), listed_title(m, id), ""};
    // The byte limit is that of default options, so a crawl run with another limit can index more
    // or less text than is shown here.
    store::Document d = crawl::prepare_document(m, job, crawl::Options().max_bytes);
    auto attributes = [&] {
        if (d.format >= 0)
            std::fprintf(stderr, "format %d, code page %d, language %d\n", d.format,
                         d.code_page, d.language_code);
    };
    // A failed document keeps its code and message in rc and diag. They are put into a CallError
    // so that the failure is described and hinted at just as in run_read.
    if (d.rc != 0) {
        attributes();
        CallError e;
        e.code = d.rc;
        e.text = d.diag;
        std::fprintf(stderr, "kvxhost read: %s: %s failed with %s\n", id.c_str(),
                     d.failed_in.c_str(), e.describe().c_str());
        report_hint("read", id, e);
        return kExitFailures;
    }
    auto line = [](const char *label, const std::string &value) {
        std::printf("%s: %s\n", label, value.c_str());
    };
    line("title", d.field(store::Field::title));
    line("from", d.field(store::Field::from));
    line("to", d.field(store::Field::to));
    line("cc", d.field(store::Field::cc));
    const std::string &names = d.field(store::Field::attachment);
    // Names are separated by line breaks. For "a.txt\nb.txt" the first round ends at 5 and goes on
    // at 6; the second finds no break, so min gives the size, 11, and the loop ends at 12. An
    // empty field prints no line.
    for (size_t at = 0; at < names.size();) {
        size_t end = std::min(names.find('\n', at), names.size());
        line("attachment", names.substr(at, end - at));
        at = end + 1;
    }
    line("charset", d.charset);
    line("extraction", d.extraction_version == 0
                           ? std::string("none (raw bytes)")
                           : d.extraction + ", version " + std::to_string(d.extraction_version));
    // After a success diag holds notes rather than an error message.
    if (!d.diag.empty()) line("notes", d.diag);
    std::printf("text:\n%s", d.field(store::Field::text).c_str());
    const std::string &text = d.field(store::Field::text);
    if (!text.empty() && text.back() != '\n') std::printf("\n");
    // Flushed before anything goes to stderr, so that the text comes ahead of the attributes when
    // both streams share a terminal.
    std::fflush(stdout);
    attributes();
    std::fprintf(stderr, "%llu bytes\n", static_cast<unsigned long long>(d.bytes));
    return kExitOk;
}

}  // namespace

static const char kReadHelp[] =
    "usage: kvxhost read DOCID [--text] [--skip N] [--count N] [--hex] [--module PATH]\n\n"
    "Accesses the document DOCID (such as 'C:\\DOCS\\report.txt' or\n"
    "'C:\\MAIL\\inbox.rmail\\KEY'), prints its format, code page and language on\n"
    "stderr and writes its content to stdout, then closes it.\n"
    "  --text         write instead what 'kvxhost crawl' indexes for the document,\n"
    "                 made by the same text extraction: its title, from, to, cc,\n"
    "                 attachment names, the character sets its text was read as,\n"
    "                 how it was read, notes on what was wrong, and its text\n"
    "                 (--skip and --count do not apply)\n"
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
    bool text = args.flag("--text");
    uint64_t skip = 0, count = kDefaultReadCount;
    std::string error;
    if (!args.number("--skip", &skip, &error) || !args.number("--count", &count, &error))
        return usage_error("read", error);
    // The limits are checked on the 64-bit values, so the casts to 32 bits further down lose
    // nothing.
    if (skip > 0xFFFF) return usage_error("read", "--skip must be between 0 and 65535");
    if (count == 0 || count > 0xFFFF)
        return usage_error("read", "--count must be between 1 and 65535");
    std::string module_path = default_module_path(true);
    args.option("--module", &module_path);
    // Unknown options and the remaining arguments are looked at only after every known option has
    // been asked for; a new option must be read above this line.
    if (!args.unknown_option().empty())
        return usage_error("read", "unknown option " + args.unknown_option());
    if (args.rest().size() != 1) return usage_error("read", "give one DOCID");
    std::vector<std::string> given = args.rest();
    if (hex && !decode_hex_identifiers(&given, &error)) return usage_error("read", error);
    const std::string &id = given[0];
    // Checked after decoding, because a command line argument cannot contain a NUL byte but the
    // hex digits 00 produce one.
    if (id.find('\0') != std::string::npos)
        return usage_error("read", "DOCID cannot hold a NUL byte");

    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost read: %s\n", error.c_str());
        return kExitUsage;
    }
    if (text) return read_text(m, id);
    DocumentRead r = read_document(m, id, static_cast<uint32_t>(skip),
                                   static_cast<uint32_t>(count), stdout);
    std::fflush(stdout);
    // The attributes can be known even if a later stage failed, so they are printed before the
    // result is judged.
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
