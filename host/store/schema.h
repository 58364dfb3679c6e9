// How a document lies in the Xapian index: its terms, their prefixes, its
// values. The writer's side (document_entry, and add_text_terms, the one
// place where a document's text becomes terms) and the query's side
// (host/store/query.h) both take their names from here, so the two cannot
// drift apart.
//
//   Q<id>               the unique identifier term
//   G<group>            the group it was listed in
//   P<group>            that group and every group above it (--in)
//   K<kind>, L<language>  boolean terms: file|mail, english|german|unknown
//   Rfailed             a document that could not be read (no words)
//   V<version>          the version of the text extraction that read it
//   S A XTO XCC XA XT   each word of title, from, to, cc, attachment and
//                       text as written (case folded), with its positions
//   ZE<field><stem>     the English stem of each word of a field (ZES,
//                       ZEA, ZEXTO, ZEXCC, ZEXA, ZEXT), without positions;
//                       in the text (the bulk of the index) only where the
//                       stem is not the word itself, since most words of a
//                       text are their own stem: the query finds those
//                       under the word (XT<stem>) in a document stemmed in
//                       English
//   ZEH<stem>           ... of a word of any field but the text (the
//                       heading: title, from, to, cc, attachment), so that
//                       a word of any field looks up two stems per
//                       language, not six
//   ZD<field><stem>, ZDH<stem>  the same with the German stem
//   Tenglish, Tgerman   a document stemmed in English, in German
//
// A document is stemmed in its own language, one of unknown language in
// both, so that an English document's "gift" is never the German stem
// "gift" of "Gifte". Within a document a word's wdf grows by its field's
// weight for each occurrence: a title word counts more than a name, a name
// more than a word of the body, for the exact and the stemmed terms alike.
//
// Every function here is safe to call from several threads at once.
#ifndef KVX_HOST_STORE_SCHEMA_H
#define KVX_HOST_STORE_SCHEMA_H

#include <xapian.h>

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/store.h"

namespace kvxhost::store {

inline constexpr Xapian::valueno kSlotDate = 0;     // the document's date, YYYYMMDDHHMMSS
inline constexpr Xapian::valueno kSlotCrawled = 1;  // when it was crawled, the same way
inline constexpr Xapian::valueno kSlotState = 2;    // the crawl state (a record)
// What the facets of a search count: the group, the kind, the language and
// the year of the date (YYYY).
inline constexpr Xapian::valueno kSlotGroup = 3;
inline constexpr Xapian::valueno kSlotKind = 4;
inline constexpr Xapian::valueno kSlotLanguage = 5;
inline constexpr Xapian::valueno kSlotYear = 6;

// The version of the terms a document is indexed under. A document whose
// crawl state names an older one (or none) is read again by the next crawl.
inline constexpr int kTermsVersion = 2;

struct FieldTerms {
    Field field;
    const char *prefix;
    Xapian::termcount weight;  // wdf added per occurrence
    bool heading;  // its stems are also under the heading's, and always there
};
inline constexpr char kTextPrefix[] = "XT";
inline constexpr std::array<FieldTerms, kFieldCount> kFieldTerms = {{
    {Field::title, "S", 3, true},
    {Field::from, "A", 2, true},
    {Field::to, "XTO", 2, true},
    {Field::cc, "XCC", 2, true},
    {Field::attachment, "XA", 2, true},
    {Field::text, kTextPrefix, 1, false},
}};
// The stems of the heading fields together: ZEH<stem>, ZDH<stem>.
inline constexpr char kHeadingStems[] = "H";

// The languages with a stemmer, and the prefix of their stemmed terms.
inline constexpr std::array<Language, 2> kStemLanguages = {Language::english, Language::german};
const char *stem_prefix(Language l);  // "ZE", "ZD"; "" for unknown

// The languages a document of language `l` is stemmed in.
std::vector<Language> stemmed_in(Language l);

// The field a word term belongs to (nullptr when it belongs to none).
const FieldTerms *field_of(std::string_view term);

// The stem of a case-folded word in `l`; "" when the word is not stemmed
// (it does not begin with a letter). Uses a stemmer of the calling thread.
std::string stem_of(const std::string &word, Language l);

// The boolean term of the documents stemmed in `l`: "Tenglish".
std::string stemmed_in_term(Language l);

// The term of a field's stem in `l`: "ZE" + "S" + stem; with kHeadingStems
// for the field prefix the heading's.
std::string stem_term(Language l, std::string_view field_prefix, const std::string &stem);

// The 64-bit FNV-1a hash: of a long term's value, and of an identifier for
// the shard it lives in. Stored indexes depend on it: never change it.
uint64_t fnv1a(std::string_view s);

// prefix + value, or for a value too long for a term prefix + its first
// bytes + '#' + a hash of all of it: longer than any plain term, so the two
// never meet. is_bounded_hash tells such a term by its length.
std::string bounded_term(const char *prefix, std::string_view value);
bool is_bounded_hash(const std::string &term, size_t prefix_length);

// Boolean terms.
std::string id_term(std::string_view id);
std::string group_term(std::string_view group);
std::string within_term(std::string_view group);
std::string kind_term(Kind k);
std::string language_term(Language l);
// The version of the text extraction that read the document: "V2".
std::string extraction_term(int version);
inline constexpr char kFailedTerm[] = "Rfailed";

// "YYYY-MM-DDTHH:MM:SS" -> "YYYYMMDDHHMMSS"; "" when not of that form.
std::string compact_time(std::string_view iso);

// The words of the document's fields (nothing for a failed document),
// each under its field's prefix with its positions, and with `stemming`
// their stems in the document's language(s). The one place where text
// becomes terms; the writer calls it through document_entry.
void add_text_terms(Xapian::Document *entry, const Document &d, bool stemming);

// The whole index entry of a document as Writer::put stores it under
// id_term(d.id): terms, values and stored data. Touches no database, so a
// worker process can make it and hand it over serialised.
Xapian::Document document_entry(const Document &d, bool stemming = true);

}  // namespace kvxhost::store

#endif
