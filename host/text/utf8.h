// UTF-8 checks and repairs on byte strings: what is well-formed, where a
// sequence ends, and a text cut or cleaned so that it stays well-formed.
// Pure functions; safe to call from any thread.
#ifndef KVX_HOST_TEXT_UTF8_H
#define KVX_HOST_TEXT_UTF8_H

#include <cstddef>
#include <string>
#include <string_view>

namespace kvxhost {

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_sequence_length(std::string_view s, size_t i);

// `s` with every byte that starts no well-formed sequence replaced by U+FFFD.
std::string replace_invalid_utf8(std::string_view s);

// Shortens the UTF-8 text `*s` to at most `max` bytes without splitting a
// sequence. True when something was cut.
bool truncate_utf8(std::string *s, size_t max);

// NUL bytes become blanks, so the text survives every C string it meets.
void blank_nuls(std::string *s);

}  // namespace kvxhost

#endif
