// Preparing one document for the index: reading it through the server module
// (LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT in 4,000-byte pieces, LIB_CLOSE_DOC),
// turning its bytes into text with the text extraction (host/text/extract.h:
// a message's decoded headers, text parts and attachment names, a file's
// text in its character set) and filling the store's document with its
// fields, the character sets and the extraction's version and outcome. The
// crawl's writer takes the result as it is; nothing here touches the index,
// so preparation can run wherever the module is loaded (this process, or a
// worker process with its own module context).
//
// The module serves one call at a time per process: documents are prepared
// in one thread of a process.
#ifndef KVX_HOST_CRAWL_PREPARE_H
#define KVX_HOST_CRAWL_PREPARE_H

#include <cstdint>
#include <string>

#include "host/module.h"
#include "host/store/store.h"

namespace kvxhost::crawl {

// One document the listing named and the crawl decided to read.
struct ReadJob {
    std::string id;
    std::string group;
    std::string title;     // as listed (bytes in the document's code page)
    std::string modified;  // the listed timestamp (ISO), "" when none came
};

// True for an identifier that names a message inside a mailbox group.
bool is_mail_identifier(const std::string &id);

// The version of the text extraction this process indexes with:
// kExtractionVersion, or 0 while the environment variable KVX_NO_EXTRACT is
// set to anything but "" or "0". That is a diagnostic: each document's raw
// bytes are indexed as its text, decoded from the code page the module
// reports, as a measure of what the extraction costs. A document read by
// another version than this one is read again.
int extraction_version();

// The document as the listing names it, before anything is read: its
// identifier, group, kind and timestamps.
store::Document listed_document(const ReadJob &job);

// A document recorded as failed without being read (`rc`, failed_in
// "worker", `diag`): what the listing told, its title converted as for a
// document whose reading failed.
store::Document unread_document(const ReadJob &job, uint32_t rc, const std::string &diag);

// Reads and converts one document. A failure of the module is recorded in
// the document (rc, failed_in, diag), never thrown. `max_bytes` bounds the
// content taken (0: no bound); a longer one is cut and noted "truncated".
// What the extraction found wrong is noted in diag as well.
store::Document prepare_document(Module &m, const ReadJob &job, uint64_t max_bytes);

}  // namespace kvxhost::crawl

#endif
