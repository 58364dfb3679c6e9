// The query language (host/store/query.h). The engine's parser reads the
// text twice: once under the field prefixes, for the match, and once without
// them, for the marking of snippets. The first reading's word terms are then
// widened to their stems: the parser hands each word as one term per field
// (an OR of them for a word of several fields), and each becomes
//
//   (word in its fields) x kExactWeight
//      OR  SYNONYM(its English stems in those fields, its German stems in them)
//
// where a stem of the text that is a word of its own is also the word in a
// document stemmed in that language (the index keeps no stem term for it);
// a word of every field looking up the text's stems and the heading's.
// Phrases and patterns stay as the parser made them.
#include "host/store/query.h"

#include <algorithm>
#include <map>
#include <unordered_map>
#include <string_view>
#include <utility>

#include "host/store/schema.h"

namespace kvxhost::store {

namespace {

using XQ = Xapian::Query;

constexpr Xapian::termcount kMaxWildcardTerms = 1000;
// A word as written weighs this much more than its stem, so that of two
// documents otherwise alike the one that holds the word itself ranks first.
constexpr double kExactWeight = 2.0;

constexpr unsigned kParseFlags = Xapian::QueryParser::FLAG_DEFAULT |
                                 Xapian::QueryParser::FLAG_WILDCARD |
                                 Xapian::QueryParser::FLAG_PURE_NOT;

// The field names of the query and the fields they search.
struct QueryField {
    const char *name;
    const char *prefix;
};
constexpr QueryField kQueryFields[] = {
    {"title", "S"}, {"subject", "S"}, {"from", "A"},      {"to", "XTO"},
    {"to", "XCC"},  {"cc", "XCC"},    {"attachment", "XA"}, {"text", "XT"},
};

// Snippet markers: bytes the text marked never holds (they are made blanks
// first): a match's start and end, and where text was left out.
constexpr char kMatchStart = '\x01';
constexpr char kMatchEnd = '\x02';
constexpr char kOmitted = '\x03';
constexpr char kMarkers[] = {kMatchStart, kMatchEnd, kOmitted, '\0'};

// What the snippet's stemmer answers for a word whose stem the query holds,
// and the term ("Z" + it) that the marked query holds for all of them.
const std::string kStemMatch = "\x01stem";

// --- reading the text ------------------------------------------------------

// The readings of a text, from the richest to the one no text can fail.
enum class Reading { syntax, words_only, terms_only };

Xapian::QueryParser make_parser(bool prefixed) {
    Xapian::QueryParser p;
    std::set<std::string> names;
    if (prefixed) {
        for (const auto &f : kFieldTerms) p.add_prefix("", f.prefix);
        for (const auto &qf : kQueryFields) p.add_prefix(qf.name, qf.prefix);
    } else {
        for (const auto &qf : kQueryFields)
            if (names.insert(qf.name).second) p.add_prefix(qf.name, "");
    }
    p.set_default_op(XQ::OP_AND);
    p.set_max_expansion(kMaxWildcardTerms, XQ::WILDCARD_LIMIT_MOST_FREQUENT);
    return p;
}

// The words of `text` as the term generator reads them, each one required
// in any of `prefixes`.
XQ terms_only(const std::string &text, const std::vector<std::string> &prefixes) {
    Xapian::TermGenerator g;
    Xapian::Document d;
    g.set_document(d);
    g.index_text(text);
    std::vector<XQ> all;
    for (auto t = d.termlist_begin(); t != d.termlist_end(); ++t) {
        std::vector<XQ> each;
        for (const auto &p : prefixes) each.emplace_back(p + *t);
        all.emplace_back(XQ::OP_OR, each.begin(), each.end());
    }
    return XQ(XQ::OP_AND, all.begin(), all.end());
}

// The parser reads a text of excluded words alone ("-draft -old") as those
// words required; what the user means is NOT draft NOT old. The words of
// `text` at its top level, a "quoted phrase" as one; when each of them
// begins with '-', the text with each '-' made "NOT ".
std::string excluded_only_as_not(const std::string &text) {
    std::vector<std::pair<size_t, size_t>> words;  // start, length
    bool quoted = false;
    size_t start = std::string::npos;
    for (size_t i = 0; i <= text.size(); ++i) {
        bool blank = i == text.size() || (!quoted && (text[i] == ' ' || text[i] == '\t' ||
                                                      text[i] == '\n' || text[i] == '\r'));
        if (i < text.size() && text[i] == '"') quoted = !quoted;
        if (blank && start != std::string::npos) {
            words.emplace_back(start, i - start);
            start = std::string::npos;
        } else if (!blank && start == std::string::npos) {
            start = i;
        }
    }
    if (words.empty()) return text;
    for (const auto &[at, n] : words)
        if (n < 2 || text[at] != '-') return text;
    std::string out;
    for (const auto &[at, n] : words) out += "NOT " + text.substr(at + 1, n - 1) + " ";
    return out;
}

// Reads `text` as richly as it can be read, starting at *reading, which is
// left at the reading that served.
XQ read_text(const std::string &text, bool prefixed, Reading *reading) {
    Xapian::QueryParser p = make_parser(prefixed);
    if (*reading == Reading::syntax) {
        try {
            return p.parse_query(excluded_only_as_not(text), kParseFlags);
        } catch (const Xapian::Error &) {
            *reading = Reading::words_only;
        }
    }
    if (*reading == Reading::words_only) {
        try {
            return p.parse_query(text, 0);
        } catch (const Xapian::Error &) {
            *reading = Reading::terms_only;
        }
    }
    std::vector<std::string> prefixes;
    if (prefixed)
        for (const auto &f : kFieldTerms) prefixes.emplace_back(f.prefix);
    else
        prefixes.emplace_back();
    return terms_only(text, prefixes);
}

size_t word_count(const std::string &text) {
    Xapian::TermGenerator g;
    Xapian::Document d;
    g.set_document(d);
    g.index_text(text);
    return g.get_termpos();
}

size_t pattern_count(const XQ &q) {
    if (q.get_type() == XQ::OP_WILDCARD) return 1;
    size_t n = 0;
    for (size_t i = 0; i < q.get_num_subqueries(); ++i) n += pattern_count(q.get_subquery(i));
    return n;
}

// --- stems -----------------------------------------------------------------

// A term of a word in a field: its field prefix and its word.
bool split_word_term(const XQ &q, std::string *prefix, std::string *word) {
    if (q.get_type() != XQ::LEAF_TERM) return false;
    auto t = q.get_terms_begin();
    if (t == q.get_terms_end()) return false;
    std::string term = *t;
    const FieldTerms *field = field_of(term);
    if (!field) return false;
    *prefix = field->prefix;
    *word = term.substr(prefix->size());
    if (!word->empty() && (*word)[0] == ':') word->erase(0, 1);
    return true;
}

// One word: its terms as written (in the fields `prefixes`), and its stems.
XQ with_stems(const std::vector<XQ> &as_written, const std::set<std::string> &prefixes,
              const std::string &word) {
    XQ exact = as_written.size() == 1 ? as_written[0]
                                      : XQ(XQ::OP_OR, as_written.begin(), as_written.end());
    // A word of every field: the text's stems and the heading's.
    std::set<std::string> stems_in = prefixes;
    if (prefixes.size() == kFieldTerms.size()) {
        stems_in.clear();
        for (const auto &f : kFieldTerms)
            stems_in.insert(f.heading ? kHeadingStems : f.prefix);
    }
    std::vector<XQ> stems;
    for (Language l : kStemLanguages) {
        std::string s = stem_of(word, l);
        if (s.empty()) continue;
        for (const auto &p : stems_in) stems.emplace_back(stem_term(l, p, s));
        // A word of the text that is its own stem has no stem term: the
        // word itself stands for it, in a document stemmed in this
        // language. Where the stem is the query's word, the word as
        // written finds those documents anyway.
        if (s != word && stems_in.count(kTextPrefix) && stem_of(s, l) == s)
            stems.emplace_back(XQ::OP_FILTER, XQ(kTextPrefix + s), XQ(stemmed_in_term(l)));
    }
    XQ scaled(XQ::OP_SCALE_WEIGHT, exact, kExactWeight);
    if (stems.empty()) return scaled;
    // The stems weigh as one term: cheaper to match than each on its own.
    return XQ(XQ::OP_OR, scaled, XQ(XQ::OP_SYNONYM, stems.begin(), stems.end()));
}

// Every document that was read: what a query without words, or one that
// only negates ("NOT draft"), starts from. A document that failed holds no
// words, and is no hit of any search.
XQ every_document() { return XQ(XQ::OP_AND_NOT, XQ::MatchAll, XQ(kFailedTerm)); }

// The query `q` with each of its subqueries replaced by f(subquery), under
// the same operator.
template <class F>
XQ with_each_subquery(const XQ &q, F &&f) {
    std::vector<XQ> out;
    for (size_t i = 0; i < q.get_num_subqueries(); ++i) out.push_back(f(q.get_subquery(i)));
    return XQ(q.get_type(), out.begin(), out.end());
}

// The prefixed reading made what it runs as: each word widened to its stems
// (with `stemming`), and "every document" the read ones.
XQ widened(const XQ &q, bool stemming) {
    std::string prefix, word;
    switch (q.get_type()) {
    case XQ::LEAF_MATCH_ALL: return every_document();
    case XQ::LEAF_TERM:
        if (!stemming || !split_word_term(q, &prefix, &word)) return q;
        return with_stems({q}, {prefix}, word);
    case XQ::OP_OR: {
        // The terms of one word in several fields, and the other
        // alternatives beside them (the parser flattens "a OR b").
        std::vector<XQ> out;
        std::vector<std::string> order;
        std::map<std::string, std::pair<std::vector<XQ>, std::set<std::string>>> words;
        for (size_t i = 0; i < q.get_num_subqueries(); ++i) {
            XQ sub = q.get_subquery(i);
            if (!stemming || !split_word_term(sub, &prefix, &word)) {
                out.push_back(widened(sub, stemming));
                continue;
            }
            auto [it, added] = words.try_emplace(word);
            if (added) order.push_back(word);
            it->second.first.push_back(sub);
            it->second.second.insert(prefix);
        }
        for (const auto &w : order) out.push_back(with_stems(words[w].first, words[w].second, w));
        return XQ(XQ::OP_OR, out.begin(), out.end());
    }
    case XQ::OP_AND:
    case XQ::OP_AND_NOT:
    case XQ::OP_XOR:
    case XQ::OP_AND_MAYBE:
    case XQ::OP_FILTER:
    case XQ::OP_MAX:
        return with_each_subquery(q, [&](const XQ &sub) { return widened(sub, stemming); });
    default:
        // Phrases and NEAR (positions, which stems have none of), patterns,
        // and what else the parser makes: as it made them.
        return q;
    }
}

// The unprefixed reading without what it negates; the words outside
// phrases and patterns go to *words.
XQ positive(const XQ &q, std::set<std::string> *words) {
    switch (q.get_type()) {
    case XQ::LEAF_TERM:
        for (auto t = q.get_terms_begin(); t != q.get_terms_end(); ++t) words->insert(*t);
        return q;
    case XQ::OP_AND_NOT: return positive(q.get_subquery(0), words);
    case XQ::OP_AND:
    case XQ::OP_OR:
    case XQ::OP_XOR:
    case XQ::OP_AND_MAYBE:
    case XQ::OP_FILTER:
    case XQ::OP_MAX:
        return with_each_subquery(q, [&](const XQ &sub) { return positive(sub, words); });
    default: return q;
    }
}

// --- filters ---------------------------------------------------------------

// A bound of a date filter: an ISO date (the whole day) or date-time (with
// or without seconds, 'T' or a blank between), as YYYYMMDDHHMMSS.
bool date_bound(const std::string &text, bool upper, std::string *out) {
    auto digits = [&](size_t at, size_t n, int lo, int hi) {
        if (at + n > text.size()) return false;
        int v = 0;
        for (size_t i = at; i < at + n; ++i) {
            if (text[i] < '0' || text[i] > '9') return false;
            v = v * 10 + (text[i] - '0');
        }
        if (v < lo || v > hi) return false;
        out->append(text, at, n);
        return true;
    };
    out->clear();
    bool date = text.size() >= 10 && digits(0, 4, 0, 9999) && text[4] == '-' &&
                digits(5, 2, 1, 12) && text[7] == '-' && digits(8, 2, 1, 31);
    if (!date) return false;
    if (text.size() == 10) {
        out->append(upper ? "235959" : "000000");
        return true;
    }
    if (text[10] != 'T' && text[10] != ' ') return false;
    if (!digits(11, 2, 0, 23) || text.size() < 16 || text[13] != ':' || !digits(14, 2, 0, 59))
        return false;
    if (text.size() == 16) {
        out->append(upper ? "59" : "00");
        return true;
    }
    return text.size() == 19 && text[16] == ':' && digits(17, 2, 0, 60);
}

std::string printable(const std::string &s) {
    std::string out;
    for (unsigned char c : s) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
}

XQ any_of(const std::vector<std::string> &terms) {
    return XQ(XQ::OP_OR, terms.begin(), terms.end());
}

// The filters of `q`, each a query; false with *error for a date that is none.
bool filters_of(const Query &q, std::vector<XQ> *filters, std::string *error) {
    if (!q.within.empty()) {
        std::vector<std::string> t;
        for (const auto &g : q.within)
            t.push_back(within_term(g.empty() || g.back() == '\\' ? g : g + "\\"));
        filters->push_back(any_of(t));
    }
    if (!q.kinds.empty()) {
        std::vector<std::string> t;
        for (Kind k : q.kinds) t.push_back(kind_term(k));
        filters->push_back(any_of(t));
    }
    if (!q.languages.empty()) {
        std::vector<std::string> t;
        for (Language l : q.languages) t.push_back(language_term(l));
        filters->push_back(any_of(t));
    }
    std::string lo, hi;
    for (const std::string *text : {&q.since, &q.until}) {
        bool upper = text == &q.until;
        if (text->empty() || date_bound(*text, upper, upper ? &hi : &lo)) continue;
        *error = "'" + printable(*text) +
                 "' is not a date (YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS)";
        return false;
    }
    if (!lo.empty() && !hi.empty())
        filters->emplace_back(XQ::OP_VALUE_RANGE, kSlotDate, lo, hi);
    else if (!lo.empty())
        filters->emplace_back(XQ::OP_VALUE_GE, kSlotDate, lo);
    else if (!hi.empty())
        filters->emplace_back(XQ::OP_VALUE_LE, kSlotDate, hi);
    return true;
}

EngineQuery refused(std::string why) {
    EngineQuery e;
    e.match = XQ::MatchNothing;
    e.error = std::move(why);
    return e;
}

EngineQuery make_engine_query(const Query &q) {
    if (q.text.size() > kMaxQueryBytes)
        return refused("the query is longer than " + std::to_string(kMaxQueryBytes) + " bytes");
    if (word_count(q.text) > kMaxQueryWords)
        return refused("the query holds more than " + std::to_string(kMaxQueryWords) + " words");
    std::vector<XQ> filters;
    std::string error;
    if (!filters_of(q, &filters, &error)) return refused(error);

    EngineQuery e;
    Reading reading = Reading::syntax;
    XQ words = read_text(q.text, true, &reading);
    // The unprefixed reading as the prefixed one was read; it may need a
    // plainer reading still.
    Reading twin_reading = reading;
    XQ twin = read_text(q.text, false, &twin_reading);
    e.plain_words = reading != Reading::syntax;
    if (pattern_count(twin) > kMaxQueryPatterns)
        return refused("the query holds more than " + std::to_string(kMaxQueryPatterns) +
                       " patterns (word*)");

    // No word at all: every document the filters let through.
    words = words.empty() ? every_document() : widened(words, q.stemming);
    for (const auto &f : filters) words = XQ(XQ::OP_FILTER, words, f);
    e.match = words;

    std::set<std::string> positive_words;
    e.marked = positive(twin, &positive_words);
    if (q.stemming) {
        for (const auto &w : positive_words)
            for (Language l : kStemLanguages) {
                std::string s = stem_of(w, l);
                if (!s.empty()) e.stems[static_cast<size_t>(l)].insert(s);
            }
    }
    return e;
}

// --- marking ---------------------------------------------------------------

// The first letter of a case-folded word or stem as both stemmers leave it:
// the German one makes ä, ö, ü a, o, u and ß ss, the English one changes no
// first letter; of any other character its first byte.
unsigned char first_letter(const std::string &w) {
    if (w.size() >= 2 && static_cast<unsigned char>(w[0]) == 0xC3) {
        switch (static_cast<unsigned char>(w[1])) {
        case 0xA4: return 'a';
        case 0xB6: return 'o';
        case 0xBC: return 'u';
        case 0x9F: return 's';
        default: break;
        }
    }
    return w.empty() ? 0 : static_cast<unsigned char>(w[0]);
}

// Whether a word's stem in a language is one of the query's, remembered:
// a text says most of its words many times. Most words of a text begin
// with another letter than every stem of the query, and are passed by
// without a stemmer.
class StemMemo {
public:
    explicit StemMemo(const std::array<std::set<std::string>, 3> &stems) : stems_(stems) {}
    void add_first_letters() {
        for (const auto &set : stems_)
            for (const auto &s : set) firsts_[first_letter(s)] = true;
    }
    bool matches(const std::string &word, Language l) {
        if (!firsts_[first_letter(word)]) return false;
        auto &known = known_[static_cast<size_t>(l)];
        auto it = known.find(word);
        if (it != known.end()) return it->second;
        if (known.size() >= kMemoWords) known.clear();
        std::string s = stem_of(word, l);
        bool match = !s.empty() && stems_[static_cast<size_t>(l)].count(s) > 0;
        known.emplace(word, match);
        return match;
    }

private:
    static constexpr size_t kMemoWords = 100000;
    const std::array<std::set<std::string>, 3> &stems_;
    std::array<bool, 256> firsts_{};
    std::array<std::unordered_map<std::string, bool>, 3> known_;
};

// The snippet's stemmer: kStemMatch for a word whose stem in one of the
// text's languages the query holds, else nothing.
class StemMatch : public Xapian::StemImplementation {
public:
    StemMatch(StemMemo *memo, std::vector<Language> languages)
        : memo_(memo), languages_(std::move(languages)) {}
    std::string operator()(const std::string &word) override {
        for (Language l : languages_)
            if (memo_->matches(word, l)) return kStemMatch;
        return "";
    }
    std::string get_description() const override { return "kvxhost::store::StemMatch()"; }

private:
    StemMemo *memo_;  // the Highlighter's, which outlives every snippet it makes
    std::vector<Language> languages_;
};

// The snippet's runs: the engine marks matches with the markers and escapes
// the text for HTML, which is undone here. Where text was left out, "..."
// stands as a run of its own, also where the cut falls inside a match.
std::vector<SnippetPart> snippet_parts(const std::string &marked) {
    std::vector<SnippetPart> parts;
    auto unescape = [](std::string_view s) {
        static const std::pair<std::string_view, char> kEntities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
        std::string out;
        for (size_t i = 0; i < s.size();) {
            bool replaced = false;
            if (s[i] == '&') {
                for (const auto &[entity, c] : kEntities) {
                    if (s.substr(i, entity.size()) == entity) {
                        out += c;
                        i += entity.size();
                        replaced = true;
                        break;
                    }
                }
            }
            if (!replaced) out += s[i++];
        }
        return out;
    };
    bool match = false;
    size_t start = 0;
    for (size_t i = 0; i <= marked.size(); ++i) {
        if (i < marked.size() && marked[i] != kMatchStart && marked[i] != kMatchEnd &&
            marked[i] != kOmitted)
            continue;
        if (i > start)
            parts.push_back({unescape(std::string_view(marked).substr(start, i - start)), match});
        if (i < marked.size() && marked[i] == kOmitted) {
            if (!parts.empty() && !parts.back().match && parts.back().text.ends_with("..."))
                continue;
            parts.push_back({"...", false});
        } else if (i < marked.size()) {
            match = marked[i] == kMatchStart;
        }
        start = i + 1;
    }
    return parts;
}

}  // namespace

EngineQuery engine_query(const Query &q) {
    try {
        return make_engine_query(q);
    } catch (const Xapian::Error &) {
        // Not expected of any text; a query that cannot be made is one that
        // cannot be run, never the engine's words.
        return refused("the query cannot be read");
    }
}

struct Highlighter::Impl {
    std::array<std::set<std::string>, 3> stems;
    bool any_stems = false;
    StemMemo memo{stems};
    Xapian::MSet marker;  // of an Enquire on the marked query: what MSet::snippet reads
    bool usable = false;
};

Highlighter::Highlighter(const EngineQuery &q) : impl_(std::make_unique<Impl>()) {
    impl_->stems = q.stems;
    impl_->memo.add_first_letters();
    for (const auto &s : q.stems) impl_->any_stems = impl_->any_stems || !s.empty();
    try {
        XQ marked = q.marked;
        if (impl_->any_stems) marked = XQ(XQ::OP_OR, marked, XQ("Z" + kStemMatch));
        // The snippet maker takes the query from a match set; an empty
        // database in memory gives one without touching the index.
        Xapian::WritableDatabase none(std::string(), Xapian::DB_BACKEND_INMEMORY);
        Xapian::Enquire enquire(none);
        enquire.set_query(marked);
        impl_->marker = enquire.get_mset(0, 0);
        impl_->usable = true;
    } catch (const Xapian::Error &) {
        // Snippets without marks.
    }
}

Highlighter::~Highlighter() = default;

std::vector<SnippetPart> Highlighter::mark(const std::string &text, Language language,
                                           size_t length, bool only_if_matched) const {
    // The markers' bytes in the text itself become blanks.
    std::string blanked;
    if (text.find_first_of(kMarkers) != std::string::npos) {
        blanked = text;
        for (char &c : blanked)
            if (c == kMatchStart || c == kMatchEnd || c == kOmitted) c = ' ';
    }
    const std::string &clean = blanked.empty() ? text : blanked;
    if (length == 0) length = clean.size();
    unsigned flags = only_if_matched ? Xapian::MSet::SNIPPET_EMPTY_WITHOUT_MATCH : 0;
    if (impl_->usable) {
        try {
            Xapian::Stem stem;
            if (impl_->any_stems)
                stem = Xapian::Stem(new StemMatch(&impl_->memo, stemmed_in(language)));
            return snippet_parts(impl_->marker.snippet(clean, length, stem, flags,
                                                       std::string(1, kMatchStart),
                                                       std::string(1, kMatchEnd),
                                                       std::string(1, kOmitted)));
        } catch (const Xapian::Error &) {
        }
    }
    if (only_if_matched) return {};
    size_t n = std::min(clean.size(), length);
    while (n < clean.size() && n > 0 && (static_cast<unsigned char>(clean[n]) & 0xC0) == 0x80) --n;
    return {{clean.substr(0, n) + (n < clean.size() ? "..." : ""), false}};
}

}  // namespace kvxhost::store
