// The FolderRcFile: a text file beside plain documents (its name from
// KVX_RC_FILENAME) whose default lines ("* " then a language letter and a
// format word) and file lines (a file name, then the same two tokens) give a
// document its language and format. Read anew for every access; reading
// stops at the first file line that names the document.
#include <strings.h>

#include <cerrno>

#include <cstring>
#include <string>

#include "access/handle.h"
#include "frame/config.h"
#include "frame/diag.h"
#include "frame/platform.h"
#include "kvxlib.h"

namespace kvx {

namespace {

constexpr size_t kLinePiece = 511;  // a longer line is taken as several lines

// Reads one line without its end (LF, or CR LF); false at the end of the
// file, and on a read error, which the caller then tells apart.
bool read_line(File &f, std::string *line) {
    line->clear();
    for (;;) {
        int c = f.get();
        if (c < 0) return !line->empty() && !f.error();
        if (c == '\n') {
            if (!line->empty() && line->back() == '\r') line->pop_back();
            return true;
        }
        line->push_back(static_cast<char>(c));
        if (line->size() == kLinePiece) {
            // A CR that ends the piece still belongs to the line end behind it.
            if (line->back() == '\r' && f.fill()) {
                size_t available = 0;
                const char *next = f.peek(&available);
                if (available > 0 && *next == '\n') {
                    f.consume(1);
                    line->pop_back();
                }
            }
            return true;
        }
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next token of `text` from *pos: a run of characters other than blanks
// and tabs; empty when the line has no more.
std::string next_token(const std::string &text, size_t *pos) {
    size_t p = *pos;
    while (p < text.size() && is_blank(text[p])) ++p;
    size_t start = p;
    while (p < text.size() && !is_blank(text[p])) ++p;
    *pos = p;
    return text.substr(start, p - start);
}

// Sets *language from a token (exact case); false for an unknown one.
bool parse_language(const std::string &token, int16_t *language) {
    if (token == "d") {
        *language = kLanguageGerman;
        return true;
    }
    if (token == "e") {
        *language = kLanguageEnglish;
        return true;
    }
    return false;
}

// Sets *format from a token; file lines compare without regard to case,
// default lines exactly.
bool parse_format(const std::string &token, bool any_case, int16_t *format) {
    static const struct {
        const char *word;
        int16_t value;
    } kWords[] = {{"ascii", kFormatAscii}, {"word", kFormatWord}, {"swriter", kFormatSwriter}};
    for (const auto &w : kWords) {
        bool same = any_case ? strcasecmp(token.c_str(), w.word) == 0 : token == w.word;
        if (same) {
            *format = w.value;
            return true;
        }
    }
    return false;
}

// Reads the two tokens from `pos` of the line; a missing token leaves its
// value as it was.
uint32_t take_tokens(const std::string &line, size_t pos, bool any_case, int16_t *language,
                     int16_t *format, char *diag) {
    std::string token = next_token(line, &pos);
    if (token.empty()) return LIB_RC_OK;
    if (!parse_language(token, language)) {
        set_diagnostic(diag, "Falsche Sprache");
        return LIB_RC_ERROR;
    }
    token = next_token(line, &pos);
    if (token.empty()) return LIB_RC_OK;
    if (!parse_format(token, any_case, format)) {
        set_diagnostic(diag, "Falsches Format");
        return LIB_RC_ERROR;
    }
    return LIB_RC_OK;
}

}  // namespace

uint32_t consult_folder_rc(const char *identifier, DocumentAttributes *attrs, char *diag) {
    const char *slash = std::strrchr(identifier, '\\');
    if (!slash) {
        set_diagnostic(diag, "Kein Trenner");
        return LIB_RC_ERROR;
    }
    std::string folder(identifier, static_cast<size_t>(slash - identifier));
    const char *name = slash + 1;
    size_t name_length = std::strlen(name);
    const char *rc_name = configuration().rc_filename;
    if (folder.size() + 1 + std::strlen(rc_name) >= static_cast<size_t>(kPathBuffer)) {
        set_diagnostic(diag, "DID LEN ERROR");
        return LIB_RC_ERROR;
    }
    std::string rc_path;
    if (!identifier_to_path((folder + "\\" + rc_name).c_str(), &rc_path)) return LIB_RC_OK;
    // Settings that are missing, or not a regular file (a folder, a pipe, a
    // socket, a device), are no settings: the document gets the defaults. A
    // status that cannot be had for another reason leaves it to the open.
    FileInfo info;
    int status = platform().stat_path(rc_path.c_str(), &info);
    if (status == ENOENT || status == ENOTDIR) return LIB_RC_OK;
    if (status == 0 && info.kind != FileKind::regular) return LIB_RC_OK;
    auto file = File::open(rc_path.c_str(), File::Mode::read, nullptr, 4096);
    if (!file) return LIB_RC_OK;

    std::string line;
    while (read_line(*file, &line)) {
        if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') {
            uint32_t rc = take_tokens(line, 1, false, &attrs->default_language,
                                      &attrs->default_format, diag);
            if (rc != LIB_RC_OK) return rc;
            continue;
        }
        // An empty name would match every line; such an identifier names a
        // folder, not a file, and has no file line.
        if (name_length > 0 && line.size() >= name_length &&
            strncasecmp(line.c_str(), name, name_length) == 0) {
            uint32_t rc =
                take_tokens(line, name_length, true, &attrs->language, &attrs->format, diag);
            if (rc != LIB_RC_OK) return rc;
            break;
        }
    }
    // Settings only partly read would give the document the wrong language
    // or format without a word: a read error fails the access instead.
    if (file->error()) {
        set_diagnostic(diag, "RCFILE READ ERR");
        return LIB_RC_UNREADABLE;
    }
    file.reset();
    if (attrs->language < 0) attrs->language = attrs->default_language;
    if (attrs->format < 0) attrs->format = attrs->default_format;
    return LIB_RC_OK;
}

}  // namespace kvx
