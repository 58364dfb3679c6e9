// Language detection of new messages by two word patterns.
#include "mailindex/language.h"

#include <cstring>

namespace kvx {

namespace {

const char *const kGermanWords[] = {"der", "das", "die", "es", "ist"};
const char *const kEnglishWords[] = {"the", "if", "it", "is"};

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Installs a locale for this thread while it lives and puts back the one
// that was in force before (the global one included).
class ThreadLocaleScope {
public:
    explicit ThreadLocaleScope(locale_t l) : previous_(uselocale(l)) {}
    ~ThreadLocaleScope() { uselocale(previous_); }
    ThreadLocaleScope(const ThreadLocaleScope &) = delete;
    ThreadLocaleScope &operator=(const ThreadLocaleScope &) = delete;

private:
    locale_t previous_;
};

}  // namespace

LanguageDetector::~LanguageDetector() {
    if (have_german_) regfree(&german_);
    if (have_english_) regfree(&english_);
    if (c_locale_ != static_cast<locale_t>(0)) freelocale(c_locale_);
}

bool LanguageDetector::compile() {
    if (c_locale_ == static_cast<locale_t>(0)) {
        c_locale_ = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
        if (c_locale_ == static_cast<locale_t>(0)) return false;
    }
    ThreadLocaleScope scope(c_locale_);
    const int flags = REG_ICASE | REG_NEWLINE | REG_NOSUB;
    if (!have_german_) have_german_ = regcomp(&german_, kGermanPattern, flags) == 0;
    if (!have_english_) have_english_ = regcomp(&english_, kEnglishPattern, flags) == 0;
    return have_german_ && have_english_;
}

bool LanguageDetector::run(const regex_t &re, const char *line) const {
    ThreadLocaleScope scope(c_locale_);
    return regexec(&re, line, 0, nullptr, 0) == 0;
}

LanguageHits LanguageDetector::match(const char *line) const {
    LanguageHits hits;
    hits.german = may_hold_word(line, kGermanWords, 5) && run(german_, line);
    hits.english = may_hold_word(line, kEnglishWords, 4) && run(english_, line);
    return hits;
}

LanguageHits LanguageDetector::match_every_line(const char *line) const {
    LanguageHits hits;
    hits.german = run(german_, line);
    hits.english = run(english_, line);
    return hits;
}

bool may_hold_word(const char *line, const char *const *words, size_t word_count) {
    const auto *p = reinterpret_cast<const unsigned char *>(line);
    while (*p) {
        if (!is_word_byte(*p)) {
            ++p;
            continue;
        }
        const unsigned char *start = p;
        while (*p && is_word_byte(*p)) ++p;
        size_t n = static_cast<size_t>(p - start);
        if (n > 3) continue;  // every word is 2 or 3 letters
        for (size_t w = 0; w < word_count; ++w) {
            const char *word = words[w];
            if (std::strlen(word) != n) continue;
            size_t i = 0;
            while (i < n && fold(start[i]) == static_cast<unsigned char>(word[i])) ++i;
            if (i == n) return true;
        }
    }
    return false;
}

char decide_language(long german_lines, long english_lines) {
    if (german_lines == 0 && english_lines == 0) return '?';
    return german_lines > english_lines ? 'd' : 'e';
}

}  // namespace kvx
