// The index's terms: names, stems, and the text of a document made terms.
#include "host/store/schema.h"

#include <cstring>
#include <utility>

namespace kvxhost::store {

namespace {

constexpr size_t kPlainTermBytes = 180;  // the engine's limit is 245

std::string hex64(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
    return s;
}

// The stemmers of this thread: a stemmer keeps state between calls.
const Xapian::Stem &stemmer(Language l) {
    thread_local const Xapian::Stem english("english");
    thread_local const Xapian::Stem german("german");
    return l == Language::german ? german : english;
}

// A word the engine's own term generator would stem: one that begins with
// a letter (not with a digit or a sign).
bool stemmable(const std::string &word) {
    Xapian::Utf8Iterator u(word);
    if (u == Xapian::Utf8Iterator()) return false;
    switch (Xapian::Unicode::get_category(*u)) {
    case Xapian::Unicode::UPPERCASE_LETTER:
    case Xapian::Unicode::LOWERCASE_LETTER:
    case Xapian::Unicode::TITLECASE_LETTER:
    case Xapian::Unicode::MODIFIER_LETTER:
    case Xapian::Unicode::OTHER_LETTER: return true;
    default: return false;
    }
}

}  // namespace

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

std::string bounded_term(const char *prefix, std::string_view value) {
    std::string t = prefix;
    if (value.size() <= kPlainTermBytes) return t.append(value);
    t.append(value.substr(0, kPlainTermBytes));
    return t + "#" + hex64(fnv1a(value));
}

bool is_bounded_hash(const std::string &term, size_t prefix_length) {
    return term.size() > prefix_length + kPlainTermBytes;
}

const char *stem_prefix(Language l) {
    switch (l) {
    case Language::english: return "ZE";
    case Language::german: return "ZD";
    case Language::unknown: break;
    }
    return "";
}

std::vector<Language> stemmed_in(Language l) {
    if (l == Language::unknown) return {kStemLanguages.begin(), kStemLanguages.end()};
    return {l};
}

const FieldTerms *field_of(std::string_view term) {
    // Longest first: XTO before XT. A word is case folded, so no word
    // begins with a capital that would make a prefix look longer.
    const FieldTerms *best = nullptr;
    for (const auto &f : kFieldTerms) {
        std::string_view p = f.prefix;
        if (term.substr(0, p.size()) == p && (!best || p.size() > std::strlen(best->prefix)))
            best = &f;
    }
    return best;
}

std::string stem_of(const std::string &word, Language l) {
    if (l == Language::unknown || !stemmable(word)) return "";
    return stemmer(l)(word);
}

std::string stemmed_in_term(Language l) { return std::string("T") + language_name(l); }

std::string stem_term(Language l, std::string_view field_prefix, const std::string &stem) {
    std::string t = stem_prefix(l);
    t.append(field_prefix);
    return t.append(stem);
}

std::string id_term(std::string_view id) { return bounded_term("Q", id); }
std::string group_term(std::string_view g) { return bounded_term("G", g); }
std::string within_term(std::string_view g) { return bounded_term("P", g); }
std::string kind_term(Kind k) { return std::string("K") + kind_name(k); }
std::string language_term(Language l) { return std::string("L") + language_name(l); }

std::string extraction_term(int version) { return "V" + std::to_string(version); }

std::string compact_time(std::string_view iso) {
    if (iso.size() != 19) return "";
    std::string out;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (iso[i] < '0' || iso[i] > '9') return "";
        out += iso[i];
    }
    return out;
}

void add_text_terms(Xapian::Document *entry, const Document &d, bool stemming) {
    // A document that failed is found by no word, not even the words it
    // held before.
    if (d.rc != 0) return;
    Xapian::TermGenerator words;
    words.set_document(*entry);
    for (const auto &f : kFieldTerms) {
        const std::string &text = d.field(f.field);
        if (text.empty()) continue;
        words.index_text(text, f.weight, f.prefix);
        words.increase_termpos();  // no phrase runs from one field into the next
    }
    if (!stemming) return;
    // Each distinct word once, with the wdf its occurrences gave it: the
    // stems add up the wdf of every word they stand for.
    std::vector<Language> languages = stemmed_in(d.language);
    std::vector<std::pair<std::string, Xapian::termcount>> stems;
    for (auto t = entry->termlist_begin(); t != entry->termlist_end(); ++t) {
        const std::string term = *t;
        const FieldTerms *field = field_of(term);
        if (!field) continue;
        std::string word = term.substr(std::strlen(field->prefix));
        if (!word.empty() && word[0] == ':') word.erase(0, 1);
        Xapian::termcount wdf = t.get_wdf();
        for (Language l : languages) {
            std::string s = stem_of(word, l);
            if (s.empty() || (!field->heading && s == word)) continue;
            stems.emplace_back(stem_term(l, field->prefix, s), wdf);
            if (field->heading) stems.emplace_back(stem_term(l, kHeadingStems, s), wdf);
        }
    }
    for (const auto &[term, wdf] : stems) entry->add_term(term, wdf);
    for (Language l : languages) entry->add_boolean_term(stemmed_in_term(l));
}

}  // namespace kvxhost::store
