// Character sets: bytes of a document, a mail part or a header turned into
// UTF-8. Text that is well-formed UTF-8 is kept; otherwise the bytes are
// read in a declared or chosen character set, or in one detected with
// uchardet among the legacy sets that occur in this collection's documents
// (ISO-8859-1/15, windows-1252, code page 850), and converted with iconv.
// Pure functions: safe to call from any thread at once.
#ifndef KVX_HOST_TEXT_CHARSET_H
#define KVX_HOST_TEXT_CHARSET_H

#include <string>
#include <string_view>

#include "host/text/utf8.h"

namespace kvxhost {

// The code pages the modules report.
constexpr int kCodePageLatin1 = 819;    // ISO-8859-1, every mail message
constexpr int kCodePagePcLatin1 = 4946; // the PC Latin-1 code page, every plain file

// The character set names this code uses, as iconv knows them.
inline constexpr char kUtf8[] = "UTF-8";
inline constexpr char kCp850[] = "CP850";
inline constexpr char kWindows1252[] = "WINDOWS-1252";

// `bytes` as UTF-8: unchanged when it is valid UTF-8, otherwise decoded from
// `code_page` (819 as ISO-8859-1, 4946 as CP850). A byte the code page cannot
// map, and every invalid byte under an unknown code page, becomes U+FFFD.
// NUL bytes become blanks, so the text survives every C string it meets.
std::string to_utf8(std::string_view bytes, int code_page);

// The iconv name of an IBM code page number as the modules report it (850
// "CP850", 1252 "WINDOWS-1252", 819 "ISO-8859-1", 4946 "CP850", ...), ""
// for a number no converter here reads.
std::string charset_of_code_page(int code_page);

// Converts `bytes` from `charset` to UTF-8 into *out. A byte sequence the
// character set does not map becomes U+FFFD and sets *lossy. False, with
// *out untouched, when iconv has no converter for `charset`.
bool convert_to_utf8(std::string_view bytes, const std::string &charset, std::string *out,
                     bool *lossy);

// The legacy character set of `bytes` (which are not UTF-8): what uchardet
// finds, when it names a Western set, checked against code page 850, which
// uchardet does not know and which puts the German letters where the
// Western sets have controls and punctuation; `fallback` when detection is
// unsure. `fallback` is CP850 for a plain file, windows-1252 for mail.
std::string detect_legacy_charset(std::string_view bytes, const std::string &fallback);

// What decode_text made of some bytes.
struct DecodedText {
    std::string text;     // UTF-8, NUL bytes as blanks
    std::string charset;  // what the bytes were read as: "UTF-8", "CP850", ...
    bool lossy = false;   // some bytes were not mapped and became U+FFFD
    bool declared_unknown = false;  // no converter knows the declared name
};

// The whole rule for bytes of one text: well-formed UTF-8 is kept (unless a
// UTF-16 or UTF-32 set is declared); a declared character set (an iconv
// name; "" when none) is used when it reads the bytes without loss, as is an
// ISO-8859-1 that turns out to be windows-1252; a declaration that is
// unknown, ASCII for 8-bit bytes, or lossy gives way to detection with
// `fallback`. `trust_declared` (a character set an administrator chose) uses
// the declaration even where it loses bytes.
DecodedText decode_text(std::string_view bytes, const std::string &declared,
                        const std::string &fallback, bool trust_declared = false);

}  // namespace kvxhost

#endif
