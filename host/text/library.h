// The text extraction as kvxhost's commands reach it: a library of its own
// (<libdir>/kvxhost/text.so, built from host/text/ with GMime, uchardet and
// libxml2), loaded by the processes that read documents (a crawl and its
// workers, `read --text`, the search page's document view) when they first
// need it, so that every other command starts without those libraries.
#ifndef KVX_HOST_TEXT_LIBRARY_H
#define KVX_HOST_TEXT_LIBRARY_H

#include <cstddef>
#include <string>
#include <string_view>

#include "host/text/extract.h"

namespace kvxhost {

// What the library gives: the functions of host/text/extract.h and
// host/text/charset.h that the commands use.
struct TextFunctions {
    void (*init_text_extraction)();
    ExtractedText (*extract_document)(std::string_view bytes, const DocumentFacts &facts,
                                      const ExtractLimits &limits);
    std::string (*decode_header_text)(std::string_view raw, size_t max_bytes);
    std::string (*to_utf8)(std::string_view bytes, int code_page);
    const char *(*status_name)(ExtractStatus status);
};

// Loads the library once for the process; false with why when it cannot
// be loaded (a command that needs it says so and stops before it starts).
bool load_text_library(std::string *error);

// The library's functions, loading it when needed. Throws
// std::runtime_error when it cannot be loaded.
const TextFunctions &text_library();

}  // namespace kvxhost

#endif
