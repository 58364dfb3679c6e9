// Character sets through iconv (conversion) and uchardet (detection).
//
// Detection. uchardet names a set for bytes that are not UTF-8, but it does
// not know code page 850 and answers for German text in it with whatever
// set comes closest (a Mac or Central European one, or windows-1252); for
// Western text with typographic quotes it often says windows-1250. So its
// answer is taken as a hint: a Western or Central European answer stands
// for the Western reading (ISO-8859-1, ISO-8859-15, or windows-1252 where
// the bytes hold 0x80-0x9F), and that reading is weighed against code page
// 850 by the letters each makes inside words: a byte at or above 0x80
// between two letters is, in real text, a letter (or an apostrophe). A byte
// a set leaves unmapped or reads as a control counts against it anywhere.
#include "host/text/charset.h"

#include <glib.h>
#include <iconv.h>
#include <uchardet.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>

namespace kvxhost {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD
constexpr size_t kDetectBytes = 64 << 10;         // uchardet sees at most this much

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

void convert(Converter &conv, std::string_view bytes, std::string *out, bool *lossy) {
    out->reserve(out->size() + bytes.size() + bytes.size() / 2);
    char chunk[4096];
    char *in = const_cast<char *>(bytes.data());
    size_t in_left = bytes.size();
    while (in_left > 0) {
        char *o = chunk;
        size_t o_left = sizeof chunk;
        size_t r = iconv(conv.get(), &in, &in_left, &o, &o_left);
        out->append(chunk, static_cast<size_t>(o - chunk));
        if (r != static_cast<size_t>(-1)) break;
        if (errno == E2BIG) continue;
        // A byte the set does not map, or a sequence cut off at the end:
        // replace it and go on, so one odd byte never loses the rest.
        *out += kReplacement;
        *lossy = true;
        ++in;
        --in_left;
        iconv(conv.get(), nullptr, nullptr, nullptr, nullptr);
    }
    // Flush a stateful converter's pending shift state.
    char *o = chunk;
    size_t o_left = sizeof chunk;
    iconv(conv.get(), nullptr, nullptr, &o, &o_left);
    out->append(chunk, static_cast<size_t>(o - chunk));
}

std::string upper(std::string s) {
    for (char &c : s)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return s;
}

// The name a set is recorded under: upper case, the Windows sets as
// WINDOWS-125x, the usual spellings of ISO-8859-1 and UTF-8 as those.
std::string canonical(const std::string &name) {
    std::string u = upper(name);
    if (u.size() == 6 && u.rfind("CP125", 0) == 0) return "WINDOWS-" + u.substr(2);
    if (u == "LATIN1" || u == "L1" || u == "ISO8859-1" || u == "ISO_8859-1") return "ISO-8859-1";
    if (u == "UTF8") return kUtf8;
    return u;
}

bool has_c1_bytes(std::string_view bytes) {
    return std::any_of(bytes.begin(), bytes.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b >= 0x80 && b <= 0x9F;
    });
}

bool is_wide(const std::string &charset) {
    std::string u = upper(charset);
    return u.rfind("UTF-16", 0) == 0 || u.rfind("UTF-32", 0) == 0 || u.rfind("UCS-", 0) == 0 ||
           u.rfind("UTF-7", 0) == 0;
}

bool is_ascii_name(const std::string &charset) {
    std::string u = upper(charset);
    return u == "US-ASCII" || u == "ASCII" || u == "ANSI_X3.4-1968" || u == "646";
}

// The sets the weighing compares, with what each reads the bytes 0x80-0xFF
// as (-1 where it maps nothing). Built once, on first use.
enum Reading { kReadIso1, kReadIso15, kReadWin1252, kRead850, kReadings };
constexpr const char *kReadingNames[kReadings] = {"ISO-8859-1", "ISO-8859-15", kWindows1252,
                                                  kCp850};

struct Tables {
    std::array<std::array<int32_t, 128>, kReadings> code{};
};

const Tables &tables() {
    static const Tables t = [] {
        Tables t;
        for (int r = 0; r < kReadings; ++r) {
            Converter conv(kReadingNames[r]);
            for (int b = 0; b < 128; ++b) {
                int32_t cp = -1;
                if (conv.ok()) {
                    char in[1] = {static_cast<char>(0x80 + b)};
                    std::string out;
                    bool lossy = false;
                    convert(conv, std::string_view(in, 1), &out, &lossy);
                    if (!lossy && !out.empty())
                        cp = static_cast<int32_t>(g_utf8_get_char_validated(out.c_str(), -1));
                }
                t.code[r][b] = cp;
            }
        }
        return t;
    }();
    return t;
}

bool word_byte(unsigned char c) {
    return c >= 0x80 || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// How plausible the reading makes the bytes as text. A byte at or above
// 0x80 between two word bytes counts +1 as a letter (or a right single
// quote, the apostrophe of typeset text) and -1 as anything else; one
// standing alone between blanks or punctuation counts +1 as punctuation or
// a symbol (a dash, a paragraph sign) and -1 as a letter. Every byte the
// reading leaves unmapped or reads as a control counts -2.
long plausibility(std::string_view bytes, Reading r) {
    const auto &code = tables().code[r];
    long score = 0;
    for (size_t i = 0; i < bytes.size(); ++i) {
        auto c = static_cast<unsigned char>(bytes[i]);
        if (c < 0x80) continue;
        int32_t cp = code[c - 0x80];
        if (cp < 0 || (cp >= 0x80 && cp <= 0x9F)) {
            score -= 2;
            continue;
        }
        bool before = i > 0 && word_byte(static_cast<unsigned char>(bytes[i - 1]));
        bool after = i + 1 < bytes.size() && word_byte(static_cast<unsigned char>(bytes[i + 1]));
        bool letter = g_unichar_isalpha(static_cast<gunichar>(cp)) || cp == 0x2019;
        if (before && after)
            score += letter ? 1 : -1;
        else if (!before && !after)
            score += letter ? -1 : 1;
    }
    return score;
}

struct UchardetDeleter {
    void operator()(uchardet *u) const { uchardet_delete(u); }
};

// What uchardet says of the lines that hold bytes at or above 0x80 (lines
// of ASCII alone say nothing about a legacy set, and cost the detector as
// much), up to kDetectBytes of them.
std::string uchardet_answer(std::string_view bytes) {
    std::unique_ptr<uchardet, UchardetDeleter> u(uchardet_new());
    if (!u) return "";
    size_t fed = 0;
    for (size_t pos = 0; pos < bytes.size() && fed < kDetectBytes;) {
        size_t end = bytes.find('\n', pos);
        end = end == std::string_view::npos ? bytes.size() : end + 1;
        std::string_view line = bytes.substr(pos, std::min(end - pos, kDetectBytes - fed));
        pos = end;
        if (std::none_of(line.begin(), line.end(),
                         [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            continue;
        if (uchardet_handle_data(u.get(), line.data(), line.size()) != 0) return "";
        fed += line.size();
    }
    uchardet_data_end(u.get());
    const char *name = uchardet_get_charset(u.get());
    return name ? upper(name) : "";
}

// The Western reading of a Western or Central European name.
Reading reading_of(const std::string &upper_name, std::string_view bytes) {
    if (upper_name == "ISO-8859-15") return kReadIso15;
    if (upper_name == "WINDOWS-1252" || upper_name == "CP1252") return kReadWin1252;
    return has_c1_bytes(bytes) ? kReadWin1252 : kReadIso1;
}

}  // namespace

std::string to_utf8(std::string_view bytes, int code_page) {
    std::string out;
    if (is_valid_utf8(bytes)) {
        out.assign(bytes);
    } else if (code_page == kCodePageLatin1 || code_page == kCodePagePcLatin1) {
        Converter conv(code_page == kCodePageLatin1 ? "ISO-8859-1" : kCp850);
        bool lossy = false;
        if (conv.ok())
            convert(conv, bytes, &out, &lossy);
        else
            out = replace_invalid_utf8(bytes);
    } else {
        out = replace_invalid_utf8(bytes);
    }
    blank_nuls(&out);
    return out;
}

std::string charset_of_code_page(int code_page) {
    static const struct {
        int code_page;
        const char *charset;
    } kKnown[] = {
        {437, "CP437"},         {819, "ISO-8859-1"},    {850, kCp850},
        {852, "CP852"},         {858, "CP858"},         {866, "CP866"},
        {912, "ISO-8859-2"},    {923, "ISO-8859-15"},   {1208, kUtf8},
        {1250, "WINDOWS-1250"}, {1251, "WINDOWS-1251"}, {1252, kWindows1252},
        {1275, "MACINTOSH"},    {1051, "HP-ROMAN8"},    {4946, kCp850},
        {5348, kWindows1252},   {1200, "UTF-16BE"},     {1202, "UTF-16LE"},
    };
    for (const auto &k : kKnown)
        if (k.code_page == code_page) return k.charset;
    if (code_page <= 0) return "";
    // The EBCDIC and PC code pages go by their IBM numbers in iconv.
    std::string name = "IBM" + std::to_string(code_page);
    Converter probe(name.c_str());
    return probe.ok() ? name : "";
}

bool convert_to_utf8(std::string_view bytes, const std::string &charset, std::string *out,
                     bool *lossy) {
    if (charset.empty()) return false;
    Converter conv(charset.c_str());
    if (!conv.ok()) return false;
    std::string text;
    bool lost = false;
    convert(conv, bytes, &text, &lost);
    *out = std::move(text);
    *lossy = lost;
    return true;
}

std::string detect_legacy_charset(std::string_view bytes, const std::string &fallback) {
    std::string answer = uchardet_answer(bytes);
    static const char *const kWestern[] = {"ISO-8859-1", "ISO-8859-15", "WINDOWS-1252",
                                           "WINDOWS-1250", "ISO-8859-2"};
    bool hinted = std::any_of(std::begin(kWestern), std::end(kWestern),
                              [&](const char *w) { return answer == w; });
    bool fallback_is_850 = upper(fallback) == kCp850;
    // The Western reading: what uchardet says, or the fallback's own.
    Reading western =
        reading_of(hinted ? answer : fallback_is_850 ? kWindows1252 : upper(fallback), bytes);
    long w = plausibility(bytes, western), d = plausibility(bytes, kRead850);
    if (fallback_is_850) {
        if (hinted ? w >= d : w > d) return kReadingNames[western];
        return kCp850;
    }
    if (d > w) return kCp850;
    return hinted ? kReadingNames[western] : fallback;
}

DecodedText decode_text(std::string_view bytes, const std::string &declared,
                        const std::string &fallback, bool trust_declared) {
    DecodedText d;
    bool wide = !declared.empty() && is_wide(declared);
    if (!wide && is_valid_utf8(bytes)) {
        d.text.assign(bytes);
        d.charset = kUtf8;
        blank_nuls(&d.text);
        return d;
    }
    std::string name = declared;
    if (!name.empty() && !trust_declared) {
        std::string u = canonical(name);
        if (is_ascii_name(name) || u == kUtf8)
            name.clear();
        // Text labelled ISO-8859-1 with bytes in 0x80-0x9F, its controls, is
        // windows-1252 (which maps printable characters there).
        else if (u == "ISO-8859-1" && has_c1_bytes(bytes))
            name = kWindows1252;
    }
    if (!name.empty()) {
        bool lossy = false;
        if (convert_to_utf8(bytes, name, &d.text, &lossy)) {
            if (!lossy || trust_declared) {
                d.charset = canonical(name);
                d.lossy = lossy;
                blank_nuls(&d.text);
                return d;
            }
        } else {
            d.declared_unknown = true;
        }
    }
    std::string detected = detect_legacy_charset(bytes, fallback);
    std::string text;
    bool lossy = false;
    if (!convert_to_utf8(bytes, detected, &text, &lossy)) {
        text = replace_invalid_utf8(bytes);
        lossy = true;
    }
    // A declaration that lost bytes stays when the detected set loses them too.
    if (!d.text.empty() && lossy && !d.declared_unknown) {
        d.charset = canonical(name);
        d.lossy = true;
    } else {
        d.text = std::move(text);
        d.charset = detected;
        d.lossy = lossy;
    }
    blank_nuls(&d.text);
    return d;
}

}  // namespace kvxhost
