// The parameters of the search page and its API: read from a request's
// query string and checked (known names only, each once unless it may
// repeat, values within their limits), and written back into links, so that
// a search with its filters, order and page is an address one can bookmark.
// Pure functions; safe from any thread.
#ifndef KVX_HOST_WEB_PARAMS_H
#define KVX_HOST_WEB_PARAMS_H

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "host/store/store.h"

namespace kvxhost::web {

constexpr size_t kMaxQueryBytes = 2048;      // of the search words
constexpr size_t kMaxIdentifierBytes = 4096; // of a group or document identifier
constexpr size_t kMaxOffset = 100000;
constexpr size_t kMaxLimit = 100;
constexpr size_t kDefaultLimit = 10;

// The request's parameters as the server library decoded them.
using RawParams = std::multimap<std::string, std::string>;

// What a search asks for, as the page's links carry it.
struct SearchParams {
    std::string q;
    std::vector<std::string> in;  // groups
    std::vector<store::Kind> kinds;
    std::vector<store::Language> languages;
    std::string since, until;  // ISO dates or date-times
    store::Sort sort = store::Sort::relevance;
    size_t offset = 0;
    size_t limit = kDefaultLimit;

    bool filtered() const {
        return !in.empty() || !kinds.empty() || !languages.empty() || !since.empty() ||
               !until.empty();
    }
    store::Query query() const;
    // "q=...&in=..." with the parameters that differ from the defaults, in
    // one order, every value percent-encoded.
    std::string query_string() const;
};

// Reads the search parameters; false with the reason in *error.
bool parse_search_params(const RawParams &raw, SearchParams *out, std::string *error);

struct DocParams {
    std::string id;
    std::string server;  // the file server whose document it is; "" any (this machine's first)
    std::string q;       // the search that led here: its words are marked
};

bool parse_doc_params(const RawParams &raw, DocParams *out, std::string *error);

// "english" -> Language::english, "mail" -> Kind::mail; false for others.
bool parse_language(const std::string &s, store::Language *out);
bool parse_kind(const std::string &s, store::Kind *out);

}  // namespace kvxhost::web

#endif
