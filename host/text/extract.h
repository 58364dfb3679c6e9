// Text extraction: the bytes a module served for one document, and what the
// module said about it, turned into the UTF-8 fields the index stores.
//
// A plain document is its text: well-formed UTF-8 kept, otherwise read in
// the code page the module reports when an administrator chose one (any
// other than the default 4946), else in the character set detected (see
// host/text/charset.h), code page 850 when detection is unsure.
//
// A mail message is parsed with GMime: the subject (the title), From, To
// and Cc decoded from RFC 2047, each a field of its own; every text part with its transfer encoding
// undone and read in its declared character set (detected where that is
// missing, unknown or wrong); HTML parts as their visible text (host/text/
// html.h); of a multipart/alternative the plain part, or the HTML one where
// no plain part exists; the file name of every attachment; the content of
// text attachments and attached messages, the latter with their header
// lines; never the content of any other type. A message GMime cannot parse
// at all is indexed as its raw text.
//
// Bad input is read as far as it goes and flagged: the nesting walked, the
// parts taken and the bytes of each field are bounded (ExtractLimits), and
// nothing but the document and its text is held in memory.
//
// Concurrency: extract_document may run in several threads at once, each on
// its own document. The first call initialises GMime and libxml2 once for
// the process (std::call_once); call init_text_extraction() up front to do
// that at a chosen time. Nothing is ever shut down.
#ifndef KVX_HOST_TEXT_EXTRACT_H
#define KVX_HOST_TEXT_EXTRACT_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kvxhost {

// Changes whenever a document's extracted text can come out differently, so
// that an index made by an older extraction reads its documents again.
constexpr int kExtractionVersion = 1;

// What the module answered for the document. The views must stay valid for
// the call only.
struct DocumentFacts {
    bool is_message = false;     // a message of a mail group (".rmail\" in its identifier)
    int format = -1;             // FID_DOC_FORMAT, -1 when not reported
    int code_page = -1;          // FID_CODE_PAGE, -1 when not reported
    int language = -1;           // FID_LANGUAGE, -1 when not reported
    std::string_view identifier; // the document's identifier (for notes only)
    std::string_view title;      // the title the listing gave, raw
};

struct ExtractLimits {
    size_t max_text_bytes = 64u << 20;   // of the text field
    size_t max_field_bytes = 64u << 10;  // of title, from, to, cc and attachment each
    int max_depth = 64;                  // multiparts and attached messages within each other
    size_t max_parts = 10000;            // MIME parts walked
};

enum class ExtractStatus {
    text,             // a plain document, decoded
    message,          // a message, parsed
    damaged_message,  // a message parsed with faults: broken structure, an unknown
                      // character set, cut encodings; indexed as far as readable
    raw_message,      // a message GMime could not parse: indexed as its raw text
};

// The summary's name of a status: "text", "message", "damaged", "raw".
const char *status_name(ExtractStatus status);

struct ExtractedText {
    std::string title;       // a message's decoded subject; else the listing's title
    std::string from;        // "Name <address>", comma separated
    std::string to;          // To, the same way
    std::string cc;          // Cc, the same way
    std::string attachment;  // file names, one a line
    std::string date;        // a message's Date as written (its own zone), ISO
                             // "YYYY-MM-DDTHH:MM:SS"; "" when it has none or it
                             // cannot be read
    std::string text;        // the body, text attachments, attached messages
    std::string charset;     // what the text was read as ("UTF-8", "CP850", ...;
                             // the distinct sets of a message's parts, comma separated)
    ExtractStatus status = ExtractStatus::text;
    bool truncated = false;  // a limit cut a field, the nesting or the parts
    std::vector<std::string> notes;  // what was wrong, in plain words (a few at most)
    int version = kExtractionVersion;
};

// Initialises GMime and libxml2 for the process, once; later calls return at once.
void init_text_extraction();

// The fields of one document. Never fails: what cannot be read is flagged.
ExtractedText extract_document(std::string_view bytes, const DocumentFacts &facts,
                               const ExtractLimits &limits = ExtractLimits());

// A header value decoded from RFC 2047 encoded-words to UTF-8, unfolded (a
// listing's raw subject shown as a title); raw 8-bit bytes read as by the
// message parser. Bounded to `max_bytes`.
std::string decode_header_text(std::string_view raw, size_t max_bytes = 64u << 10);

}  // namespace kvxhost

#endif
