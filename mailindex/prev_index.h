// The previous index as a refresh of the mailbox index consults it: walked
// to make a table of its records, then searched by key forward from a
// resume position.
//
// The table is a KeyTable (mailindex/key_table.h): 16 bytes per record (a
// 64-bit hash of its key and its offset in the file), sorted by hash and
// offset; a record itself is read and its key compared only when its hash
// is the sought key's. `find`
// answers exactly what find_mail_index_record would answer on a stream
// standing at the resume position (the first complete record with the key
// at or after it, whatever other keys share its hash), and moves the resume
// position just after a found record the way the builder repositions its
// stream; a miss leaves the resume position alone. One object serves one
// build.
#ifndef KVX_MAILINDEX_PREV_INDEX_H
#define KVX_MAILINDEX_PREV_INDEX_H

#include <cstdint>
#include <memory>
#include <vector>

#include "frame/file.h"
#include "mailindex/key_table.h"
#include "mailindex/rmail.h"

namespace kvx {

class PreviousIndex {
public:
    PreviousIndex() = default;

    // Takes the stream, standing at the start of the file, and walks it
    // twice: to count the records, then to fill the table at that size. The
    // records are those a forward search can deliver: complete, in the
    // file's chain from the start, up to the first header cut short,
    // negative length or string cut short (or a read error). The stream
    // stays with the object for reading the records a search compares:
    // besides the table, the object holds one window of the file (kWindow
    // bytes). False only when the memory is refused.
    bool load(std::unique_ptr<File> stream);
    // The same for a stream the caller keeps and may close at once: the
    // file's bytes are read into memory and the records read from there.
    bool load(File *stream);

    // 0 and the record (strings copied) when a record with this key stands at
    // or after the resume position; the resume position then stands after it.
    // 1 when there is none, or when the record cannot be read again.
    int find(const char *key, MailIndexRecord *record);

    size_t record_count() const { return table_.size(); }
    // Bytes the object holds for its table and window.
    size_t memory_bytes() const;

    static constexpr size_t kWindow = 64 * 1024;

    // For tests: replaces the hash of keys (null restores it), so that
    // distinct keys can be made to share one; returns the one before.
    using KeyHash = KeyTable::KeyHash;
    static KeyHash set_key_hash(KeyHash hash) { return KeyTable::set_key_hash(hash); }

private:
    // Copies n bytes from the file at `offset`; false when they cannot be had.
    bool read_at(uint64_t offset, size_t n, char *out);

    KeyTable table_;
    std::unique_ptr<File> stream_;   // when the records are read from the file
    std::vector<char> window_;       // bytes of the file from window_start_
    uint64_t window_start_ = 0;
    size_t window_length_ = 0;
    std::vector<char> bytes_;        // the whole file, for load(File *)
    bool in_memory_ = false;
    uint64_t resume_ = 0;  // offset of the first record a search may deliver
};

}  // namespace kvx

#endif
