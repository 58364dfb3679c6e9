// Preparing one document for the index: reading it through the server module
// (LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT in 4,000-byte pieces, LIB_CLOSE_DOC),
// decoding its text and filling the store's document with its fields. The
// crawl's writer takes the result as it is; nothing here touches the index,
// so preparation can run wherever the module is loaded (this process, or a
// worker process with its own module context).
//
// The module serves one call at a time per process: a Preparer is used from
// one thread.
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

// The document as the listing names it, before anything is read: its
// identifier, group, kind and timestamps.
store::Document listed_document(const ReadJob &job);

// Reads and converts one document. A failure of the module is recorded in
// the document (rc, failed_in, diag), never thrown. `max_bytes` bounds the
// content taken (0: no bound); a longer one is cut and noted "truncated".
store::Document prepare_document(Module &m, const ReadJob &job, uint64_t max_bytes);

}  // namespace kvxhost::crawl

#endif
