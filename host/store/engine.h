// What the parts of the Xapian store share: the engine's errors as Error,
// the checks that a database is an index of this kvxhost, and the metadata
// keys. For host/store/ alone.
#ifndef KVX_HOST_STORE_ENGINE_H
#define KVX_HOST_STORE_ENGINE_H

#include <xapian.h>

#include <string>

#include "host/store/store.h"

namespace kvxhost::store {

// The metadata key of the file server's name (Writer::host_name).
inline constexpr char kHostKey[] = "kvxhost:host";

// The engine's error as an Error; `doing` ("" for nothing) leads the text.
Error engine_error(const Xapian::Error &e, const std::string &doing);

// Opens the local index at `path` read-only, trying again while a crawl's
// commits make the revision it opens go away. Throws Error.
Xapian::Database open_local_index(const std::string &path);

// Throws Error unless `db` holds an index of this kvxhost's format; `name`
// says where it is.
void check_index(const Xapian::Database &db, const std::string &name);

}  // namespace kvxhost::store

#endif
