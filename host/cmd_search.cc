// kvxhost search (not built yet).
#include <cstdio>

#include "host/cli.h"
#include "host/commands.h"

namespace kvxhost {

int run_search(const std::vector<std::string> &) {
    std::fprintf(stderr, "kvxhost search: not built yet\n");
    return kExitUsage;
}

}  // namespace kvxhost
