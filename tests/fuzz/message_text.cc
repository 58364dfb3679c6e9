// Fuzz target: the message-to-text extraction (kvxhost::extract_document on
// a mail message), and the same bytes as a plain file.
//
// The input is the message as a module serves it. Beyond not crashing,
// hanging or growing without bound, the target checks what the extraction
// promises the index: every field is well-formed UTF-8 without NUL bytes,
// the one-line fields hold no line end, each field keeps to its limit, and
// the status and the truncation flag say what happened.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "host/text/extract.h"
#include "host/text/utf8.h"

namespace {

[[noreturn]] void fail(int line, const char *what) {
    std::fprintf(stderr, "\n==kvxfuzz== broken promise at %s:%d: %s\n", __FILE__, line, what);
    std::fflush(stderr);
    std::abort();
}

#define CHECK(cond)                      \
    do {                                 \
        if (!(cond)) fail(__LINE__, #cond); \
    } while (0)

bool clean(const std::string &s) {
    return kvxhost::is_valid_utf8(s) && s.find('\0') == std::string::npos;
}

bool one_line(const std::string &s) {
    return s.find_first_of("\r\n\t") == std::string::npos;
}

void check(const kvxhost::ExtractedText &x, const kvxhost::ExtractLimits &limits) {
    for (const std::string *f : {&x.title, &x.from, &x.to, &x.cc, &x.attachment, &x.text}) CHECK(clean(*f));
    CHECK(one_line(x.title) && one_line(x.from) && one_line(x.to) &&
          one_line(x.cc));
    CHECK(x.attachment.find('\r') == std::string::npos);
    for (const std::string *f : {&x.title, &x.from, &x.to, &x.cc, &x.attachment})
        CHECK(f->size() <= limits.max_field_bytes);
    CHECK(x.text.size() <= limits.max_text_bytes);
    CHECK(x.notes.size() <= 8);
    CHECK(x.version == kvxhost::kExtractionVersion);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    kvxhost::init_text_extraction();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char *>(data), size);
    // Small limits, so that the fuzzer reaches them.
    kvxhost::ExtractLimits limits;
    limits.max_text_bytes = 4096;
    limits.max_field_bytes = 256;
    limits.max_depth = 12;
    limits.max_parts = 64;

    kvxhost::DocumentFacts mail;
    mail.is_message = true;
    mail.code_page = 819;
    mail.title = bytes.substr(0, 200);
    kvxhost::ExtractedText x = kvxhost::extract_document(bytes, mail, limits);
    check(x, limits);
    CHECK(x.status == kvxhost::ExtractStatus::message ||
          x.status == kvxhost::ExtractStatus::damaged_message ||
          x.status == kvxhost::ExtractStatus::raw_message);
    // A raw message's text is the input itself, as far as the limit goes.
    if (x.status == kvxhost::ExtractStatus::raw_message && size > limits.max_text_bytes)
        CHECK(x.truncated);

    kvxhost::DocumentFacts file;
    file.code_page = size > 0 && data[0] & 1 ? 1252 : 4946;
    kvxhost::ExtractedText p = kvxhost::extract_document(bytes, file, limits);
    check(p, limits);
    CHECK(p.status == kvxhost::ExtractStatus::text);
    if (size > limits.max_text_bytes) CHECK(p.truncated);
    CHECK(kvxhost::is_valid_utf8(kvxhost::decode_header_text(bytes, 256)));
    return 0;
}
