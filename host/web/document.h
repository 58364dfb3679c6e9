// One document for the page: found in the index by its identifier (nothing
// else is ever opened), its attributes asked from the client module, its
// content read through the module with the document reader that `kvxhost
// read` uses, turned into text (a mail message into its decoded headers and
// body), and the search's words marked in it.
//
// Concurrency: any number at once, each with its own Reader. The module has
// one document open at a time: a reading waits for the others' until the
// deadline. Every module call takes its own turn at the shared module, so a
// slow document holds up searches by one call at most.
#ifndef KVX_HOST_WEB_DOCUMENT_H
#define KVX_HOST_WEB_DOCUMENT_H

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "host/search/search.h"
#include "host/shared_module.h"
#include "host/store/store.h"
#include "host/text/extract.h"

namespace kvxhost::web {

constexpr size_t kMaxShownBytes = 4u << 20;  // content read for the page, at most

enum class DocumentOutcome {
    shown,      // read: the text below
    not_in_index,  // the index holds no document of that identifier
    gone,       // the index holds it, the module says it no longer exists
    unreadable, // the module failed to read it (problem says how)
    busy,       // no turn at the module before the deadline
};

struct DocumentView {
    DocumentOutcome outcome = DocumentOutcome::not_in_index;
    search::Hit hit;      // the stored fields, with the module's attributes
    std::string problem;  // for gone, unreadable and busy: in plain words
    ExtractedText text;   // for shown: the fields; a mail's subject is text.title
    std::vector<store::SnippetPart> title_marked, from_marked, to_marked, body_marked;
    uint64_t bytes = 0;   // content bytes read
    bool cut = false;     // the content is longer than was read
};

DocumentView view_document(store::Reader &index, SharedModule &module, const std::string &id,
                           const std::string &server,
                           const std::string &query_text,
                           std::chrono::steady_clock::time_point deadline);

}  // namespace kvxhost::web

#endif
