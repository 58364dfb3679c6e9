// The previous index as a refresh of the mailbox index consults it: read once
// into memory, then searched by key forward from a resume position.
//
// `find` answers exactly what find_mail_index_record would answer on a stream
// standing at the resume position (the first complete record with the key at
// or after it), and moves the resume position just after a found record the
// way the builder repositions its stream; a miss costs no file access and
// leaves the resume position alone. One object serves one build.
#ifndef KVX_MAILINDEX_PREV_INDEX_H
#define KVX_MAILINDEX_PREV_INDEX_H

#include <cstdint>
#include <string_view>
#include <vector>

#include "frame/file.h"
#include "mailindex/rmail.h"

namespace kvx {

class PreviousIndex {
public:
    PreviousIndex() = default;

    // Reads the whole stream from its current position (the start of the
    // file) and indexes its records. The records are those a forward search
    // can deliver: complete, in the file's chain from the start, up to the
    // first header cut short, negative length or string cut short (or a read
    // error). False only when the memory is refused.
    bool load(File *stream);

    // 0 and the record (strings copied) when a record with this key stands at
    // or after the resume position; the resume position then stands after it.
    // 1 when there is none.
    int find(const char *key, MailIndexRecord *record);

    size_t record_count() const { return records_.size(); }

private:
    struct Entry {
        std::string_view key;
        uint32_t record;  // index into records_
    };
    struct Record {
        size_t offset;  // of the header in data_
    };

    std::vector<char> data_;
    std::vector<Record> records_;
    std::vector<Entry> by_key_;  // sorted by key, then by record
    uint32_t resume_ = 0;        // first record a search may deliver
};

}  // namespace kvx

#endif
