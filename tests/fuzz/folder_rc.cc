// Fuzz target: the FolderRcFile reader, through LIB_ACCESS_DOC of plain files
// in a folder whose settings file (KVX_RC_FILENAME) holds the fuzz input.
//
// For each of a few files of that folder the target opens the document,
// reads it to its end and closes it, and compares the format and language
// the access reports with a second reader written here from the rules alone:
// lines end in LF (a CR before it belongs to the line end), a longer line
// than 511 characters is taken as several; "* " lines set the defaults, the
// first line that begins with the file's name (in any case) sets the file's
// own values and ends the reading; unknown tokens fail the access.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvxlib.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

void *g_context = nullptr;
std::string g_folder;
const char *const kNames[] = {"report.txt", "a", "x y.txt"};
constexpr uint16_t kGerman = 4841, kEnglish = 6011, kAscii = 14, kWord = 4098, kSwriter = 4104;

struct Expected {
    uint32_t rc = LIB_RC_OK;
    const char *text = nullptr;  // diagnostic on failure
    int language = -1, format = -1;
};

std::vector<std::string> lines_of(const std::string &file) {
    std::vector<std::string> lines;
    size_t pos = 0;
    while (pos < file.size()) {
        size_t lf = file.find('\n', pos);
        bool ended = lf != std::string::npos;
        std::string raw = file.substr(pos, (ended ? lf : file.size()) - pos);
        pos = ended ? lf + 1 : file.size();
        // Empty lines match nothing, so where a split leaves one does not matter.
        for (size_t at = 0; at < raw.size(); at += 511) {
            std::string piece = raw.substr(at, 511);
            if (at + 511 >= raw.size() && ended && piece.back() == '\r') piece.pop_back();
            lines.push_back(piece);
        }
    }
    return lines;
}

std::string token(const std::string &line, size_t *pos) {
    size_t p = *pos;
    while (p < line.size() && (line[p] == ' ' || line[p] == '\t')) ++p;
    size_t start = p;
    while (p < line.size() && line[p] != ' ' && line[p] != '\t') ++p;
    *pos = p;
    return line.substr(start, p - start);
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool same_ci(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (lower(a[i]) != lower(b[i])) return false;
    return true;
}

// Applies the two tokens behind `pos`; false with *e set on an unknown one.
bool take(const std::string &line, size_t pos, bool any_case, int *language, int *format,
          Expected *e) {
    std::string t = token(line, &pos);
    if (t.empty()) return true;
    if (t == "d" || t == "e") {
        *language = t == "d" ? kGerman : kEnglish;
    } else {
        *e = Expected{LIB_RC_ERROR, "Falsche Sprache"};
        return false;
    }
    t = token(line, &pos);
    if (t.empty()) return true;
    const char *words[] = {"ascii", "word", "swriter"};
    const int values[] = {kAscii, kWord, kSwriter};
    for (int i = 0; i < 3; ++i) {
        if (any_case ? same_ci(t, words[i]) : t == words[i]) {
            *format = values[i];
            return true;
        }
    }
    *e = Expected{LIB_RC_ERROR, "Falsches Format"};
    return false;
}

Expected expected(const std::string &rc_file, const std::string &name) {
    Expected e;
    int def_language = -1, def_format = -1;
    for (const std::string &line : lines_of(rc_file)) {
        if (line.size() >= 2 && line[0] == '*' && line[1] == ' ') {
            if (!take(line, 1, false, &def_language, &def_format, &e)) return e;
            continue;
        }
        if (line.size() >= name.size() && same_ci(line.substr(0, name.size()), name)) {
            if (!take(line, name.size(), true, &e.language, &e.format, &e)) return e;
            break;
        }
    }
    if (e.language < 0) e.language = def_language;
    if (e.format < 0) e.format = def_format;
    if (e.language < 0) e.language = kEnglish;
    if (e.format < 0) e.format = kAscii;
    return e;
}

uint16_t be16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    const std::string &root = kvxfuzz::scratch_root();
    g_folder = root + "/c/RC";
    kvxfuzz::make_dirs(g_folder);
    for (const char *name : kNames)
        kvxfuzz::write_file(g_folder + "/" + name, std::string("content of ") + name + "\n");
    kvxfuzz::set_env("KVX_DRIVES", "C=" + root + "/c");
    kvxfuzz::set_env("KVX_RC_FILENAME", ".kvxrc");
    char diag[16];
    if (LIB_INIT(nullptr, nullptr, &g_context, nullptr, nullptr, diag) != 0)
        kvxfuzz::fail(__FILE__, __LINE__, "LIB_INIT");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::string rc_file(reinterpret_cast<const char *>(data), size);
    kvxfuzz::write_file(g_folder + "/.kvxrc", rc_file);
    for (const char *name : kNames) {
        std::string id = std::string("C:\\RC\\") + name;
        kvxfuzz::ExactBuffer ident(id.data(), id.size());
        kvxfuzz::ExactBuffer out(21);
        kvxfuzz::ExactBuffer diag(16);
        uint16_t out_len = 0;
        void *handle = nullptr;
        uint32_t rc = LIB_ACCESS_DOC(g_context, static_cast<uint32_t>(id.size()), ident.data(),
                                     &out_len, out.data(), &handle,
                                     reinterpret_cast<char *>(diag.data()));
        // A text file with NUL bytes has no settled reading (a line may be
        // taken to end at its first NUL, or not); such a file must only be
        // read or refused without harm.
        bool settled = rc_file.find('\0') == std::string::npos;
        Expected want = expected(rc_file, name);
        if (!settled) {
            FUZZ_CHECK(rc == LIB_RC_OK || rc == LIB_RC_ERROR);
            want.rc = rc;
            bool language = std::memcmp(diag.data(), "Falsche Sprache", 16) == 0;
            want.text = language ? "Falsche Sprache" : "Falsches Format";
        }
        FUZZ_CHECK(rc == want.rc);
        if (rc != LIB_RC_OK) {
            FUZZ_CHECK(handle == nullptr);
            std::string text(reinterpret_cast<const char *>(diag.data()), 16);
            FUZZ_CHECK(text.compare(0, std::strlen(want.text) + 1,
                                    std::string(want.text) + '\0') == 0);
            continue;
        }
        FUZZ_CHECK(handle != nullptr && out_len == 21);
        const uint8_t *o = out.data();
        FUZZ_CHECK(be16(o) == 7 && be16(o + 2) == 1011 && o[4] == 193);
        uint16_t format = be16(o + 5), language = be16(o + 19);
        FUZZ_CHECK(format == kAscii || format == kWord || format == kSwriter);
        FUZZ_CHECK(language == kGerman || language == kEnglish);
        if (settled) FUZZ_CHECK(format == want.format && language == want.language);
        FUZZ_CHECK(be16(o + 9) == 115 && be16(o + 12) == 4946);
        FUZZ_CHECK(be16(o + 16) == 116);
        std::string text;
        FUZZ_CHECK(kvxfuzz::read_document(g_context, handle, 61, 10, &text) ==
                   LIB_RC_END_OF_CONTENT);
        FUZZ_CHECK(text == std::string("content of ") + name + "\n");
        FUZZ_CHECK(LIB_CLOSE_DOC(g_context, handle) == 0);
    }
    return 0;
}
