// Writing text into HTML. Everything that comes from documents, titles,
// names, identifiers or the request goes through escape() (or url_param()
// inside a link) where it meets the page; the page's own markup is the only
// text written as it is. Pure functions; safe from any thread.
#ifndef KVX_HOST_WEB_HTML_H
#define KVX_HOST_WEB_HTML_H

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "host/store/store.h"

namespace kvxhost::web {

// `text` as HTML text or attribute value: & < > " ' as entities, bytes that
// are not UTF-8 and control characters other than tab and line breaks as
// U+FFFD.
std::string escape(std::string_view text);

// Snippet or document runs, the matched ones in <mark>, all escaped.
std::string marked(const std::vector<store::SnippetPart> &parts);

// A percent-encoded query parameter value (every byte but A-Z a-z 0-9 - _ . ~).
std::string url_param(std::string_view value);

// `page` with each {{name}} replaced by its value, which must already be HTML.
// A placeholder without a value stays empty.
std::string fill(std::string_view page,
                 const std::vector<std::pair<std::string_view, std::string>> &values);

}  // namespace kvxhost::web

#endif
