// kvxhost: loads a library-services module and drives it as the product's
// indexer and search client do.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"

namespace kvxhost {

const std::vector<Command> &commands() {
    static const std::vector<Command> table = {
        {"groups", "list document groups (drives, folders, mailboxes)", run_groups},
        {"docs", "list the documents of one group", run_docs},
        {"index", "bring a mailbox's index up to date and show its records", run_index},
        {"read", "access one document and write its content to stdout", run_read},
        {"attrs", "show name, location and date of documents", run_attrs},
        {"crawl", "crawl groups into a full-text database", run_crawl},
        {"search", "search a full-text database and show the hits", run_search},
    };
    return table;
}

}  // namespace kvxhost

static void print_help() {
    std::printf("usage: kvxhost COMMAND [ARGS...]\n\n"
                "Drives the KVX library-services modules as the indexer and the search\n"
                "client do. Commands:\n");
    for (const auto &c : kvxhost::commands()) std::printf("  %-8s %s\n", c.name, c.summary);
    std::printf("\n'kvxhost COMMAND --help' describes one command.\n");
}

int main(int argc, char **argv) {
    if (argc < 2 || std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_help();
        return argc < 2 ? kvxhost::kExitUsage : kvxhost::kExitOk;
    }
    std::vector<std::string> args(argv + 2, argv + argc);
    for (const auto &c : kvxhost::commands())
        if (std::strcmp(c.name, argv[1]) == 0) return c.run(args);
    std::fprintf(stderr, "kvxhost: unknown command '%s'\nTry 'kvxhost --help'.\n", argv[1]);
    return kvxhost::kExitUsage;
}
