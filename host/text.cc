// UTF-8 checks and code-page decoding through iconv.
#include "host/text.h"

#include <iconv.h>

#include <cerrno>

namespace kvxhost {

size_t utf8_sequence_length(std::string_view s, size_t i) {
    auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    size_t n = (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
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
        size_t n = utf8_sequence_length(s, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

void blank_nuls(std::string *s) {
    for (char &c : *s)
        if (c == '\0') c = ' ';
}

// Keeps the valid sequences and replaces every other byte.
std::string replace_invalid(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        size_t n = utf8_sequence_length(s, i);
        if (n == 0) {
            out += kReplacement;
            ++i;
        } else {
            out.append(s.substr(i, n));
            i += n;
        }
    }
    return out;
}

// The iconv descriptor, closed on every path.
class Converter {
public:
    explicit Converter(const char *from) : cd_(iconv_open("UTF-8", from)) {}
    ~Converter() {
        if (ok()) iconv_close(cd_);
    }
    Converter(const Converter &) = delete;
    Converter &operator=(const Converter &) = delete;
    bool ok() const { return cd_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t get() const { return cd_; }

private:
    iconv_t cd_;
};

std::string decode(std::string_view bytes, const char *from) {
    Converter conv(from);
    if (!conv.ok()) return replace_invalid(bytes);
    std::string out;
    out.reserve(bytes.size() + bytes.size() / 2);
    // Single-byte code pages grow at most to three bytes a character.
    char chunk[4096];
    char *in = const_cast<char *>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char *o = chunk;
        size_t o_left = sizeof chunk;
        size_t r = iconv(conv.get(), &in, &in_left, &o, &o_left);
        out.append(chunk, static_cast<size_t>(o - chunk));
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // A byte the code page does not map (or a stray state): replace it
        // and go on, so one odd byte never loses the rest of a document.
        out += kReplacement;
        ++in;
        --in_left;
        iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    }
    return out;
}

}  // namespace

std::string to_utf8(std::string_view bytes, int code_page) {
    std::string out;
    if (is_valid_utf8(bytes))
        out.assign(bytes);
    else if (code_page == kCodePageLatin1)
        out = decode(bytes, "ISO-8859-1");
    else if (code_page == kCodePagePcLatin1)
        out = decode(bytes, "CP850");
    else
        out = replace_invalid(bytes);
    blank_nuls(&out);
    return out;
}

}  // namespace kvxhost
