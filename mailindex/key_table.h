// A table of a mailbox index file's records by key that holds none of the
// file: 16 bytes per record, a 64-bit hash of its key and its offset in the
// file, sorted by hash and offset. A search reads a record back, through the
// caller, only when its hash is the sought key's, and compares its key, so
// keys that share a hash are told apart exactly.
//
// The records in the table are those a forward search from the table's
// start can deliver: complete, in the file's chain, up to the first header
// cut short, negative length or string cut short (or a read error). So
// `find` from an offset answers what find_mail_index_record would answer on
// a stream standing there. One table serves one caller at a time.
#ifndef KVX_MAILINDEX_KEY_TABLE_H
#define KVX_MAILINDEX_KEY_TABLE_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "frame/file.h"
#include "mailindex/rmail.h"

namespace kvx {

class KeyTable {
public:
    static constexpr size_t kBytesPerRecord = 16;

    enum class Build { done, too_many, no_memory };
    // Walks the stream, standing at the first record, twice: to count the
    // records, then to fill the table at that size, rewinding it by a seek
    // in between (a stream that cannot be rewound leaves the table empty).
    // Offsets are the file's. With more than `max_records` records, or
    // when the memory is refused, the table stays empty.
    Build build(File *stream, size_t max_records = SIZE_MAX);
    // The same over the file's bytes in memory, offsets counted from `data`.
    Build build(const char *data, size_t size, size_t max_records = SIZE_MAX);

    // Copies n bytes of the file at `offset` into `out`; false when they
    // cannot be had.
    using ReadAt = std::function<bool(uint64_t offset, size_t n, char *out)>;
    // kIndexOk with the record (strings copied) of the first record holding
    // `key` at or after offset `from`, and *end set just after it;
    // kIndexFailed when there is none, or a candidate cannot be read back.
    int find(const char *key, uint64_t from, const ReadAt &read_at, MailIndexRecord *record,
             uint64_t *end) const;

    size_t size() const { return entries_.size(); }
    size_t memory_bytes() const { return entries_.capacity() * sizeof(Entry); }

    // For tests: replaces the hash of keys (null restores it), so that
    // distinct keys can be made to share one; returns the one before.
    using KeyHash = uint64_t (*)(const char *key, size_t length);
    static KeyHash set_key_hash(KeyHash hash);

private:
    struct Entry {
        uint64_t hash;
        uint64_t offset;  // of the record's header in the file
    };
    static_assert(sizeof(Entry) == kBytesPerRecord);
    template <typename Source>
    Build fill(Source &source, uint64_t start, size_t max_records,
               const std::function<bool()> &rewind);

    std::vector<Entry> entries_;  // sorted by hash, then offset
};

}  // namespace kvx

#endif
