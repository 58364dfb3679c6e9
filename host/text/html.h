// HTML to text: a document parsed with libxml2's HTML parser (recovering
// from broken markup, never touching the network) and turned into its
// visible text as UTF-8: no markup, nothing of scripts or style sheets,
// entities decoded, each block element on lines of its own, white space
// collapsed outside <pre>. Used by kvx-html2text and by the extraction of
// HTML mail parts. Safe to call from several threads at once; the first call
// initialises libxml2 (a program that cleans libxml2 up calls
// xmlCleanupParser itself, after the last call).
#ifndef KVX_HOST_TEXT_HTML_H
#define KVX_HOST_TEXT_HTML_H

#include <string>
#include <string_view>

namespace kvxhost {

enum class HtmlResult {
    ok,
    too_large,   // longer than the parser takes (INT_MAX bytes)
    unparsable,  // the parser gave no document at all
};

// Initialises libxml2 for the process, once (html_to_text does it on its first call).
void init_html_to_text();

// The visible text of `html` into *text (replaced). `encoding` names the
// character set of `html` (an iconv or IANA name), or is null to let the
// parser find it (a byte order mark, a <meta> charset, else ISO-8859-1 for
// 8-bit bytes that are not UTF-8). An empty page is an empty text.
HtmlResult html_to_text(std::string_view html, const char *encoding, std::string *text);

}  // namespace kvxhost

#endif
