// HTML escaping, marked runs, link parameters and the page templates.
#include "host/web/html.h"

#include <httplib.h>

#include "host/text/utf8.h"

namespace kvxhost::web {

// Produces the HTML fragments and link values that pages are put together from. escape walks its
// input by UTF-8 sequence and copies, replaces or turns each one into an entity; marked applies it
// to every run and adds the tags around the matched ones. fill inserts its values unchanged, so
// escaping has to happen before they get there.
std::string escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (size_t i = 0; i < text.size();) {
        size_t n = utf8_sequence_length(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
            continue;
        }
        // No byte of a longer sequence is below 0x80, so none of them can be a character the
        // switch below handles.
        if (n > 1) {
            out.append(text.substr(i, n));
            i += n;
            continue;
        }
        char c = text[i++];
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#39;"; break;
        case '\t':
        case '\n':
        case '\r': out += c; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
                out += "\xEF\xBF\xBD";
            else
                out += c;
        }
    }
    return out;
}

std::string marked(const std::vector<store::SnippetPart> &parts) {
    std::string out;
    for (const auto &p : parts) {
        if (p.match) out += "<mark>";
        out += escape(p.text);
        if (p.match) out += "</mark>";
    }
    return out;
}

std::string url_param(std::string_view value) {
    // The library leaves !*'() as they are; they are encoded too, so that a
    // link is the same in every context it is written into.
    std::string encoded = httplib::detail::encode_query_param(std::string(value));
    std::string out;
    // Percent signs pass through, so what the library has already encoded is not encoded twice.
    for (char c : encoded) {
        switch (c) {
        case '!': out += "%21"; break;
        case '*': out += "%2A"; break;
        case '\'': out += "%27"; break;
        case '(': out += "%28"; break;
        case ')': out += "%29"; break;
        default: out += c;
        }
    }
    return out;
}

std::string fill(std::string_view page,
                 const std::vector<std::pair<std::string_view, std::string>> &values) {
    std::string out;
    out.reserve(page.size() * 2);
    for (size_t i = 0; i < page.size();) {
        size_t open = page.find("{{", i);
        // Without an opening, close becomes npos as well, so one test covers both a page with no
        // more placeholders and one left unclosed; the rest is then copied as it stands.
        size_t close = open == std::string_view::npos ? open : page.find("}}", open + 2);
        if (close == std::string_view::npos) {
            out.append(page.substr(i));
            break;
        }
        out.append(page.substr(i, open - i));
        std::string_view name = page.substr(open + 2, close - open - 2);
        for (const auto &[key, value] : values)
            if (key == name) {
                // The value goes straight to the output and the scan continues in the page, so
                // braces inside a value are not expanded: a query of {{main}} appears as typed.
                out += value;
                break;
            }
        i = close + 2;
    }
    return out;
}

}  // namespace kvxhost::web
