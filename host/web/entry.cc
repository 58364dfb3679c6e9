// The entry point of the search page's server library, which kvxhost loads
// for `kvxhost serve` (host/serve_loader.cc).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/commands.h"

extern "C" __attribute__((visibility("default"))) int kvxhost_serve_main(int argc, char **argv) {
    try {
        return kvxhost::run_serve(std::vector<std::string>(argv, argv + argc));
    } catch (const std::exception &e) {
        std::fprintf(stderr, "kvxhost serve: %s\n", e.what());
    } catch (...) {
        std::fprintf(stderr, "kvxhost serve: an unexpected failure\n");
    }
    return kvxhost::kExitFailures;
}
