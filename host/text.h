// Text for the full-text index: every document's content and title are
// stored as UTF-8. Content that already is valid UTF-8 is kept as it is;
// anything else is decoded from the code page the module reported with
// iconv. Pure functions; safe to call from any thread.
#ifndef KVX_HOST_TEXT_H
#define KVX_HOST_TEXT_H

#include <string>
#include <string_view>

namespace kvxhost {

// The code pages the modules report.
constexpr int kCodePageLatin1 = 819;    // ISO-8859-1, every mail message
constexpr int kCodePagePcLatin1 = 4946; // the PC Latin-1 code page, every plain file

// True when `s` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Length of the well-formed UTF-8 sequence at s[i], 0 when there is none.
size_t utf8_sequence_length(std::string_view s, size_t i);

// `bytes` as UTF-8: unchanged when it is valid UTF-8, otherwise decoded from
// `code_page` (819 as ISO-8859-1, 4946 as CP850). A byte the code page cannot
// map, and every invalid byte under an unknown code page, becomes U+FFFD.
// NUL bytes become blanks, so the text survives every C string it meets.
std::string to_utf8(std::string_view bytes, int code_page);

}  // namespace kvxhost

#endif
