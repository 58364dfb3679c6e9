// Fuzz target: the message-to-text extraction (kvxhost::extract_document on
// a mail message), and the same bytes as a plain file.
//
// The input is the message as a module serves it. Beyond not crashing,
// hanging or growing without bound, the target checks what the extraction
// promises the index: every field is well-formed UTF-8 without NUL bytes,
// the one-line fields hold no line end, each field keeps to its limit, and
// the status and the truncation flag say what happened.
#include <cstdint>
#include <string>
#include <string_view>

#include "host/text/extract.h"
#include "host/text/utf8.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

bool clean(const std::string &s) {
    return kvxhost::is_valid_utf8(s) && s.find('\0') == std::string::npos;
}

bool one_line(const std::string &s) {
    return s.find_first_of("\r\n\t") == std::string::npos;
}

void check(const kvxhost::ExtractedText &x, const kvxhost::ExtractLimits &limits) {
    for (const std::string *f : {&x.title, &x.from, &x.to, &x.cc, &x.attachment, &x.text})
        FUZZ_CHECK(clean(*f));
    FUZZ_CHECK(one_line(x.title) && one_line(x.from) && one_line(x.to) && one_line(x.cc));
    FUZZ_CHECK(x.attachment.find('\r') == std::string::npos);
    for (const std::string *f : {&x.title, &x.from, &x.to, &x.cc, &x.attachment})
        FUZZ_CHECK(f->size() <= limits.max_field_bytes);
    FUZZ_CHECK(x.text.size() <= limits.max_text_bytes);
    FUZZ_CHECK(x.notes.size() <= 8);
    FUZZ_CHECK(x.version == kvxhost::kExtractionVersion);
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
    FUZZ_CHECK(x.status == kvxhost::ExtractStatus::message ||
          x.status == kvxhost::ExtractStatus::damaged_message ||
          x.status == kvxhost::ExtractStatus::raw_message);
    // A raw message's text is the input itself, as far as the limit goes.
    if (x.status == kvxhost::ExtractStatus::raw_message && size > limits.max_text_bytes)
        FUZZ_CHECK(x.truncated);

    kvxhost::DocumentFacts file;
    file.code_page = size > 0 && data[0] & 1 ? 1252 : 4946;
    kvxhost::ExtractedText p = kvxhost::extract_document(bytes, file, limits);
    check(p, limits);
    FUZZ_CHECK(p.status == kvxhost::ExtractStatus::text);
    if (size > limits.max_text_bytes) FUZZ_CHECK(p.truncated);
    FUZZ_CHECK(kvxhost::is_valid_utf8(kvxhost::decode_header_text(bytes, 256)));
    return 0;
}
