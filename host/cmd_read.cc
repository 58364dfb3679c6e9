// kvxhost read (not built yet).
#include <cstdio>

#include "host/cli.h"
#include "host/commands.h"

namespace kvxhost {

int run_read(const std::vector<std::string> &) {
    std::fprintf(stderr, "kvxhost read: not built yet\n");
    return kExitUsage;
}

}  // namespace kvxhost
