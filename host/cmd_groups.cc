// kvxhost groups: the document groups as the indexer sees them.
#include <cstdio>
#include <functional>

#include "host/cli.h"
#include "host/commands.h"
#include "host/hint.h"
#include "host/module.h"
#include "host/read.h"
#include "host/walk.h"

namespace kvxhost {

// Prints a group listing, optionally descending and reading, by means of two lambdas in run_groups
// that share the module, the summary and the exit status. walk lists the groups under one group,
// passes each to list_docs when documents are wanted, and then to itself when the whole tree is
// wanted. A failed listing is reported where it happens and the walk goes on, with the exit status
// remembering it.
static const char kGroupsHelp[] =
    "usage: kvxhost groups [GROUP] [--tree] [--docs] [--read] [--capacity N]\n"
    "                      [--module PATH]\n\n"
    "Lists the document groups below GROUP (such as 'C:\\MAIL\\'), or the drives\n"
    "when GROUP is not given, one identifier a line.\n"
    "  --tree         walk every group below, depth first\n"
    "  --docs         also list the documents of GROUP and of every group listed,\n"
    "                 each below its group, indented by two blanks: identifier, a\n"
    "                 tab, the title\n"
    "  --read         also read every document listed (implies --docs), the way\n"
    "                 the indexer does, and end with a summary: documents, bytes,\n"
    "                 and each failure with its return code and text\n"
    "  --capacity N   output buffer of each list call in bytes (default 4096)\n"
    "  --module PATH  the module to load (default: the server module beside kvxhost)\n";

int run_groups(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kGroupsHelp, stdout);
        return kExitOk;
    }
    bool tree = args.flag("--tree");
    bool docs = args.flag("--docs");
    bool read = args.flag("--read");
    // Reading happens inside list_docs, so --read has to switch the document listing on.
    docs = docs || read;
    uint64_t capacity = 4096;
    std::string error;
    if (!args.number("--capacity", &capacity, &error)) return usage_error("groups", error);
    if (capacity == 0 || capacity > 0xFFFFFFFFull)
        return usage_error("groups", "--capacity must be between 1 and 4294967295");
    std::string module_path = default_module_path(true);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("groups", "unknown option " + args.unknown_option());
    if (args.rest().size() > 1) return usage_error("groups", "give at most one GROUP");
    std::string start = args.rest().empty() ? "" : args.rest()[0];

    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost groups: %s\n", error.c_str());
        return kExitUsage;
    }
    // Goes from kExitOk to kExitFailures and is never set back, so one failed listing anywhere
    // marks the whole run.
    int status = kExitOk;
    ReadSummary summary;
    auto list_docs = [&](const std::string &group) {
        CallError err;
        std::vector<std::string> ids;
        bool ok = list_documents(
            m, group, nullptr, static_cast<uint32_t>(capacity),
            [&](const DocumentEntry &e) {
                std::printf("  %s\n", document_line(e).c_str());
                if (read) ids.push_back(e.id);
            },
            &err);
        // Read once the list is over, one document after the other.
        for (const auto &id : ids) {
            // When the listing broke off, the identifiers that arrived before the error are still
            // read, since ok is looked at only after this loop. A failed read is kept in summary
            // and does not touch status here.
            DocumentRead r = read_document(m, id, 0, kDefaultReadCount, nullptr);
            summary.add(id, r);
            if (!r.ok) report_hint("groups", id, r.error);
        }
        if (!ok) {
            std::fflush(stdout);
            std::fprintf(stderr, "kvxhost groups: listing the documents of %s failed: %s\n",
                         group.c_str(), err.describe().c_str());
            report_hint("groups", group, err);
            status = kExitFailures;
        }
    };
    // A std::function because the lambda calls itself by name, which an auto variable does not
    // allow in its own initializer.
    std::function<void(const std::string &)> walk = [&](const std::string &group) {
        std::vector<std::string> below;
        CallError err;
        bool ok = list_groups(m, group, static_cast<uint32_t>(capacity), &below, &err);
        for (const auto &g : below) {
            std::printf("%s\n", g.c_str());
            if (docs) list_docs(g);
            if (tree) walk(g);
        }
        if (!ok) {
            std::fflush(stdout);
            std::fprintf(stderr, "kvxhost groups: listing %s failed: %s\n",
                         group.empty() ? "the drives" : group.c_str(), err.describe().c_str());
            report_hint("groups", group, err);
            status = kExitFailures;
        }
    };
    // walk prints what lies below start but not start itself, so its documents are listed here. An
    // empty start stands for the drives and is skipped.
    if (docs && !start.empty()) list_docs(start);
    walk(start);
    if (read) {
        std::fflush(stdout);
        summary.print(stdout);
        // Failed reads reach the exit status only through this test.
        if (!summary.failures.empty()) status = kExitFailures;
    }
    return status;
}

}  // namespace kvxhost
