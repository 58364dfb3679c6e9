// kvx-html2text INPUT OUTPUT: the project's HTML filter. It parses an HTML
// document with libxml2's HTML parser (recovering from broken markup, never
// touching the network) and writes the document's visible text to OUTPUT as
// UTF-8: no markup, nothing of scripts or style sheets, entities decoded,
// each block element on lines of its own, white space collapsed outside
// <pre>. Exit status 0 on success; otherwise non-zero with a message on
// stderr, and no OUTPUT left behind.
#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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
        return out_;
    }

private:
    std::string out_;
    std::string line_;
    bool pending_space_ = false;
};

void walk(const xmlNode *node, bool in_pre, TextBuilder *b) {
    for (const xmlNode *n = node; n; n = n->next) {
        switch (n->type) {
            case XML_TEXT_NODE:
            case XML_CDATA_SECTION_NODE:
                if (n->content) {
                    const char *text = reinterpret_cast<const char *>(n->content);
                    in_pre ? b->preformatted(text) : b->text(text);
                }
                break;
            case XML_ELEMENT_NODE: {
                if (is_hidden(n->name)) break;
                bool block = is_block(n->name);
                bool pre = in_pre || name_in(n->name, {"pre"});
                if (block) b->line_break();
                if (is_separated(n->name)) b->separate();
                walk(n->children, pre, b);
                if (block) b->line_break();
                if (is_separated(n->name)) b->separate();
                break;
            }
            default:
                break;  // comments, processing instructions, the doctype
        }
    }
}

bool read_all(const char *path, std::string *out) {
    FILE *f = std::fopen(path, "rb");
    if (!f) return false;
    char buf[65536];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
    bool ok = !std::ferror(f);
    int saved = errno;
    std::fclose(f);
    errno = saved;
    return ok;
}

int fail(const char *what, const char *path) {
    std::fprintf(stderr, "kvx-html2text: %s %s: %s\n", what, path, std::strerror(errno));
    return kExitFailed;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: kvx-html2text INPUT OUTPUT\n");
        return kExitUsage;
    }
    const char *input = argv[1];
    const char *output = argv[2];

    std::string html;
    if (!read_all(input, &html)) return fail("cannot read", input);

    if (html.size() > static_cast<size_t>(INT_MAX)) {
        std::fprintf(stderr, "kvx-html2text: %s is too large\n", input);
        return kExitFailed;
    }
    std::string text;
    if (!html.empty()) {
        htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), input,
                                        nullptr,
                                        HTML_PARSE_RECOVER | HTML_PARSE_NONET |
                                            HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING);
        if (!doc) {
            std::fprintf(stderr, "kvx-html2text: cannot parse %s\n", input);
            return kExitFailed;
        }
        TextBuilder builder;
        walk(xmlDocGetRootElement(doc), false, &builder);
        xmlFreeDoc(doc);
        text = builder.finish();
    }
    xmlCleanupParser();

    FILE *out = std::fopen(output, "wb");
    if (!out) return fail("cannot create", output);
    bool ok = std::fwrite(text.data(), 1, text.size(), out) == text.size();
    ok = (std::fclose(out) == 0) && ok;
    if (!ok) {
        int saved = errno;
        std::remove(output);
        errno = saved;
        return fail("cannot write", output);
    }
    return 0;
}
