// kvxhost's subcommands. Each takes the arguments after its name.
#ifndef KVX_HOST_COMMANDS_H
#define KVX_HOST_COMMANDS_H

#include <string>
#include <vector>

namespace kvxhost {

struct Command {
    const char *name;
    const char *summary;
    int (*run)(const std::vector<std::string> &args);
};

int run_groups(const std::vector<std::string> &args);
int run_docs(const std::vector<std::string> &args);
int run_index(const std::vector<std::string> &args);
int run_read(const std::vector<std::string> &args);
int run_attrs(const std::vector<std::string> &args);
int run_crawl(const std::vector<std::string> &args);
int run_search(const std::vector<std::string> &args);
// In the search page's server library (host/web/entry.cc), which
// run_serve_library loads and runs.
int run_serve(const std::vector<std::string> &args);
int run_serve_library(const std::vector<std::string> &args);
// The hidden worker mode of crawl --jobs.
int run_crawl_worker(const std::vector<std::string> &args);

// Every subcommand, for dispatch and --help.
const std::vector<Command> &commands();

}  // namespace kvxhost

#endif
