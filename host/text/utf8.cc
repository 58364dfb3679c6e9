// UTF-8 checks and repairs.
#include "host/text/utf8.h"

namespace kvxhost {

namespace {
// Judges byte strings as UTF-8 one sequence at a time. utf8_sequence_length decides for a single
// position, and both the validity check and the repair step through a string by its answer, taking
// 0 as a bad byte. Truncation scans backwards over continuation bytes instead and relies on its
// input being well-formed already.
constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
}

size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    // A sequence that would run past the end counts as malformed, which also keeps byte(i + 1)
    // below in range. The caller must pass i < s.size().
    if (n == 0 || i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k)
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    unsigned char c1 = byte(i + 1);
    if (n == 2 && c < 0xC2) return 0;                  // overlong
    if (n == 3 && c == 0xE0 && c1 < 0xA0) return 0;    // overlong
    if (n == 3 && c == 0xED && c1 >= 0xA0) return 0;   // surrogate
    if (n == 4 && c == 0xF0 && c1 < 0x90) return 0;    // overlong
    if (n == 4 && (c > 0xF4 || (c == 0xF4 && c1 >= 0x90))) return 0;  // beyond U+10FFFF
    return n;
}

bool is_valid_utf8(std::string_view s) {
    for (size_t i = 0; i < s.size();) {
        // Runs of ASCII, the bulk of most texts, eight bytes at a time.
        while (i + 8 <= s.size()) {
            unsigned long long word = 0;
            for (size_t k = 0; k < 8; ++k)
                word |= static_cast<unsigned long long>(static_cast<unsigned char>(s[i + k]))
                        << (8 * k);
            // A set high bit marks a non-ASCII byte among the eight, which only the sequence check
            // can judge.
            if (word & 0x8080808080808080ull) break;
            i += 8;
        }
        if (i >= s.size()) break;
        size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string replace_invalid_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            out += kReplacement;
            // Moves on by a single byte, so a good character after a bad lead survives: C3 41
            // gives U+FFFD, then A.
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

bool truncate_utf8(std::string *s, size_t max) {
    if (s->size() <= max) return false;
    // Index of the first byte to drop. Cutting E2 82 AC to 2 bytes backs up to 0.
    size_t end = max;
    // Back to the first byte of the sequence that would be split.
    while (end > 0 && (static_cast<unsigned char>((*s)[end]) & 0xC0) == 0x80) --end;
    s->resize(end);
    return true;
}

void blank_nuls(std::string *s) {
    for (char &c : *s)
        if (c == '\0') c = ' ';
}

}  // namespace kvxhost
