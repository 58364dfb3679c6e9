// kvxhost crawl (not built yet).
#include <cstdio>

#include "host/cli.h"
#include "host/commands.h"

namespace kvxhost {

int run_crawl(const std::vector<std::string> &) {
    std::fprintf(stderr, "kvxhost crawl: not built yet\n");
    return kExitUsage;
}

}  // namespace kvxhost
