// What kvxhost tells a user whose index cannot be opened, for the commands
// that open one (crawl to write it, search to read it).
#ifndef KVX_HOST_CMD_INDEX_ERRORS_H
#define KVX_HOST_CMD_INDEX_ERRORS_H

#include <string>

#include "host/store/store.h"

namespace kvxhost {

// One line, without the command's name: why `path` cannot be opened, and
// what to do about it.
std::string index_open_failure(const std::string &path, const store::Error &e, bool writing);

}  // namespace kvxhost

#endif
