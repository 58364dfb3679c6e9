// Language detection of new messages by two word patterns, and the one-pass
// word check that decides on which lines, and from where, the patterns run.
//
// The word check looks at a line 64 bytes at a time as bit masks (word
// bytes, bytes that may begin a word, NUL), so that it costs no branch per
// byte: only the maximal runs of two or three word bytes that begin like one
// of the words are looked at one by one.
#include "mailindex/language.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace kvx {

namespace {

constexpr const char *kGermanWords[] = {"der", "das", "die", "es", "ist"};
constexpr const char *kEnglishWords[] = {"the", "if", "it", "is"};

bool is_word_byte(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '_';
}

unsigned char fold(unsigned char c) {
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Per byte: whether it is an ASCII word character, and whether one of the
// words (of either language) begins with it; and the byte folded.
constexpr uint8_t kWordByte = 1;
constexpr uint8_t kInitial = 2;

struct ByteTables {
    std::array<uint8_t, 256> kind{};
    std::array<uint8_t, 256> folded{};
};

constexpr ByteTables make_tables() {
    ByteTables t;
    for (int c = 0; c < 256; ++c) {
        bool word = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_';
        t.kind[c] = word ? kWordByte : 0;
        t.folded[c] = static_cast<uint8_t>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    }
    auto initials = [&t](const auto &words) {
        for (const char *w : words) {
            t.kind[static_cast<uint8_t>(w[0])] |= kInitial;
            t.kind[static_cast<uint8_t>(w[0] - 'a' + 'A')] |= kInitial;
        }
    };
    initials(kGermanWords);
    initials(kEnglishWords);
    return t;
}

constexpr ByteTables kTables = make_tables();

// A run of two or three folded bytes as one number; runs of three have a
// non-zero top byte, so the two lengths never meet.
constexpr uint32_t pack(const char *w) {
    uint32_t v = 0;
    for (; *w; ++w) v = v << 8 | static_cast<uint8_t>(*w);
    return v;
}

// The words as a table of 16 slots, each word in the slot its packed value
// hashes to (no two words share one), so that a run is told in one probe.
constexpr uint32_t kHashMultiplier = 0x91b7584bu;
constexpr unsigned slot_of(uint32_t v) { return (v * kHashMultiplier) >> 28; }

struct WordSlot {
    uint32_t word = 0;  // packed; 0 for an empty slot, which no run packs to
    bool german = false;
};

struct WordTable {
    std::array<WordSlot, 16> slots{};
    bool collision = false;
};

constexpr WordTable make_word_table() {
    WordTable t;
    auto put = [&t](const auto &words, bool german) {
        for (const char *w : words) {
            WordSlot &s = t.slots[slot_of(pack(w))];
            if (s.word != 0) t.collision = true;
            s = WordSlot{pack(w), german};
        }
    };
    put(kGermanWords, true);
    put(kEnglishWords, false);
    return t;
}

constexpr WordTable kWordTable = make_word_table();
static_assert(!kWordTable.collision, "two words hash to one slot");

// Bit i of each mask stands for byte i of a 64-byte block.
struct BlockMasks {
    uint64_t word = 0;
    uint64_t initial = 0;  // bytes that may begin a word
    uint64_t nul = 0;
};

[[gnu::always_inline]] inline BlockMasks masks_by_table(const unsigned char *p) {
    BlockMasks m;
    const uint8_t *kind = kTables.kind.data();
    for (int i = 0; i < 64; ++i) {
        const uint64_t k = kind[p[i]];
        m.word |= (k & kWordByte) << i;
        m.initial |= ((k & kInitial) >> 1) << i;
        m.nul |= static_cast<uint64_t>(p[i] == 0) << i;
    }
    return m;
}

#if defined(__SSE2__)
[[gnu::always_inline]] inline BlockMasks masks_by_vector(const unsigned char *p) {
    BlockMasks m;
    const __m128i lower = _mm_set1_epi8(0x20);
    const __m128i a = _mm_set1_epi8('a'), z_a = _mm_set1_epi8('z' - 'a');
    const __m128i zero_char = _mm_set1_epi8('0'), nine = _mm_set1_epi8(9);
    const __m128i underscore = _mm_set1_epi8('_'), nul = _mm_setzero_si128();
    const __m128i d = _mm_set1_epi8('d'), e = _mm_set1_epi8('e'), i = _mm_set1_epi8('i'),
                  t = _mm_set1_epi8('t');
    for (int q = 0; q < 4; ++q) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p + 16 * q));
        // Setting 0x20 folds exactly the ASCII letters onto 'a'..'z'.
        const __m128i x = _mm_or_si128(v, lower);
        const __m128i letter_offset = _mm_sub_epi8(x, a);
        const __m128i letter =
            _mm_cmpeq_epi8(_mm_min_epu8(letter_offset, z_a), letter_offset);
        const __m128i digit_offset = _mm_sub_epi8(v, zero_char);
        const __m128i digit = _mm_cmpeq_epi8(_mm_min_epu8(digit_offset, nine), digit_offset);
        const __m128i word =
            _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(v, underscore));
        const __m128i initial =
            _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, d), _mm_cmpeq_epi8(x, e)),
                         _mm_or_si128(_mm_cmpeq_epi8(x, i), _mm_cmpeq_epi8(x, t)));
        const int shift = 16 * q;
        m.word |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(word))) << shift;
        m.initial |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(initial)))
                     << shift;
        m.nul |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(
                     _mm_cmpeq_epi8(v, nul))))
                 << shift;
    }
    return m;
}
#endif

// The masks of the block at `offset`; a block that runs past the line is
// read from a copy padded with NUL bytes, which end the line there.
template <BlockMasks (*Masks)(const unsigned char *)>
BlockMasks block_at(const unsigned char *p, size_t length, size_t offset) {
    if (length - offset >= 64) return Masks(p + offset);
    unsigned char padded[64] = {};
    std::memcpy(padded, p + offset, length - offset);
    return Masks(padded);
}

template <BlockMasks (*Masks)(const unsigned char *)>
WordStarts scan_words(const char *line, size_t length) {
    const auto *p = reinterpret_cast<const unsigned char *>(line);
    const uint8_t *folded = kTables.folded.data();
    constexpr size_t kNone = SIZE_MAX;
    size_t german = kNone, english = kNone;
    size_t end = length;
    uint64_t before = 0;  // bit 0: the byte before the block is a word byte
    BlockMasks block = length > 0 ? block_at<Masks>(p, length, 0) : BlockMasks{};
    for (size_t offset = 0; offset < length; offset += 64) {
        BlockMasks next;
        if (block.nul) {
            // The line ends at its first NUL: nothing from there on counts.
            const int at = __builtin_ctzll(block.nul);
            const uint64_t keep = at == 0 ? 0 : ~uint64_t{0} >> (64 - at);
            block.word &= keep;
            block.initial &= keep;
            end = offset + static_cast<size_t>(at);
        } else if (offset + 64 < length) {
            next = block_at<Masks>(p, length, offset + 64);
        }
        // Maximal runs of two or three word bytes whose first byte may begin
        // a word; bits past the block come from the next one.
        const uint64_t w = block.word;
        const uint64_t starts = w & ~(w << 1 | before) & block.initial;
        const uint64_t w1 = w >> 1 | next.word << 63;
        const uint64_t w2 = w >> 2 | next.word << 62;
        const uint64_t w3 = w >> 3 | next.word << 61;
        uint64_t runs = starts & w1 & ~(w2 & w3);
        while (runs) {
            const int bit = __builtin_ctzll(runs);
            runs &= runs - 1;
            const size_t at = offset + static_cast<size_t>(bit);
            uint32_t v = static_cast<uint32_t>(folded[p[at]]) << 8 | folded[p[at + 1]];
            if ((w2 >> bit) & 1) v = v << 8 | folded[p[at + 2]];  // a run of three
            const WordSlot &slot = kWordTable.slots[slot_of(v)];
            if (slot.word == v) {
                size_t &first = slot.german ? german : english;
                if (first == kNone) first = at;
            }
        }
        if (end != length || (german != kNone && english != kNone)) break;
        before = w >> 63;
        block = next;
    }
    if (german != kNone && english != kNone && end == length) {
        // Both found before the whole line was seen: where it ends still counts.
        if (const void *nul = std::memchr(p, '\0', length))
            end = static_cast<size_t>(static_cast<const unsigned char *>(nul) - p);
    }
    return WordStarts{german == kNone ? end : german, english == kNone ? end : english, end};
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

bool LanguageDetector::run_from(const regex_t &re, const char *line, size_t from, size_t end) {
    // The string is the line up to `end`; the search begins at `from`, with
    // the byte before it as the context of a word boundary there.
    regmatch_t bounds[1];
    bounds[0].rm_so = static_cast<regoff_t>(from);
    bounds[0].rm_eo = static_cast<regoff_t>(end);
    return regexec(&re, line, 1, bounds, REG_STARTEND) == 0;
}

LanguageHits LanguageDetector::match(const char *line) const {
    return match(line, std::strlen(line));
}

LanguageHits LanguageDetector::match(const char *line, size_t length) const {
    LanguageHits hits;
    const WordStarts starts = first_words(line, length);
    if (starts.german == starts.end && starts.english == starts.end) return hits;
    ThreadLocaleScope scope(c_locale_);
    hits.german = starts.german < starts.end && run_from(german_, line, starts.german, starts.end);
    hits.english =
        starts.english < starts.end && run_from(english_, line, starts.english, starts.end);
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

WordStarts first_words(const char *line, size_t length) {
#if defined(__SSE2__)
    return scan_words<masks_by_vector>(line, length);
#else
    return scan_words<masks_by_table>(line, length);
#endif
}

WordStarts first_words_by_table(const char *line, size_t length) {
    return scan_words<masks_by_table>(line, length);
}

char decide_language(long german_lines, long english_lines) {
    if (german_lines == 0 && english_lines == 0) return '?';
    return german_lines > english_lines ? 'd' : 'e';
}

}  // namespace kvx
