// Checking the page's parameters and writing them into links.
#include "host/web/params.h"

#include <cstdlib>
#include <set>

#include "host/web/html.h"

namespace kvxhost::web {

namespace {

// Names that may repeat (each value narrows to one more choice, OR'd).
const std::set<std::string> kRepeatable = {"in", "kind", "lang"};
// These are the names that parse_search_params reads and SearchParams::query_string writes. A
// parameter added to either must be added here too, or check_names refuses the page's own links.
const std::set<std::string> kSearchNames = {"q", "in", "kind", "lang", "since", "until",
                                            "sort", "offset", "limit"};
// None of these is in kRepeatable, so a document request may carry each name once at most.
const std::set<std::string> kDocNames = {"id", "server", "q"};

// The names come out in the set's sorted order, so kDocNames gives "id, q, server".
std::string names_of(const std::set<std::string> &names) {
    std::string s;
    for (const auto &n : names) s += (s.empty() ? "" : ", ") + n;
    return s;
}

// Unknown names and names given twice that may not repeat.
bool check_names(const RawParams &raw, const std::set<std::string> &known, std::string *error) {
    // upper_bound jumps past all entries of the current name, so a name given five times is still
    // checked just once.
    for (auto it = raw.begin(); it != raw.end(); it = raw.upper_bound(it->first)) {
        const std::string &name = it->first;
        if (!known.count(name)) {
            *error = "unknown parameter '" + name + "' (known: " + names_of(known) + ")";
            return false;
        }
        // Two "in" entries pass, two "q" entries are refused. This is what lets single() return
        // the first match without hiding a second value.
        if (raw.count(name) > 1 && !kRepeatable.count(name)) {
            *error = "the parameter '" + name + "' is given more than once";
            return false;
        }
    }
    return true;
}

// Null means the name was not given; a name given without a value yields a pointer to an empty
// string, which callers test separately. The pointer refers into raw and is good only while raw
// lives unchanged.
const std::string *single(const RawParams &raw, const std::string &name) {
    auto it = raw.find(name);
    return it == raw.end() ? nullptr : &it->second;
}

// Takes plain decimal digits only, so signs and spaces are refused, while "007" gives 7. *out is
// written only on success.
bool number(const std::string &s, size_t max, size_t *out) {
    // Nine digits reach at most 999999999, which fits even a 32-bit unsigned long, so strtoul
    // cannot overflow below.
    if (s.empty() || s.size() > 9 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    unsigned long v = std::strtoul(s.c_str(), nullptr, 10);
    if (v > max) return false;
    *out = v;
    return true;
}

// Does no bounds check of its own: the caller must make sure that s holds at least from + n
// characters.
bool digits(const std::string &s, size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// YYYY-MM-DD or YYYY-MM-DDTHH:MM:SS.
bool iso_date(const std::string &s) {
    // Testing the length first keeps every fixed position read below inside the string. It also
    // leaves no room for fractions of a second or a zone suffix.
    if (s.size() != 10 && s.size() != 19) return false;
    if (!digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' || !digits(s, 8, 2))
        return false;
    int month = std::atoi(s.substr(5, 2).c_str()), day = std::atoi(s.substr(8, 2).c_str());
    if (month < 1 || month > 12 || day < 1 || day > 31) return false;
    if (s.size() == 10) return true;
    // The last time of day taken is 23:59:59; an hour of 24 or a second of 60 is refused. The
    // digits are checked before atoi sees them.
    return s[10] == 'T' && digits(s, 11, 2) && s[13] == ':' && digits(s, 14, 2) &&
           s[16] == ':' && digits(s, 17, 2) && std::atoi(s.substr(11, 2).c_str()) < 24 &&
           std::atoi(s.substr(14, 2).c_str()) < 60 && std::atoi(s.substr(17, 2).c_str()) < 60;
}

// Every value of a parameter that may repeat, read by `parse`; empty values
// are passed by. False with `wrong` in *error at the first it does not take.
template <class T>
bool repeated(const RawParams &raw, const char *name, bool (*parse)(const std::string &, T *),
              std::vector<T> *out, const char *wrong, std::string *error) {
    // Values are appended in the order the request gave them, and equal values are kept. On a
    // refusal, those read before the bad one stay in *out.
    for (auto [it, end] = raw.equal_range(name); it != end; ++it) {
        if (it->second.empty()) continue;
        // Has no set value until parse succeeds, so it may be stored only after that test.
        T value;
        if (!parse(it->second, &value)) {
            *error = wrong;
            return false;
        }
        out->push_back(value);
    }
    return true;
}

}  // namespace

// Compares with store::language_name, the same function query_string uses to write links, so the
// two spellings cannot drift apart. The match is exact, including case, and *out is left alone
// when nothing fits.
bool parse_language(const std::string &s, store::Language *out) {
    for (store::Language l :
         {store::Language::english, store::Language::german, store::Language::unknown})
        if (s == store::language_name(l)) {
            *out = l;
            return true;
        }
    return false;
}

// Works like parse_language: the accepted words are whatever store::kind_name gives for these two
// kinds.
bool parse_kind(const std::string &s, store::Kind *out) {
    for (store::Kind k : {store::Kind::mail, store::Kind::file})
        if (s == store::kind_name(k)) {
            *out = k;
            return true;
        }
    return false;
}

// Starts from the defaults, so a parameter that is absent or empty keeps its default. The first
// problem ends the reading with *error set; *out may then be half filled and should not be used.
bool parse_search_params(const RawParams &raw, SearchParams *out, std::string *error) {
    *out = SearchParams();
    if (!check_names(raw, kSearchNames, error)) return false;
    if (const std::string *q = single(raw, "q")) {
        // The limit counts bytes, not characters: 2048 pass, 2049 do not, and an umlaut in UTF-8
        // takes two.
        if (q->size() > kMaxQueryBytes) {
            *error = "the search words are " + std::to_string(q->size()) +
                     " bytes long; at most " + std::to_string(kMaxQueryBytes) + " are taken";
            return false;
        }
        out->q = *q;
    }
    for (auto [it, end] = raw.equal_range("in"); it != end; ++it) {
        // A form sends a field left blank as an empty value, so that counts as not given.
        if (it->second.empty()) continue;
        if (it->second.size() > kMaxIdentifierBytes) {
            *error = "a group identifier (in) is longer than " +
                     std::to_string(kMaxIdentifierBytes) + " bytes";
            return false;
        }
        out->in.push_back(it->second);
    }
    // The || stops at the first failure, so a message about kind is not overwritten by one about
    // lang.
    if (!repeated(raw, "kind", parse_kind, &out->kinds, "kind must be mail or file", error) ||
        !repeated(raw, "lang", parse_language, &out->languages,
                  "lang must be english, german or unknown", error))
        return false;
    // Both dates follow the same rule and are stored as the text that was given, not converted.
    for (const char *name : {"since", "until"}) {
        const std::string *v = single(raw, name);
        if (!v || v->empty()) continue;
        if (!iso_date(*v)) {
            *error = std::string(name) + " must be a date (YYYY-MM-DD) or a date and time " +
                     "(YYYY-MM-DDTHH:MM:SS)";
            return false;
        }
        (std::string(name) == "since" ? out->since : out->until) = *v;
    }
    if (const std::string *s = single(raw, "sort"); s && !s->empty()) {
        if (*s == "relevance")
            out->sort = store::Sort::relevance;
        else if (*s == "date")
            out->sort = store::Sort::date;
        else {
            *error = "sort must be relevance or date";
            return false;
        }
    }
    // number() stores the offset itself as part of the condition. 100000 is still taken, 100001 is
    // refused, and an absent or empty value leaves 0.
    if (const std::string *s = single(raw, "offset"); s && !s->empty() &&
                                                      !number(*s, kMaxOffset, &out->offset)) {
        *error = "offset must be a number from 0 to " + std::to_string(kMaxOffset);
        return false;
    }
    if (const std::string *s = single(raw, "limit"); s && !s->empty()) {
        // number() checks only the upper bound, so a limit of 0 has to be refused separately,
        // after it has been stored.
        if (!number(*s, kMaxLimit, &out->limit) || out->limit == 0) {
            *error = "limit must be a number from 1 to " + std::to_string(kMaxLimit);
            return false;
        }
    }
    return true;
}

// Unlike a search, a document request has one required parameter: a missing and an empty id are
// refused alike.
bool parse_doc_params(const RawParams &raw, DocParams *out, std::string *error) {
    *out = DocParams();
    if (!check_names(raw, kDocNames, error)) return false;
    const std::string *id = single(raw, "id");
    if (!id || id->empty()) {
        *error = "give the document's identifier: id=...";
        return false;
    }
    if (id->size() > kMaxIdentifierBytes) {
        *error = "the identifier is longer than " + std::to_string(kMaxIdentifierBytes) + " bytes";
        return false;
    }
    out->id = *id;
    // An empty server is accepted and stored as it is, since "" stands for any server.
    if (const std::string *server = single(raw, "server")) {
        if (server->size() > kMaxIdentifierBytes) {
            *error = "the server name is longer than " + std::to_string(kMaxIdentifierBytes) +
                     " bytes";
            return false;
        }
        out->server = *server;
    }
    if (const std::string *q = single(raw, "q")) {
        if (q->size() > kMaxQueryBytes) {
            *error = "the search words are longer than " + std::to_string(kMaxQueryBytes) +
                     " bytes";
            return false;
        }
        out->q = *q;
    }
    return true;
}

// A new search field has to be copied here as well as read in parse_search_params and written in
// query_string, or it is silently lost on the way to the store.
store::Query SearchParams::query() const {
    store::Query query;
    query.text = q;
    query.within = in;
    query.kinds = kinds;
    query.languages = languages;
    query.since = since;
    query.until = until;
    query.sort = sort;
    query.offset = offset;
    query.limit = limit;
    return query;
}

// The inverse of parse_search_params: reading the result back gives the same search. The words
// "tax" limited to mail, from offset 10, become "q=tax&kind=mail&offset=10".
std::string SearchParams::query_string() const {
    std::string s;
    auto add = [&](const char *name, const std::string &value) {
        // The separator goes before every pair except the first, which is recognised by s still
        // being empty.
        s += (s.empty() ? "" : "&") + std::string(name) + "=" + url_param(value);
    };
    if (!q.empty()) add("q", q);
    for (const auto &g : in) add("in", g);
    for (store::Kind k : kinds) add("kind", store::kind_name(k));
    for (store::Language l : languages) add("lang", store::language_name(l));
    if (!since.empty()) add("since", since);
    if (!until.empty()) add("until", until);
    // Relevance is what parsing assumes without a sort, so only the date order needs writing.
    if (sort == store::Sort::date) add("sort", "date");
    if (offset) add("offset", std::to_string(offset));
    // Must compare with the same default that SearchParams starts from; otherwise a link without a
    // limit would be read back as a different page size.
    if (limit != kDefaultLimit) add("limit", std::to_string(limit));
    return s;
}

}  // namespace kvxhost::web
