// A per-process cache of the mailbox indexes that lookups searched last, so
// that looking up every message of a mailbox, in any order, reads its index
// once instead of once per message.
//
// An entry holds one index file's bytes and a hash table of the first record
// of each key, the records being those a forward search from the start of the
// file can deliver (up to the first header cut short, negative length or
// string cut short). An index too big to be held so is held as its key table
// alone (mailindex/key_table.h: 16 bytes per record, a key hash and the
// record's offset), and a lookup in it opens the file and reads only the
// records whose hash is the key's. An entry answers only while the file under
// its path is the very file it read: same device, inode, size, and
// modification and status-change times to the nanosecond, checked at every
// lookup on the status of the path or of the caller's open descriptor. The
// builder replaces an index by renaming a new file over it, so a rebuilt
// index is always a new inode; a file made unreadable has a new status-change
// time, so it is opened again, as a lookup without the cache would. The cache
// keeps at most kLookupCacheEntries indexes of together at most the budget's
// bytes (file bytes plus table, or the key table); an index whose key table
// alone exceeds the budget (more than 4 million records at the default), a
// failed allocation or a failed read leaves the lookup to the plain search.
// Process-wide and unguarded, like the rest of the modules' state: one call
// at a time.
#ifndef KVX_MAILINDEX_LOOKUP_CACHE_H
#define KVX_MAILINDEX_LOOKUP_CACHE_H

#include <cstddef>
#include <string>

#include "frame/file.h"
#include "frame/platform.h"
#include "mailindex/rmail.h"

namespace kvx {

constexpr size_t kLookupCacheEntries = 4;
constexpr size_t kLookupCacheBudget = 64u * 1024 * 1024;

// The cache could not answer; the caller searches the file itself.
constexpr int kLookupNotCached = -1;

// Looks `key` up in the index at `path` (a file-system path), open for
// reading as `stream` at its start. kIndexOk with the record filled,
// kIndexFailed when a forward search from the start would not find the key,
// or kLookupNotCached, with the stream at an unknown position.
int cached_lookup(const std::string &path, File *stream, const char *key,
                  MailIndexRecord *record);
// The same answer without an open file, from the status of `path` just
// queried: kLookupNotCached unless an entry read that very file.
int cached_lookup_by_status(const std::string &path, const FileInfo &info, const char *key,
                            MailIndexRecord *record);

// For tests: drops every entry; the bytes the entries hold; replaces the
// budget (0 restores the default) and returns the one before.
void clear_lookup_cache();
size_t lookup_cache_bytes();
size_t lookup_cache_entries();
size_t set_lookup_cache_budget(size_t bytes);

}  // namespace kvx

#endif
