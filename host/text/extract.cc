// Text extraction: plain documents through the character-set rule, mail
// messages through GMime (see host/text/extract.h for what is taken).
//
// GMime keeps the parsed message's part contents as windows onto one copy
// of the message, so a part's content is decoded only when it is text, from
// that window, a piece at a time and never past the text limit. GMime's own
// parser stops nesting at 1024 levels and reports it; the walk here stops at
// ExtractLimits::max_depth.
#include "host/text/extract.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>

#include "host/text/charset.h"
#include "host/text/html.h"
#include "host/text/utf8.h"

namespace kvxhost {

namespace {

// Bounds the list of notes in a result. Notes past the eighth are dropped, but the damaged and
// truncated flags are still set.
constexpr size_t kMaxNotes = 8;
constexpr size_t kReadPiece = 64 << 10;
// How far into a message body the opening line of an undeclared multipart is looked for.
constexpr size_t kPreambleScan = 4096;

// Owns one GObject reference.
template <typename T>
class Ref {
public:
    // Takes over the reference the caller holds without adding one, so it fits the results of
    // GMime calls that return a new object. Null is allowed and is skipped on release.
    explicit Ref(T *p = nullptr) : p_(p) {}
    ~Ref() {
        if (p_) g_object_unref(p_);
    }
    // A copy would hold the same pointer without a reference of its own, and the object would be
    // released twice.
    Ref(const Ref &) = delete;
    Ref &operator=(const Ref &) = delete;
    T *get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }

private:
    T *p_;
};

struct OptionsFree {
    void operator()(GMimeParserOptions *o) const { g_mime_parser_options_free(o); }
};
using Options = std::unique_ptr<GMimeParserOptions, OptionsFree>;

struct GFree {
    void operator()(char *p) const { g_free(p); }
};

// Raw 8-bit header bytes: UTF-8 where they are, else windows-1252.
const char *kHeaderFallbacks[] = {"UTF-8", "windows-1252", nullptr};

// Fresh options per call, so the warning callback that parse() sets on its own set does not reach
// decode_header_text(), which has no Extraction to report to.
Options new_options() {
    Options o(g_mime_parser_options_new());
    g_mime_parser_options_set_fallback_charsets(o.get(), kHeaderFallbacks);
    return o;
}

// Control characters (line ends of folded or broken headers, tabs) become
// blanks in a one-line field; runs of blanks one.
std::string one_line(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool blank = false;
    for (char c : s) {
        // Compared as unsigned: where char is signed, bytes from 0x80 up would be negative, fall
        // below 0x20 and turn UTF-8 letters into blanks.
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7F || c == ' ') {
            // A blank is only remembered here and written before the next visible character.
            // Leading blanks are dropped because out is still empty, trailing ones because nothing
            // follows: "\tRe:\r\n  plan " gives "Re: plan".
            blank = !out.empty();
            continue;
        }
        if (blank) out += ' ';
        blank = false;
        out += c;
    }
    return out;
}

// The structure faults GMime reports that leave part of a message unread or
// misread. Sloppiness that GMime reads around (duplicate headers, 8-bit
// header bytes, a bad encoded-word) is no damage.
const char *damage_of(GMimeParserWarning code) {
    switch (code) {
        case GMIME_WARN_MALFORMED_MULTIPART: return "a multipart without parts";
        case GMIME_WARN_TRUNCATED_MESSAGE: return "the message is cut short";
        case GMIME_WARN_MALFORMED_MESSAGE: return "the message is malformed";
        case GMIME_CRIT_INVALID_HEADER_NAME: return "an invalid header name";
        case GMIME_CRIT_CONFLICTING_HEADER: return "conflicting headers";
        case GMIME_CRIT_CONFLICTING_PARAMETER: return "conflicting header parameters";
        case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY: return "a multipart without a boundary";
        case GMIME_CRIT_NESTING_OVERFLOW: return "parts nested too deep for the parser";
        case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT: return "a part without headers or content";
        // Null tells on_warning() to ignore the report, so the message keeps its undamaged status.
        default: return nullptr;
    }
}

// A mail body whose headers do not say it is multipart (mailboxes whose
// visible headers leave out the MIME ones), but whose lines are: the first
// line that opens a part, and a closing line for it further on. The
// boundary, or "" when the body has no such shape.
std::string undeclared_boundary(std::string_view body) {
    size_t pos = 0;
    // The limit applies to where a line starts. The closing line may lie anywhere later in the
    // body.
    while (pos < std::min(body.size(), kPreambleScan)) {
        size_t end = body.find('\n', pos);
        if (end == std::string_view::npos) break;
        std::string_view line = body.substr(pos, end - pos);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos = end + 1;
        // Lines that do not start with two dashes and at least one more character are preamble and
        // are passed over. The first line that does decides the answer; later ones are not tried.
        if (line.size() < 3 || line.substr(0, 2) != "--") continue;
        std::string_view boundary = line.substr(2);
        while (!boundary.empty() && (boundary.back() == ' ' || boundary.back() == '\t'))
            boundary.remove_suffix(1);
        // A MIME boundary has at most 70 characters. A quote is refused because extract_message()
        // puts the boundary between quotes in a header line. A mail signature line "-- " trims to
        // an empty boundary and ends here.
        if (boundary.empty() || boundary.size() > 70 ||
            boundary.find('"') != std::string_view::npos)
            return "";
        std::string close = "\n--" + std::string(boundary) + "--";
        // The search starts at pos - 1, the line feed that ends the opening line, because close
        // begins with a line feed. This way a closing line directly below the opening one is found
        // too.
        return body.find(close, pos - 1) != std::string_view::npos ? std::string(boundary) : "";
    }
    return "";
}

// Collects the fields of one document into the caller's ExtractedText and enforces the limits. For
// mail, message() fills the header fields and walk() descends through the parts; plain files and
// raw text use just the add_ methods, note() and cut(). The object belongs to one reading: its
// part count, charset set and flags start empty and are not reset. It holds references, so limits
// and result must outlive it.
class Extraction {
public:
    Extraction(const ExtractLimits &limits, ExtractedText *out) : limits_(limits), out_(*out) {}

    // A text already in the list is not added again, so a fault repeated in many parts takes one
    // place of the eight.
    void note(std::string what) {
        if (out_.notes.size() < kMaxNotes &&
            std::find(out_.notes.begin(), out_.notes.end(), what) == out_.notes.end())
            out_.notes.push_back(std::move(what));
    }

    // Sets the flag before the note, which may be dropped as a duplicate or for lack of room. The
    // flag is what extract_parsed() turns into the status.
    void damage(std::string what) {
        damaged_ = true;
        note(std::move(what));
    }

    bool damaged() const { return damaged_; }

    // Marks content left out because of a limit. This is kept apart from damage: a truncated
    // message that is otherwise sound keeps the status message.
    void cut(std::string what) {
        out_.truncated = true;
        note(std::move(what));
    }

    // Appends a block of UTF-8 text to the text field, on lines of its own.
    void add_text(std::string_view utf8) {
        if (utf8.empty()) return;
        // Reached when text arrives after the limit was hit. The flag avoids appending a block
        // just to cut it off again.
        if (text_full_) {
            cut("text longer than " + std::to_string(limits_.max_text_bytes) + " bytes");
            return;
        }
        std::string &t = out_.text;
        if (!t.empty() && t.back() != '\n') t += '\n';
        t.append(utf8);
        // Appends first and trims afterwards, so the added line feed counts towards the limit as
        // well. Text that ends exactly at the limit does not set text_full_; the next block does.
        if (truncate_utf8(&t, limits_.max_text_bytes)) {
            text_full_ = true;
            cut("text longer than " + std::to_string(limits_.max_text_bytes) + " bytes");
        }
    }

    bool text_full() const { return text_full_; }

    // Appends `value` to a one-line field, after `separator`.
    void add_field(std::string *field, std::string_view value, const char *separator) {
        // Values are cleaned before they are joined. Since one_line() removes line feeds, the "\n"
        // between attachment names can only be a separator.
        std::string v = one_line(replace_invalid_utf8(value));
        if (v.empty()) return;
        if (!field->empty()) *field += separator;
        *field += v;
        if (truncate_utf8(field, limits_.max_field_bytes))
            cut("a header field longer than " + std::to_string(limits_.max_field_bytes) +
                " bytes");
    }

    void add_charset(const std::string &charset) {
        // Empty names and names seen before are skipped, so the list reads in order of first
        // appearance, for example "UTF-8,WINDOWS-1252".
        if (charset.empty() || !charsets_.insert(charset).second) return;
        if (!out_.charset.empty()) out_.charset += ',';
        out_.charset += charset;
    }

    // The header fields of the message, and its parts.
    void message(GMimeMessage *m) {
        if (const char *subject = g_mime_message_get_subject(m))
            add_field(&out_.title, subject, " ");
        add_field(&out_.from, addresses(g_mime_message_get_from(m)), ", ");
        add_field(&out_.to, addresses(g_mime_message_get_to(m)), ", ");
        add_field(&out_.cc, addresses(g_mime_message_get_cc(m)), ", ");
        if (GDateTime *date = g_mime_message_get_date(m)) {  // owned by the message
            // The time is written as it stands in the date's own zone, and the offset is left out
            // of the format.
            if (gchar *iso = g_date_time_format(date, "%Y-%m-%dT%H:%M:%S")) {
                out_.date = iso;
                g_free(iso);
            }
        }
        // The top part is level 1, so a max_depth of 1 admits a message with a single part and
        // nothing nested in it.
        walk(g_mime_message_get_mime_part(m), 1);
    }

private:
    // Formats a list as "Name <address>", or the address alone when there is no name, joined by ",
    // ". A group becomes "Team: a, b". Null and empty lists give "".
    static std::string addresses(InternetAddressList *list, int group_depth = 0) {
        std::string out;
        if (!list) return out;
        int n = internet_address_list_length(list);
        for (int i = 0; i < n; ++i) {
            InternetAddress *ia = internet_address_list_get_address(list, i);
            std::string item;
            const char *name = internet_address_get_name(ia);
            if (name && *name) item = name;
            if (INTERNET_ADDRESS_IS_GROUP(ia)) {
                // Groups inside groups are followed for two levels. A group found below that
                // contributes its name alone, which bounds the recursion on hostile nesting.
                if (group_depth < 2) {
                    std::string members = addresses(
                        internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)),
                        group_depth + 1);
                    if (!members.empty()) item += (item.empty() ? "" : ": ") + members;
                }
            } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
                const char *addr =
                    internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
                if (addr && *addr) item += item.empty() ? std::string(addr) : " <" + std::string(addr) + ">";
            }
            if (item.empty()) continue;
            if (!out.empty()) out += ", ";
            out += item;
        }
        return out;
    }

    // Visits one object of the part tree and goes down into containers. Null is accepted, which
    // covers an empty alternative and a message without a body.
    void walk(GMimeObject *o, int depth) {
        if (!o) return;
        if (depth > limits_.max_depth) {
            cut("parts nested deeper than " + std::to_string(limits_.max_depth) + " levels");
            return;
        }
        // Containers count as well as leaves. With max_parts at 3, the fourth object raises parts_
        // to 4 and is noted but not read; the count then stays above the limit, which ends the
        // loops over siblings at all levels.
        if (++parts_ > limits_.max_parts) {
            cut("more than " + std::to_string(limits_.max_parts) + " parts");
            return;
        }
        if (GMIME_IS_MESSAGE_PART(o)) {
            attached_message(GMIME_MESSAGE_PART(o), depth);
        } else if (GMIME_IS_MULTIPART(o)) {
            GMimeMultipart *mp = GMIME_MULTIPART(o);
            GMimeContentType *ct = g_mime_object_get_content_type(o);
            // The parts of an alternative are versions of the same content, so one is chosen and
            // walked. Reading them all would put the same words into the text twice.
            if (ct && g_mime_content_type_is_type(ct, "multipart", "alternative")) {
                walk(alternative(mp), depth + 1);
                return;
            }
            int n = g_mime_multipart_get_count(mp);
            if (n == 0) {
                // No part was found (no boundary, or none that matches):
                // what GMime kept of the body is its prologue.
                if (const char *prologue = g_mime_multipart_get_prologue(mp)) {
                    // No character set can be declared for a prologue, so decode_text() keeps
                    // UTF-8 or detects, with windows-1252 as the mail fallback.
                    DecodedText d = decode_text(prologue, "", kWindows1252);
                    add_charset(d.charset);
                    add_text(d.text);
                }
                return;
            }
            for (int i = 0; i < n && parts_ <= limits_.max_parts; ++i)
                walk(g_mime_multipart_get_part(mp, i), depth + 1);
        } else if (GMIME_IS_PART(o)) {
            leaf(GMIME_PART(o));
        }
    }

    // An attached message: its file name, its header lines and its parts.
    void attached_message(GMimeMessagePart *part, int depth) {
        GMimeObject *o = GMIME_OBJECT(part);
        const char *name = g_mime_object_get_content_disposition_parameter(o, "filename");
        if (!name) name = g_mime_object_get_content_type_parameter(o, "name");
        if (name) add_field(&out_.attachment, name, "\n");
        GMimeMessage *m = g_mime_message_part_get_message(part);
        if (!m) return;
        // The subject and addresses of an attached message go into the text, one line each. The
        // title, from, to and cc fields stay those of the outer message.
        std::string head;
        auto line = [&](const std::string &value) {
            std::string v = one_line(replace_invalid_utf8(value));
            truncate_utf8(&v, limits_.max_field_bytes);
            if (!v.empty()) head += v + "\n";
        };
        if (const char *subject = g_mime_message_get_subject(m)) line(subject);
        line(addresses(g_mime_message_get_from(m)));
        line(addresses(g_mime_message_get_to(m)));
        line(addresses(g_mime_message_get_cc(m)));
        add_text(head);
        // An attached message adds a level like any container, so messages forwarded inside
        // messages run into max_depth too.
        walk(g_mime_message_get_mime_part(m), depth + 1);
    }

    // What a part of an alternative offers.
    static int rank(GMimeObject *o) {
        // A multipart/related or /mixed counts as what its first part is.
        for (int hops = 0; o && GMIME_IS_MULTIPART(o) && hops < 8; ++hops) {
            GMimeMultipart *mp = GMIME_MULTIPART(o);
            // An empty multipart leaves o null and so ranks 0. The hop limit bounds the descent;
            // an object that is still a multipart after eight hops also ranks 0.
            o = g_mime_multipart_get_count(mp) > 0 ? g_mime_multipart_get_part(mp, 0) : nullptr;
        }
        GMimeContentType *ct = o ? g_mime_object_get_content_type(o) : nullptr;
        if (!ct) return 0;
        if (g_mime_content_type_is_type(ct, "text", "plain")) return 2;
        if (g_mime_content_type_is_type(ct, "text", "html")) return 1;
        return 0;
    }

    // The plain part of an alternative, else the HTML one, else the last
    // (which the sender ranks best).
    static GMimeObject *alternative(GMimeMultipart *mp) {
        int n = g_mime_multipart_get_count(mp);
        GMimeObject *best = nullptr;
        int best_rank = -1;
        for (int i = 0; i < n; ++i) {
            GMimeObject *o = g_mime_multipart_get_part(mp, i);
            int r = rank(o);
            // A higher rank wins, and among parts of rank 0 the later one. Calendar then PDF picks
            // the PDF; PDF (0), HTML (1), plain (2) picks the plain part. Of two plain or two HTML
            // parts the first stays. Starting at -1 lets a first part of rank 0 be taken.
            if (r > best_rank || (r == 0 && best_rank == 0)) {
                best = o;
                best_rank = r;
            }
        }
        return best;
    }

    // Handles a part that is not a container. The file name is recorded before the type is tested,
    // so an image or a PDF adds its name though its content is not read.
    void leaf(GMimePart *part) {
        GMimeObject *o = GMIME_OBJECT(part);
        if (const char *name = g_mime_part_get_filename(part))
            add_field(&out_.attachment, name, "\n");
        GMimeContentType *ct = g_mime_object_get_content_type(o);
        if (!ct || !g_mime_content_type_is_type(ct, "text", "*")) return;
        // Saves decoding a part whose text could not be added, and still records that something
        // was left out.
        if (text_full_) {
            cut("text longer than " + std::to_string(limits_.max_text_bytes) + " bytes");
            return;
        }
        std::string bytes = content(part);
        if (bytes.empty()) return;
        std::string declared;
        if (const char *cs = g_mime_content_type_get_parameter(ct, "charset")) {
            // GMime maps mail spellings of a character set to a name iconv accepts. If it has
            // none, the declared spelling is passed on and decode_text() finds out whether a
            // converter exists.
            const char *iconv_name = g_mime_charset_iconv_name(cs);
            declared = iconv_name ? iconv_name : cs;
        }
        DecodedText d = decode_text(bytes, declared, kWindows1252);
        // Bytes that are well-formed UTF-8 are normally kept before the declared name is tried, so
        // an unknown name on such a part is not reported as damage.
        if (d.declared_unknown) {
            const char *cs = g_mime_content_type_get_parameter(ct, "charset");
            damage("unknown character set \"" + one_line(replace_invalid_utf8(cs ? cs : "")) +
                   "\", read as " + d.charset);
        }
        add_charset(d.charset);
        if (g_mime_content_type_is_type(ct, "text", "html")) {
            std::string text;
            // decode_text() has already produced UTF-8, so the HTML reader is told that, whatever
            // character set the part declared.
            if (html_to_text(d.text, "UTF-8", &text) != HtmlResult::ok) {
                damage("an HTML part that cannot be parsed");
                return;
            }
            add_text(text);
        } else {
            add_text(d.text);
        }
    }

    // A part's content with its transfer encoding undone, at most the text
    // limit of it. A base64 or quoted-printable text cut off in the middle
    // of a unit is flagged.
    std::string content(GMimePart *part) {
        std::string out;
        GMimeDataWrapper *w = g_mime_part_get_content(part);
        GMimeStream *s = w ? g_mime_data_wrapper_get_stream(w) : nullptr;
        if (!s) return out;
        GMimeContentEncoding enc = g_mime_data_wrapper_get_encoding(w);
        // With other encodings, such as 7bit, 8bit and binary, the stored bytes are already the
        // content and are appended as read.
        bool decode = enc == GMIME_CONTENT_ENCODING_BASE64 ||
                      enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
                      enc == GMIME_CONTENT_ENCODING_UUENCODE;
        GMimeEncoding state;
        g_mime_encoding_init_decode(&state, enc);
        // The stream's position may not be at the start, so it is rewound before reading. If that
        // fails the part counts as empty.
        if (g_mime_stream_reset(s) != 0) return out;
        std::string piece(kReadPiece, '\0');
        size_t base64_units = 0;  // base64 characters, padding included
        std::string tail;         // the last bytes of quoted-printable text
        const size_t cap = limits_.max_text_bytes;
        bool capped = false;
        for (;;) {
            ssize_t n = g_mime_stream_read(s, piece.data(), piece.size());
            if (n <= 0) break;
            auto got = static_cast<size_t>(n);
            if (enc == GMIME_CONTENT_ENCODING_BASE64) {
                // Counts characters of the base64 alphabet in the encoded input; line ends and
                // other bytes are left out, so line length does not affect the check after the
                // loop.
                for (size_t i = 0; i < got; ++i) {
                    char c = piece[i];
                    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                        (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=')
                        ++base64_units;
                }
            } else if (enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
                // Keeps the last 16 bytes across reads, because an escape at the end of the text
                // may be split between two pieces.
                tail.append(piece.data(), got);
                if (tail.size() > 16) tail.erase(0, tail.size() - 16);
            }
            if (decode) {
                size_t at = out.size();
                // g_mime_encoding_outlen() gives an upper bound, so the string grows to that first
                // and then shrinks to what the step really wrote. The state carries a unit split
                // between two pieces over to the next step.
                out.resize(at + g_mime_encoding_outlen(&state, got));
                out.resize(at + g_mime_encoding_step(&state, piece.data(), got, out.data() + at));
            } else {
                out.append(piece.data(), got);
            }
            if (out.size() >= cap) {
                capped = true;
                break;
            }
        }
        // Writes out what the decoder still holds after the last piece. A capped part skips this,
        // since those bytes would lie beyond the limit.
        if (decode && !capped) {
            size_t at = out.size();
            out.resize(at + g_mime_encoding_outlen(&state, 0) + 8);
            out.resize(at + g_mime_encoding_flush(&state, nullptr, 0, out.data() + at));
        }
        // The last piece can carry the output past the limit, so the excess is removed here.
        if (out.size() > cap) out.resize(cap);
        if (capped) cut("a part longer than " + std::to_string(cap) + " bytes");
        // Base64 comes in groups of four characters: "SGVsbG8=" has 8 and is whole, "SGVsbG8" has
        // 7 and is flagged. A capped part is not tested, as its reading stopped on purpose.
        if (!capped && enc == GMIME_CONTENT_ENCODING_BASE64 && base64_units % 4 != 0)
            damage("a base64 part cut short");
        if (!capped && enc == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE) {
            while (!tail.empty() && std::strchr(" \t\r\n", tail.back())) tail.pop_back();
            size_t eq = tail.rfind('=');
            // Looks for an escape with one hex digit at the very end. "caf=C" has its "=" at 3 and
            // size 5, so 3 + 2 matches and it is flagged. "caf=C3" is complete, and a final "="
            // alone is a soft line break; neither matches.
            if (eq != std::string::npos && eq + 2 == tail.size() &&
                g_ascii_isxdigit(tail[eq + 1]))
                damage("a quoted-printable part cut short");
        }
        return out;
    }

    const ExtractLimits &limits_;
    ExtractedText &out_;
    bool damaged_ = false;
    bool text_full_ = false;
    size_t parts_ = 0;
    std::set<std::string> charsets_;
};

// GMime calls this while parse() runs, with the Extraction registered there as user_data.
void on_warning(gint64, GMimeParserWarning code, const gchar *, gpointer user_data) {
    if (const char *what = damage_of(code)) static_cast<Extraction *>(user_data)->damage(what);
}

// Parses `bytes` as a message; null when GMime cannot. *body_at is where
// the body begins.
GMimeMessage *parse(std::string_view bytes, Extraction *x, size_t *body_at) {
    // The parser takes its own reference to the stream and the message's parts take theirs, so
    // both can be released when this function returns while the message stays readable.
    Ref<GMimeStream> stream(g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    Options options = new_options();
    // Set before parsing starts, since the structure faults are reported during it.
    g_mime_parser_options_set_warning_callback(options.get(), on_warning, x);
    GMimeMessage *m = g_mime_parser_construct_message(parser.get(), options.get());
    gint64 end = g_mime_parser_get_headers_end(parser.get());
    *body_at = end > 0 ? std::min(static_cast<size_t>(end), bytes.size()) : 0;
    // The caller receives the reference and must release it; extract_message() puts it straight
    // into a Ref.
    return m;
}

// The fields of a parsed message.
void extract_parsed(GMimeMessage *m, const DocumentFacts &facts, Extraction *x,
                    ExtractedText *out) {
    x->message(m);
    // The title known from outside the message is used when the message has no usable subject.
    if (out->title.empty()) x->add_field(&out->title, decode_header_text(facts.title), " ");
    // Decided last, because the walk can still add damage, such as a cut-off base64 part or
    // unparsable HTML, to what the parser reported.
    out->status = x->damaged() ? ExtractStatus::damaged_message : ExtractStatus::message;
}

// Reads a message in up to three ways: as parsed, parsed again as multipart/mixed when the body
// has parts the headers do not mention, or as raw text when GMime yields no message or no body
// part.
void extract_message(std::string_view bytes, const DocumentFacts &facts,
                     const ExtractLimits &limits, ExtractedText *out) {
    Extraction x(limits, out);
    size_t body_at = 0;
    Ref<GMimeMessage> m(parse(bytes, &x, &body_at));
    GMimeObject *top = m ? g_mime_message_get_mime_part(m.get()) : nullptr;
    if (m && !g_mime_object_get_header(GMIME_OBJECT(m.get()), "Content-Type") &&
        !(top && g_mime_object_get_header(top, "Content-Type"))) {
        // No Content-Type among the headers (mailboxes whose visible headers
        // leave the MIME ones out), but a body in parts: read it as the
        // multipart/mixed it is.
        std::string boundary = undeclared_boundary(bytes.substr(body_at));
        if (!boundary.empty()) {
            std::string reframed =
                "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\n";
            // The new line goes in front of the original headers, so it joins the same header
            // block and subject, sender and date are read as before.
            reframed.append(bytes);
            std::vector<std::string> first_notes;
            // Notes of the first parse describe a reading that is about to be replaced, so they
            // are set aside. They are put back if the second parse yields nothing.
            first_notes.swap(out->notes);
            // A second collector, so damage found in the first parse does not mark the second
            // reading as damaged.
            Extraction again(limits, out);
            size_t ignored = 0;
            Ref<GMimeMessage> parts(parse(reframed, &again, &ignored));
            if (parts) {
                extract_parsed(parts.get(), facts, &again, out);
                return;
            }
            out->notes.swap(first_notes);
        }
    }
    if (!m || !top) {
        out->status = ExtractStatus::raw_message;
        x.note("not a message GMime can parse; indexed as raw text");
        // Headers and encoded parts appear here as they stand in the bytes; nothing is decoded but
        // the character set.
        DecodedText d = decode_text(bytes.substr(0, limits.max_text_bytes), "", kWindows1252);
        x.add_charset(d.charset);
        x.add_text(d.text);
        if (bytes.size() > limits.max_text_bytes) x.cut("text longer than the limit");
        out->title.clear();
        x.add_field(&out->title, decode_header_text(facts.title, limits.max_field_bytes), " ");
        return;
    }
    extract_parsed(m.get(), facts, &x, out);
}

void extract_plain(std::string_view bytes, const DocumentFacts &facts,
                   const ExtractLimits &limits, ExtractedText *out) {
    Extraction x(limits, out);
    // A negative code page means none was given and is treated as 4946, the value plain files
    // normally carry.
    int code_page = facts.code_page >= 0 ? facts.code_page : kCodePagePcLatin1;
    std::string chosen;
    // 4946 is the ordinary value and says little about the bytes, so it leaves chosen empty and
    // lets detection work with CP850 as fallback. Another number counts as a deliberate choice:
    // 1252 becomes "WINDOWS-1252" and is kept even where it loses bytes. An unknown number is
    // noted and also goes to detection.
    if (code_page != kCodePagePcLatin1) {
        chosen = charset_of_code_page(code_page);
        if (chosen.empty()) x.note("code page " + std::to_string(code_page) + " unknown here");
    }
    bool cut = bytes.size() > limits.max_text_bytes;
    DecodedText d = decode_text(bytes.substr(0, limits.max_text_bytes), chosen, kCp850,
                                !chosen.empty());
    out->status = ExtractStatus::text;
    x.add_charset(d.charset);
    x.add_text(d.text);
    // add_text() may have reported truncation already, because decoding can make text longer: a
    // CP850 umlaut is one byte and becomes two in UTF-8. The test avoids a second note for the
    // same cut.
    if (cut && !out->truncated) x.cut("text longer than the limit");
    // The title is read under the same rule as the content but separately, so detection may settle
    // on another set for it. Its charset is not added to the list.
    DecodedText title = decode_text(facts.title, chosen, kCp850, !chosen.empty());
    x.add_field(&out->title, title.text, " ");
}

}  // namespace

const char *status_name(ExtractStatus status) {
    switch (status) {
        case ExtractStatus::text: return "text";
        case ExtractStatus::message: return "message";
        case ExtractStatus::damaged_message: return "damaged";
        case ExtractStatus::raw_message: return "raw";
    }
    // Reached only by a value outside the four cases above.
    return "text";
}

void init_text_extraction() {
    static std::once_flag once;
    // GMime must be initialised before its other calls. Threads that arrive during the first call
    // wait until it is finished, and later calls do nothing.
    std::call_once(once, [] {
        g_mime_init();
        init_html_to_text();
    });
}

std::string decode_header_text(std::string_view raw, size_t max_bytes) {
    // Done here as well as in extract_document(), since callers can use this function on its own.
    init_text_extraction();
    // A string_view need not end in NUL, and GMime reads a C string. The copy supplies the
    // terminator, and blanking embedded NULs keeps the text behind them from being lost.
    std::string value(raw);
    blank_nuls(&value);
    Options options = new_options();
    std::unique_ptr<char, GFree> decoded(
        g_mime_utils_header_decode_text(options.get(), value.c_str()));
    // A null result from GMime becomes an empty string. Cleaning comes before truncation, so the
    // limit applies to the final text.
    std::string out = one_line(replace_invalid_utf8(decoded ? decoded.get() : ""));
    truncate_utf8(&out, max_bytes);
    return out;
}

// Chooses the mail or the plain route by facts.is_message alone; the bytes are not examined to
// decide it. Problems are reported through status, notes and truncated in the result.
ExtractedText extract_document(std::string_view bytes, const DocumentFacts &facts,
                               const ExtractLimits &limits) {
    init_text_extraction();
    ExtractedText out;
    if (facts.is_message)
        extract_message(bytes, facts, limits, &out);
    else
        extract_plain(bytes, facts, limits, &out);
    return out;
}

}  // namespace kvxhost
