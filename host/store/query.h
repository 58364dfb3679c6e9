// The query language: the text a person types and the filters beside it,
// made the engine's query; and the marking of the matched words in a
// document's text. kvxhost search, the search page and a search over
// several indexes all start from engine_query, so a query means the same
// wherever it is typed.
//
// The text is read by the engine's query parser: words (a document must hold
// them all), "a phrase", OR, AND, NOT word and -word, word* (the words that
// begin so, the most frequent 1,000 per field), (brackets), and the fields
// title: (or subject:), from:, to: (To and Cc), cc:, attachment: and text:
// before a word or a phrase. Words are case folded. A word also finds its
// inflections: the English and German stems of the query word are looked up
// among the stems of the documents of each language (host/store/schema.h),
// a match of the word as written weighing more than a match of its stem.
// Words in a phrase and patterns are taken as written.
//
// A text the parser refuses ("AND (", a lone NOT) is read again as plain
// words, so no text ever fails for its syntax; a text without any word
// ("-", "\"") searches nothing in particular: every document the filters let
// through. Only a text too long for a query (kMaxQueryBytes, kMaxQueryWords,
// kMaxQueryPatterns) and a filter date that is none are refused, with an
// error the user can act on.
//
// Concurrency: every function may run in several threads at once; a
// Highlighter is used from one thread at a time.
#ifndef KVX_HOST_STORE_QUERY_H
#define KVX_HOST_STORE_QUERY_H

#include <xapian.h>

#include <array>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/store/store.h"

namespace kvxhost::store {

inline constexpr size_t kMaxQueryBytes = 4096;
inline constexpr size_t kMaxQueryWords = 100;
inline constexpr size_t kMaxQueryPatterns = 16;  // word* in one query

// A query as the engine runs it.
struct EngineQuery {
    // For Xapian::Enquire::set_query: the words and the filters (within,
    // kinds, languages, since, until of the Query). Sorting, offset and
    // limit are the Enquire's. Matches nothing when `error` is set.
    Xapian::Query match;
    // Why the query cannot run ("" when it can): the text is too long, or
    // a date of the filters is none. Words for the user, never the engine's.
    std::string error;
    // The text's syntax was not understood and its words were searched for
    // as plain words (a note for the user, not an error).
    bool plain_words = false;

    // What a Highlighter marks: the words, phrases and patterns that a
    // match may hold (not the negated ones), without field prefixes, and the
    // stems of those words by language.
    Xapian::Query marked;
    std::array<std::set<std::string>, 3> stems;  // by static_cast<size_t>(Language)
};

// The engine's query for the user's text and filters. Throws nothing but
// std::bad_alloc, whatever the bytes of q.text, q.within, q.since and
// q.until (invalid UTF-8 and control bytes included).
EngineQuery engine_query(const Query &q);

// Marks the words of a text that the query matches, stemmed matches in the
// text's language included, and picks the passage that holds most of them.
class Highlighter {
public:
    explicit Highlighter(const EngineQuery &q);
    ~Highlighter();
    Highlighter(const Highlighter &) = delete;
    Highlighter &operator=(const Highlighter &) = delete;

    // About `length` bytes of `text` (UTF-8) around its best matches, with
    // "..." where text was left out, as runs of matched and other text;
    // `length` 0 takes the whole text. With `only_if_matched` and no match
    // the result is empty; otherwise the text's beginning stands for it.
    std::vector<SnippetPart> mark(const std::string &text, Language language, size_t length,
                                  bool only_if_matched) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvxhost::store

#endif
