// `kvxhost serve`: the search page's server is a library of its own
// (host/web/entry.cc), loaded here when the command runs.
#include <dlfcn.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"
#include "host/module.h"

namespace kvxhost {

int run_serve_library(const std::vector<std::string> &args) {
    std::string path = host_library_path("kvxhost/serve.so");
    void *lib = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        std::fprintf(stderr, "kvxhost serve: cannot load the search page's server: %s\n",
                     dlerror());
        return kExitUsage;
    }
    using Entry = int (*)(int, char **);
    auto entry = reinterpret_cast<Entry>(dlsym(lib, "kvxhost_serve_main"));
    if (!entry) {
        std::fprintf(stderr, "kvxhost serve: %s is not the search page's server\n", path.c_str());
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
