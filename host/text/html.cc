// HTML to text on libxml2's HTML parser. The tree is walked with a stack of
// its own, so a page nested as deep as the parser allows costs no deeper
// recursion here.
#include "host/text/html.h"

#include <libxml/HTMLparser.h>
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <climits>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <vector>

namespace kvxhost {

namespace {

bool name_in(const xmlChar *name, std::initializer_list<const char *> names) {
    for (const char *n : names)
        if (xmlStrcasecmp(name, reinterpret_cast<const xmlChar *>(n)) == 0) return true;
    return false;
}

bool is_hidden(const xmlChar *name) {
    return name_in(name, {"script", "style", "noscript", "template"});
}

bool is_block(const xmlChar *name) {
    return name_in(name, {"p",      "div",        "h1",    "h2",   "h3",      "h4",
                          "h5",     "h6",         "li",    "br",   "tr",      "table",
                          "ul",     "ol",         "pre",   "blockquote", "title",
                          "section", "article",   "header", "footer", "dl", "dt", "dd",
                          "hr",     "form",       "nav",   "aside", "main",   "figure",
                          "figcaption", "address", "caption", "thead", "tbody", "tfoot"});
}

// Table cells and the like sit side by side: keep their words apart.
bool is_separated(const xmlChar *name) { return name_in(name, {"td", "th", "img"}); }

// Collects the text line by line.
class TextBuilder {
public:
    // Ends the current line, if it holds anything.
    void line_break() {
        while (!line_.empty() && line_.back() == ' ') line_.pop_back();
        if (!line_.empty()) {
            out_ += line_;
            out_ += '\n';
        }
        line_.clear();
        pending_space_ = false;
    }

    void separate() {
        if (!line_.empty()) pending_space_ = true;
    }

    // Text outside <pre>: every run of white space becomes one blank.
    void text(const char *s) {
        for (const char *p = s; *p; ++p) {
            unsigned char c = static_cast<unsigned char>(*p);
            bool nbsp = c == 0xC2 && static_cast<unsigned char>(p[1]) == 0xA0;
            if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || nbsp) {
                if (nbsp) ++p;
                if (!line_.empty()) pending_space_ = true;
                continue;
            }
            if (pending_space_) line_ += ' ';
            pending_space_ = false;
            line_ += static_cast<char>(c);
        }
    }

    // Text inside <pre>: kept as it stands, its line ends included.
    void preformatted(const char *s) {
        if (pending_space_) line_ += ' ';
        pending_space_ = false;
        for (const char *p = s; *p; ++p) {
            if (*p == '\r') continue;
            if (*p == '\n') {
                out_ += line_;
                out_ += '\n';
                line_.clear();
            } else {
                line_ += *p;
            }
        }
    }

    std::string finish() {
        line_break();
        return std::move(out_);
    }

private:
    std::string out_;
    std::string line_;
    bool pending_space_ = false;
};

// Depth first through the tree: an element's line break and separation
// before its children and again after them.
void walk(const xmlNode *root, TextBuilder *b) {
    struct Frame {
        const xmlNode *next;   // the next sibling to visit
        bool in_pre;
        const xmlNode *owner;  // the element whose children these are
    };
    std::vector<Frame> stack{{root, false, nullptr}};
    while (!stack.empty()) {
        Frame &f = stack.back();
        const xmlNode *n = f.next;
        if (!n) {
            const xmlNode *owner = f.owner;
            stack.pop_back();
            if (owner && is_block(owner->name)) b->line_break();
            if (owner && is_separated(owner->name)) b->separate();
            continue;
        }
        f.next = n->next;
        bool in_pre = f.in_pre;
        switch (n->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (n->content) {
                    const char *text = reinterpret_cast<const char *>(n->content);
                    in_pre ? b->preformatted(text) : b->text(text);
                }
                break;
            case XML_ELEMENT_NODE:
                if (is_hidden(n->name)) break;
                if (is_block(n->name)) b->line_break();
                if (is_separated(n->name)) b->separate();
                stack.push_back({n->children, in_pre || name_in(n->name, {"pre"}), n});
                break;
            default:
                break;  // comments, processing instructions, the doctype
        }
    }
}

struct DocFree {
    void operator()(xmlDoc *d) const { xmlFreeDoc(d); }
};

}  // namespace

void init_html_to_text() {
    static std::once_flag initialised;
    std::call_once(initialised, [] { xmlInitParser(); });
}

HtmlResult html_to_text(std::string_view html, const char *encoding, std::string *text) {
    text->clear();
    if (html.empty()) return HtmlResult::ok;
    if (html.size() > static_cast<size_t>(INT_MAX)) return HtmlResult::too_large;
    init_html_to_text();
    std::unique_ptr<xmlDoc, DocFree> doc(
        htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, encoding,
                       HTML_PARSE_RECOVER | HTML_PARSE_NONET | HTML_PARSE_NOERROR |
                           HTML_PARSE_NOWARNING));
    if (!doc) return HtmlResult::unparsable;
    TextBuilder builder;
    walk(xmlDocGetRootElement(doc.get()), &builder);
    *text = builder.finish();
    return HtmlResult::ok;
}

}  // namespace kvxhost
