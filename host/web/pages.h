// The server's answers, as HTML pages (on the page template of
// host/web/assets/layout.html) and as JSON for /api/: the search page, the
// document page and the error page. Every text from the index, the module,
// a document or the request is escaped where it is written (host/web/html.h).
// Pure functions; safe from any thread.
#ifndef KVX_HOST_WEB_PAGES_H
#define KVX_HOST_WEB_PAGES_H

#include <string>

#include "host/search/search.h"
#include "host/web/document.h"
#include "host/web/params.h"

namespace kvxhost::web {

// The search page before any search: the box and how to use it.
std::string start_page();
// The search page with a search's hits, facets and pages.
std::string search_page(const SearchParams &p, const search::Response &r);
std::string search_json(const SearchParams &p, const search::Response &r);

// A document that was found in the index: shown, gone, unreadable or busy.
std::string document_page(const DocParams &p, const DocumentView &v);
std::string document_json(const DocumentView &v);

// An error: its HTTP status and what went wrong, with the words searched
// for back in the box.
std::string error_page(int status, const std::string &message, const std::string &query = "");
std::string error_json(int status, const std::string &message);

}  // namespace kvxhost::web

#endif
