// HTML to text as one library function: what kvx-html2text and the HTML
// mail parts share.
#include <string>

#include <gtest/gtest.h>

#include "host/text/html.h"

using kvxhost::html_to_text;
using kvxhost::HtmlResult;

namespace {

std::string text_of(const std::string &html, const char *encoding = "UTF-8") {
    std::string text;
    EXPECT_EQ(html_to_text(html, encoding, &text), HtmlResult::ok);
    return text;
}

TEST(HtmlToText, VisibleTextOnlyWithEntitiesDecodedAndBlocksOnLines) {
    EXPECT_EQ(text_of("<html><head><title>T</title><style>p{x:y}</style></head><body>"
                      "<script>alert(1)</script><p>Caf&eacute; &amp;  Kuchen</p>"
                      "<table><tr><td>a</td><td>b</td></tr></table><pre>  x\n  y</pre>"
                      "<noscript>n</noscript><!-- c --></body></html>"),
              "T\nCafé & Kuchen\na b\n  x\n  y\n");
}

TEST(HtmlToText, TheEncodingGivenWinsOverTheDocumentsOwn) {
    // A mail part converted to UTF-8 before: a stale <meta> must not undo that.
    std::string html =
        "<html><head><meta http-equiv=\"Content-Type\" content=\"text/html; "
        "charset=iso-8859-1\"></head><body>Gr\xC3\xBC\xC3\x9F" "e</body></html>";
    EXPECT_EQ(text_of(html), "Grüße\n");
    // Without one, the document's own declaration counts.
    EXPECT_EQ(text_of("<meta charset=\"iso-8859-1\"><p>Gr\xFC\xDF" "e</p>", nullptr), "Grüße\n");
}

TEST(HtmlToText, DeepNestingAndEmptyPages) {
    std::string nested;
    for (int i = 0; i < 100; ++i) nested += "<div><span>";
    EXPECT_EQ(text_of(nested + "tief"), "tief\n");
    // Past what the parser takes: no crash, whatever text it keeps.
    std::string deep;
    for (int i = 0; i < 100000; ++i) deep += "<div><span>";
    std::string text;
    EXPECT_EQ(html_to_text(deep + "tief", "UTF-8", &text), HtmlResult::ok);
    text = "stale";
    EXPECT_EQ(html_to_text("", nullptr, &text), HtmlResult::ok);
    EXPECT_EQ(text, "");
}

}  // namespace
