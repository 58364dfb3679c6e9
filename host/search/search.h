// The search client's one chain, shared by `kvxhost search` and the search
// page: the query on the index (host/store/: the best hits, a snippet each,
// and on request the facets of all matches), then the client module's name,
// location and date of the hits shown, in one LIB_GET_DOC_ATTR_VALUES
// request continued until every hit is answered.
//
// Concurrency: run() may be called from several threads at once, each with
// its own Reader; the module's calls are made within one turn at the shared
// module. A caller that gives a wait bound gets the hits without module
// attributes (the index's stored values stand in) when no turn comes in time.
#ifndef KVX_HOST_SEARCH_SEARCH_H
#define KVX_HOST_SEARCH_SEARCH_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "host/attrs_request.h"
#include "host/shared_module.h"
#include "host/store/store.h"
#include "host/walk.h"

namespace kvxhost::search {

// A hit with what the client module said of it.
struct Hit {
    store::Hit db;
    AttrStatus status = AttrStatus::unasked;
    std::string name;
    std::string location;
    std::string date;  // ISO local time
};

// The groups holding matches, each with the matches at or below it: every
// group a match was listed in and every group above that. `depth` is the
// number of backslashes after the drive's.
struct GroupCount {
    std::string group;
    uint64_t count = 0;
    int depth = 0;
};

struct Facets {
    bool exact = true;                // false: counted over a sample, scaled
    std::vector<GroupCount> groups;   // in identifier order
    std::vector<std::pair<store::Kind, uint64_t>> kinds;
    std::vector<std::pair<store::Language, uint64_t>> languages;
    std::vector<std::pair<std::string, uint64_t>> years;  // newest first
};

struct Request {
    store::Query query;
    uint32_t capacity = 65536;  // output buffer of each attribute call
    bool facets = false;
    // The longest wait for the module's turn; nullopt: as long as it takes.
    std::optional<std::chrono::milliseconds> module_wait;
};

struct Response {
    uint64_t estimated = 0;
    std::vector<store::Missing> missing;  // indexes left out of this search
    size_t servers = 1;                   // the file servers the indexes belong to
    bool plain_words = false;  // the query's syntax was not understood: plain words
    std::vector<Hit> hits;
    Facets facets;  // counted when asked for
    // The attribute request: failed (attributes_error holds the call's code
    // and text), or never made since the module stayed busy (module_busy).
    bool attributes_failed = false;
    CallError attributes_error;
    bool module_busy = false;
};

// Runs the request. Throws store::Error (bad_query for a query that cannot
// be run, others for an index that cannot be read).
Response run(store::Reader &index, SharedModule &module, const Request &request);

// Asks the module (the caller holds its turn) for the attributes of every
// hit whose identifier it can take, in as few requests as the 16-bit input
// length allows; false with *err when a request failed.
bool ask_hit_attributes(Module &m, std::vector<Hit> &hits, uint32_t capacity, CallError *err);

// A hit as `kvxhost search --json` and /api/search show it: type "hit",
// rank, id, title, name, location, date, from and to (messages), charset,
// group, kind, language, snippet, score, status, gone.
std::string hit_json(size_t rank, const Hit &h);

// What a hit is called: a message by the subject the index holds decoded
// (the module names it by its raw subject), a file by the module's name.
std::string shown_name(const Hit &h);

// A message's To and Cc, as one list.
std::string recipients(const store::Hit &h);

// "found", "not found", "error", "unknown" (no answer).
const char *status_text(AttrStatus s);

// Gone: the module answered that the document does not exist or cannot be
// looked up.
inline bool is_gone(const Hit &h) {
    return h.status == AttrStatus::not_found || h.status == AttrStatus::error;
}

// The snippet with its matched words in [brackets], on one line.
std::string snippet_line(const std::vector<store::SnippetPart> &parts);

}  // namespace kvxhost::search

#endif
