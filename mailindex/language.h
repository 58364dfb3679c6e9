// Language detection of new messages: two word patterns, German and English,
// matched against each text line, and the decision from the two line counts.
//
// The patterns are compiled and run by the C library's regular expressions
// under a C locale installed for the calling thread only while they work, so
// that word characters and case folding are ASCII whatever locale the host
// has set; the caller's locale is restored afterwards. A detector serves one
// thread at a time.
#ifndef KVX_MAILINDEX_LANGUAGE_H
#define KVX_MAILINDEX_LANGUAGE_H

#include <locale.h>
#include <regex.h>

#include <cstddef>

namespace kvx {

constexpr const char kGermanPattern[] = "\\<\\(der\\|das\\|die\\|es\\|ist\\)\\>";
constexpr const char kEnglishPattern[] = "\\<\\(the\\|if\\|it\\|is\\)\\>";

struct LanguageHits {
    bool german = false;
    bool english = false;
};

class LanguageDetector {
public:
    LanguageDetector() = default;
    ~LanguageDetector();
    LanguageDetector(const LanguageDetector &) = delete;
    LanguageDetector &operator=(const LanguageDetector &) = delete;

    // Compiles both patterns (basic syntax, case folded, newline-sensitive,
    // no sub-matches); false when the C locale or either pattern fails.
    bool compile();

    // Which patterns match somewhere in the NUL-terminated line. A line that
    // holds none of a pattern's words as a whole word is passed by without
    // running that pattern; otherwise the pattern runs on the line from the
    // first such word on, since no match can begin before it.
    LanguageHits match(const char *line) const;
    // The same for a line of `length` bytes, NUL bytes among them, followed
    // by a NUL; the patterns see it up to its first NUL, as a C string.
    LanguageHits match(const char *line, size_t length) const;
    // The same, running both patterns on every line.
    LanguageHits match_every_line(const char *line) const;

private:
    bool run(const regex_t &re, const char *line) const;
    // Runs a pattern on line[from, end) with the bytes before `from` as its
    // context; the caller has the C locale installed.
    static bool run_from(const regex_t &re, const char *line, size_t from, size_t end);

    locale_t c_locale_ = static_cast<locale_t>(0);
    regex_t german_{};
    regex_t english_{};
    bool have_german_ = false;
    bool have_english_ = false;
};

// True unless no maximal run of ASCII word characters (letters, digits, '_')
// in the NUL-terminated line equals one of the words, ASCII case folded: a
// line for which this is false cannot match \<\(w1\|w2...\)\>.
bool may_hold_word(const char *line, const char *const *words, size_t word_count);

// Both languages' words in one pass over a line of `length` bytes, taken up
// to its first NUL as the patterns take a C string: where the line so taken
// ends, and the offset of its first maximal run of ASCII word characters
// that equals one of the German words, and of the first that equals one of
// the English words, ASCII case folded (`end` where there is none). A match
// of either pattern can begin only at such a run, so none begins before the
// first.
struct WordStarts {
    size_t german;
    size_t english;
    size_t end;
};
WordStarts first_words(const char *line, size_t length);
// The same without vector instructions, as machines without them run it;
// tests hold the two against each other.
WordStarts first_words_by_table(const char *line, size_t length);

// 'd' German, 'e' English (also on a tie of non-zero counts), '?' no hits.
char decide_language(long german_lines, long english_lines);

}  // namespace kvx

#endif
