// The entry point of the text extraction library (host/text/library.h).
#include "host/text/charset.h"
#include "host/text/extract.h"
#include "host/text/library.h"

namespace {

const kvxhost::TextFunctions kFunctions = {
    kvxhost::init_text_extraction, kvxhost::extract_document, kvxhost::decode_header_text,
    kvxhost::to_utf8,             kvxhost::status_name,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) const kvxhost::TextFunctions *
kvxhost_text_functions() {
    return &kFunctions;
}
