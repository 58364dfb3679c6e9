// Fuzz target: the builder's language detection of one text line. The word
// check that passes a line by without running the patterns must never change
// the answer: for every line, LanguageDetector::match gives what running both
// regular expressions on it gives. Lines reach the detector as C strings
// without their line end; the input is cut at its first NUL.
#include <cstdint>
#include <cstring>
#include <string>

#include "mailindex/language.h"
#include "tests/fuzz/fuzz_support.h"

namespace {
kvx::LanguageDetector *g_detector = nullptr;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    g_detector = new kvx::LanguageDetector();
    if (!g_detector->compile()) kvxfuzz::fail(__FILE__, __LINE__, "compile");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string line(reinterpret_cast<const char *>(data),
                     strnlen(reinterpret_cast<const char *>(data), size));
    kvxfuzz::ExactBuffer copy(line.c_str(), line.size() + 1);
    const char *text = reinterpret_cast<const char *>(copy.data());
    kvx::LanguageHits fast = g_detector->match(text);
    kvx::LanguageHits full = g_detector->match_every_line(text);
    FUZZ_CHECK(fast.german == full.german && fast.english == full.english);
    return 0;
}
