// kvx-html2text INPUT OUTPUT: the project's HTML filter. It parses an HTML
// document with libxml2's HTML parser (recovering from broken markup, never
// touching the network) and writes the document's visible text to OUTPUT as
// UTF-8: no markup, nothing of scripts or style sheets, entities decoded,
// each block element on lines of its own, white space collapsed outside
// <pre>. Exit status 0 on success; otherwise non-zero with a message on
// stderr, and no OUTPUT left behind.
#include <libxml/parser.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "host/text/html.h"

namespace {

constexpr int kExitFailed = 1;
constexpr int kExitUsage = 2;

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

    std::string text;
    switch (kvxhost::html_to_text(html, nullptr, &text)) {
        case kvxhost::HtmlResult::ok:
            break;
        case kvxhost::HtmlResult::too_large:
            std::fprintf(stderr, "kvx-html2text: %s is too large\n", input);
            return kExitFailed;
        case kvxhost::HtmlResult::unparsable:
            std::fprintf(stderr, "kvx-html2text: cannot parse %s\n", input);
            return kExitFailed;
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
