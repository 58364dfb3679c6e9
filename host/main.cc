// kvxhost: loads a library-services module and drives it as the product's
// indexer and search client do.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"
#include "host/out/module_output.h"

// The program's usage: on stdout for --help, on stderr after a usage error.
static void print_help(std::FILE *out) {
    std::fprintf(out, "usage: kvxhost COMMAND [ARGS...]\n\n"
                      "Drives the KVX library-services modules as the indexer and the search\n"
                      "client do. Commands:\n");
    for (const auto &c : kvxhost::commands())
        std::fprintf(out, "  %-8s %s\n", c.name, c.summary);
    std::fprintf(out, "\n'kvxhost COMMAND --help' describes one command.\n");
}

static int usage(const std::string &message) {
    std::fprintf(stderr, "kvxhost: %s\n", message.c_str());
    print_help(stderr);
    return kvxhost::kExitUsage;
}

int main(int argc, char **argv) {
    if (argc < 2) return usage("no COMMAND given");
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0) {
        print_help(stdout);
        return kvxhost::kExitOk;
    }
    std::string name = argv[1];
    std::vector<std::string> args(argv + 2, argv + argc);
    // With --json stdout carries JSON alone: what a module prints goes to stderr.
    if (std::find(args.begin(), args.end(), "--json") != args.end())
        kvxhost::divert_module_output(true);
    for (const auto &c : kvxhost::commands())
        if (name == c.name) return c.run(args);
    if (name == "crawl-worker") return kvxhost::run_crawl_worker(args);
    if (name.size() > 1 && name[0] == '-') return usage("unknown option " + name);
    return usage("unknown command '" + name + "'");
}
