// Fixture text in legacy character sets: UTF-8 written in another set with
// iconv, for the tests of the text extraction and of the crawl.
#ifndef KVX_TESTS_SUPPORT_CHARSETS_H
#define KVX_TESTS_SUPPORT_CHARSETS_H

#include <iconv.h>

#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace kvxtest {

// `utf8` written in `charset` (every character must exist there).
inline std::string encode(std::string_view utf8, const char *charset) {
    iconv_t cd = iconv_open(charset, "UTF-8");
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        ADD_FAILURE() << "no converter to " << charset;
        return "";
    }
    std::string out(utf8.size() * 4 + 16, '\0');
    char *in = const_cast<char *>(utf8.data());
    size_t in_left = utf8.size();
    char *o = out.data();
    size_t o_left = out.size();
    if (iconv(cd, &in, &in_left, &o, &o_left) == static_cast<size_t>(-1))
        ADD_FAILURE() << "cannot write \"" << utf8 << "\" in " << charset;
    iconv_close(cd);
    out.resize(out.size() - o_left);
    return out;
}

}  // namespace kvxtest

#endif
