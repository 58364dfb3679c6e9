// Directory search in the manner the modules expect: a pattern that is a
// folder identifier followed by "*" (every entry) or one full identifier (that
// entry alone), streamed one entry per step. Only regular files, and folders
// when the mask admits them, are returned; "." and ".." come first when
// folders are admitted. Results: 0 an entry, 2 file not found (its folder
// exists), 3 folder not found, 5 access denied, 8 no memory, 18 no more
// entries, 206 name too long, 13 any other failure.
#ifndef KVX_FRAME_FIND_H
#define KVX_FRAME_FIND_H

#include <cstdint>
#include <memory>
#include <string>

#include "frame/platform.h"

namespace kvx {

constexpr int kFindOk = 0;
constexpr int kFindFileNotFound = 2;
constexpr int kFindPathNotFound = 3;
constexpr int kFindAccessDenied = 5;
constexpr int kFindNoMemory = 8;
constexpr int kFindOther = 13;
constexpr int kFindNoMore = 18;
constexpr int kFindNameTooLong = 206;

constexpr uint32_t kMaskFiles = 0;      // normal files only
constexpr uint32_t kMaskFolders = 0x10; // folders besides normal files
constexpr uint32_t kAttrFolder = 0x10;

struct FindEntry {
    uint32_t attributes = 0;  // kAttrFolder for a folder
    LocalTime write_time;     // filled only when the search wants times
    std::string name;         // without path
};

class FindSearch;  // an open search; release with find_close

// Maps an errno value to a search result.
int find_result_from_errno(int error, bool for_file);

// Starts a search. On 0 `*search` holds the open search (even for a single
// entry pattern) and `*entry` its first entry. On any other result no search
// is open. `want_times` fills write_time (costs a status query per entry).
int find_first(const char *pattern, uint32_t mask, bool want_times,
               FindSearch **search, FindEntry *entry);
int find_next(FindSearch *search, FindEntry *entry);
// Ends the search and releases it; 0 or a search result.
int find_close(FindSearch *search);

// RAII owner for an open search whose close result is not needed.
struct FindCloser {
    void operator()(FindSearch *s) const { if (s) find_close(s); }
};
using FindSearchPtr = std::unique_ptr<FindSearch, FindCloser>;

}  // namespace kvx

#endif
