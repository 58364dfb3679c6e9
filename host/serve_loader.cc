// `kvxhost serve`: the search page's server is a library of its own
// (host/web/entry.cc), loaded here when the command runs.
#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"
#include "host/module.h"

namespace kvxhost {

int run_serve_library(const std::vector<std::string> &args) {
    std::string error;
    using Entry = int (*)(int, char **);
    auto entry = reinterpret_cast<Entry>(
        host_library_entry("kvxhost/serve.so", "kvxhost_serve_main", &error));
    if (!entry) {
        std::fprintf(stderr, "kvxhost serve: cannot load the search page's server: %s\n",
                     error.c_str());
        return kExitUsage;
    }
    std::vector<std::string> copy = args;
    std::vector<char *> argv;
    for (auto &a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The library stays loaded until the process ends: what it started
    // (threads, handlers) may outlive the call.
    return entry(static_cast<int>(copy.size()), argv.data());
}

}  // namespace kvxhost
