// kvxhost index (not built yet).
#include <cstdio>

#include "host/cli.h"
#include "host/commands.h"

namespace kvxhost {

int run_index(const std::vector<std::string> &) {
    std::fprintf(stderr, "kvxhost index: not built yet\n");
    return kExitUsage;
}

}  // namespace kvxhost
