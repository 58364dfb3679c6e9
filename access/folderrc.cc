// The FolderRcFile: a text file beside plain documents (its name from
// KVX_RC_FILENAME) whose default lines ("* " then a language letter and a
// format word) and file lines (a file name, then the same two tokens) give a
// document its language and format; the first file line that names the
// document ends the search.
//
// Only the first kSettingsReadLimit bytes of the file are read: a line
// whose end lies beyond them is not read. The lines of the settings file
// read last are kept, process-wide, together with the status of the file
// they came from (device, inode, size, modification and status-change
// times); an access whose status query finds that very file uses them
// without reading it again. A file changed in the last seconds is not kept,
// since a change within the file system's time granularity would not show
// in its status. Unguarded, like the rest of the modules' state.
#include <strings.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "access/handle.h"
#include "frame/config.h"
#include "frame/diag.h"
#include "frame/platform.h"
#include "kvxlib.h"

namespace kvx {

namespace {

constexpr size_t kLinePiece = 511;  // a longer line is taken as several lines
// A file whose status changed less than this many seconds ago is read, not kept.
constexpr int64_t kSettledSeconds = 2;

struct SettingsLine {
    uint32_t start;
    uint32_t length;
};

// The lines of one settings file, without their ends, and the status of
// the file they were read from.
struct Settings {
    std::string path;  // empty: nothing kept
    FileInfo status;
    std::string text;
    std::vector<SettingsLine> lines;

    std::string_view line(const SettingsLine &l) const {
        return std::string_view(text).substr(l.start, l.length);
    }
};

Settings &kept_settings() {
    static Settings settings;
    return settings;
}

bool same_file(const FileInfo &a, const FileInfo &b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size &&
           a.mtime.tv_sec == b.mtime.tv_sec && a.mtime.tv_nsec == b.mtime.tv_nsec &&
           a.ctime.tv_sec == b.ctime.tv_sec && a.ctime.tv_nsec == b.ctime.tv_nsec;
}

// Cuts `s.text` into lines: each ends in a line feed, a carriage return
// before it belonging to the line end; a line longer than kLinePiece
// characters is taken as several. With `cut` the text stops short of the
// file's end, and the line it stops in is not read.
void split_lines(Settings *s, bool cut) {
    const std::string &text = s->text;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t lf = text.find('\n', pos);
        bool ended = lf != std::string::npos;
        if (!ended && cut) break;
        size_t end = ended ? lf : text.size();
        for (size_t at = pos; at < end; at += kLinePiece) {
            size_t length = end - at < kLinePiece ? end - at : kLinePiece;
            if (at + length == end && ended && text[end - 1] == '\r') --length;
            if (length > 0)
                s->lines.push_back({static_cast<uint32_t>(at), static_cast<uint32_t>(length)});
        }
        pos = ended ? lf + 1 : end;
    }
}

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next token of `text` from *pos: a run of characters other than blanks
// and tabs; empty when the line has no more.
std::string_view next_token(std::string_view text, size_t *pos) {
    size_t p = *pos;
    while (p < text.size() && is_blank(text[p])) ++p;
    size_t start = p;
    while (p < text.size() && !is_blank(text[p])) ++p;
    *pos = p;
    return text.substr(start, p - start);
}

// Sets *language from a token (exact case); false for an unknown one.
bool parse_language(std::string_view token, int16_t *language) {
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
bool parse_format(std::string_view token, bool any_case, int16_t *format) {
    static const struct {
        std::string_view word;
        int16_t value;
    } kWords[] = {{"ascii", kFormatAscii}, {"word", kFormatWord}, {"swriter", kFormatSwriter}};
    for (const auto &w : kWords) {
        bool same = token.size() == w.word.size() &&
                    (any_case ? strncasecmp(token.data(), w.word.data(), token.size()) == 0
                              : token == w.word);
        if (same) {
            *format = w.value;
            return true;
        }
    }
    return false;
}

// Reads the two tokens from `pos` of the line; a missing token leaves its
// value as it was.
uint32_t take_tokens(std::string_view line, size_t pos, bool any_case, int16_t *language,
                     int16_t *format, char *diag) {
    std::string_view token = next_token(line, &pos);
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

// Applies the settings to the document `name`.
uint32_t apply_settings(const Settings &s, const char *name, DocumentAttributes *attrs,
                        char *diag) {
    size_t name_length = std::strlen(name);
    for (const SettingsLine &l : s.lines) {
        std::string_view line = s.line(l);
        if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') {
            uint32_t rc = take_tokens(line, 1, false, &attrs->default_language,
                                      &attrs->default_format, diag);
            if (rc != LIB_RC_OK) return rc;
            continue;
        }
        // An empty name would match every line; such an identifier names a
        // folder, not a file, and has no file line. A NUL in the line ends
        // the comparison as a mismatch.
        if (name_length > 0 && line.size() >= name_length &&
            strncasecmp(line.data(), name, name_length) == 0) {
            uint32_t rc =
                take_tokens(line, name_length, true, &attrs->language, &attrs->format, diag);
            if (rc != LIB_RC_OK) return rc;
            break;
        }
    }
    if (attrs->language < 0) attrs->language = attrs->default_language;
    if (attrs->format < 0) attrs->format = attrs->default_format;
    return LIB_RC_OK;
}

// Reads the settings file at `path` into *s; false when it opened but could
// not be read, true also when it did not open (then with no lines).
bool read_settings(const std::string &path, Settings *s) {
    auto file = File::open(path.c_str(), File::Mode::read, nullptr, 1);
    if (!file) return true;
    s->path = path;
    s->status = file->status();
    int64_t size = s->status.size;
    size_t want = size < static_cast<int64_t>(kSettingsReadLimit) ? static_cast<size_t>(size)
                                                                  : kSettingsReadLimit;
    s->text.resize(want);
    size_t got = file->read(s->text.data(), want);
    // Settings only partly read would give the document the wrong language
    // or format without a word: a read error fails the access instead.
    if (file->error()) return false;
    s->text.resize(got);
    split_lines(s, static_cast<int64_t>(got) < size);
    return true;
}

}  // namespace

void clear_folder_rc_cache() {
    // Moved out rather than assigned over, so that the strings' memory goes
    // too instead of staying as their capacity.
    Settings gone = std::move(kept_settings());
    kept_settings() = Settings{};
}

uint32_t consult_folder_rc(const char *identifier, DocumentAttributes *attrs, char *diag) {
    const char *slash = std::strrchr(identifier, '\\');
    if (!slash) {
        set_diagnostic(diag, "Kein Trenner");
        return LIB_RC_ERROR;
    }
    std::string folder(identifier, static_cast<size_t>(slash - identifier));
    const char *name = slash + 1;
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
    Platform &p = platform();
    FileInfo info;
    int status = p.stat_path(rc_path.c_str(), &info);
    if (status == ENOENT || status == ENOTDIR) return LIB_RC_OK;
    if (status == 0 && info.kind != FileKind::regular) return LIB_RC_OK;
    Settings &kept = kept_settings();
    if (status == 0 && kept.path == rc_path && same_file(kept.status, info))
        return apply_settings(kept, name, attrs, diag);

    Settings read;
    if (!read_settings(rc_path, &read)) {
        set_diagnostic(diag, "RCFILE READ ERR");
        return LIB_RC_UNREADABLE;
    }
    uint32_t rc = apply_settings(read, name, attrs, diag);
    if (!read.path.empty() && p.time_now() - read.status.ctime.tv_sec >= kSettledSeconds)
        kept = std::move(read);
    return rc;
}

}  // namespace kvx
