// The indexes a search reads, as the commands that search take them: --db
// once or more (index folders, stub files, tcp://HOST:PORT), the time limit
// of remote indexes, this machine's name; and what they print of the
// indexes a search left out.
#ifndef KVX_HOST_CMD_INDEXES_H
#define KVX_HOST_CMD_INDEXES_H

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/store/store.h"

namespace kvxhost {

struct IndexChoice {
    std::vector<std::string> dbs;  // the --db arguments, in order
    store::ReadOptions read;
};

// The options' lines for a command's usage text.
extern const char kIndexOptionsHelp[];

// Takes --db, --shard-timeout and --host-name out of `args`; false with
// *error for bad usage.
bool take_index_options(Args &args, IndexChoice *choice, std::string *error);

// Opens the indexes; when they cannot be, says why on stderr as `command`
// and returns nothing.
std::optional<store::Reader> open_indexes(const char *command, const IndexChoice &choice);

// The indexes a search left out: a line each on stderr and, with `json`,
// one {"type":"missing","missing":[{"server":...,"source":...,"reason":...}]}
// line there (server null for an index that never answered). Nothing when
// none was.
void report_missing(const char *command, const std::vector<store::Missing> &missing, FILE *json);

}  // namespace kvxhost

#endif
