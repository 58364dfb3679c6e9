// Content preparation: a ".gz" document is decompressed into a temporary
// file, an HTML document (".htm", ".html", ".shtml") is run through the
// filter command of KVX_HTML_FILTER, a compressed HTML document gets both.
//
// Every prepared document gets a private folder of its own (mode 0700, made
// by the platform in $TMPDIR), so that no other user can guess, replace or
// read its files; the handle records the file and the folder, and closing it
// removes both. The filter runs through /bin/sh with the two paths as
// positional parameters, so no character of either changes what runs, in a
// process group of its own, within a time limit and a bound on its output
// (KVX_FILTER_TIMEOUT, KVX_FILTER_MAX_BYTES); past either it is killed with
// its group and the access fails.
#include <strings.h>
#include <zlib.h>

#include <cstring>
#include <string>
#include <vector>

#include "access/handle.h"
#include "frame/config.h"
#include "frame/diag.h"
#include "frame/platform.h"
#include "frame/temp_sweep.h"
#include "kvxlib.h"

namespace kvx {

namespace {

constexpr unsigned kGunzipStep = 16384;
constexpr const char *kUnpackedName = "unpacked";
constexpr const char *kFilteredName = "filtered.txt";

// True when `text` ends in `suffix` (any case) with at least one character
// before it.
bool ends_with(const char *text, size_t length, const char *suffix) {
    size_t n = std::strlen(suffix);
    return length > n && strncasecmp(text + length - n, suffix, n) == 0;
}

// The HTML suffix the name ends in, in lower case, or null.
const char *html_suffix(const char *text, size_t length) {
    for (const char *suffix : {".htm", ".html", ".shtml"})
        if (ends_with(text, length, suffix)) return suffix;
    return nullptr;
}

// Runs the configured filter on `input`, writing `output`, within its time
// limit and output bound; 0, or 104 with the text that says why not.
uint32_t run_filter(const char *input, const char *output, char *diag) {
    const Configuration &config = configuration();
    std::string script = std::string(config.html_filter) + " \"$1\" \"$2\"";
    ProgramLimits limits;
    limits.timeout_ms = config.filter_timeout_ms;
    limits.output = output;
    limits.max_output_bytes = config.filter_max_bytes;
    int status =
        platform().run_program({"/bin/sh", "-c", script, "kvx-filter", input, output}, limits);
    if (status == 0) return LIB_RC_OK;
    set_diagnostic(diag, status == kProgramTimedOut ? "filter timeout"
                         : status == kProgramTooBig ? "filter too big"
                                                    : "unh fehler");
    return LIB_RC_UNREADABLE;
}

// Gives the handle its private folder; false when none can be made.
bool make_folder(DocumentHandle *h) {
    if (!h->temp_folder.empty()) return true;
    return platform().make_temp_folder(&h->temp_folder) == 0;
}

}  // namespace

void discard_temporaries(DocumentHandle *h) {
    if (!h->temp_name.empty()) platform().remove_path(h->temp_name.c_str());
    // A filter may have left files and folders of its own beside its output.
    if (!h->temp_folder.empty()) remove_folder_tree(h->temp_folder);
    h->temp_name.clear();
    h->temp_folder.clear();
}

int gunzip_to_file(const char *path, const char *output) {
    // Opened by the platform, so that nothing but a regular file is read;
    // the compressed stream owns the descriptor from then on.
    int fd = open_regular_file(path);
    if (fd < 0) return 1;
    gzFile in = gzdopen(fd, "rb");
    if (!in) {
        platform().close_file(fd);
        return 1;
    }
    auto out = File::open(output, File::Mode::write_new);
    if (!out) {
        gzclose(in);
        return 1;
    }
    int result = 0;
    std::vector<char> buf(kGunzipStep);
    for (;;) {
        int n = gzread(in, buf.data(), kGunzipStep);
        if (n < 0) {
            result = 1;
            break;
        }
        if (n == 0) break;
        if (!out->write(buf.data(), static_cast<size_t>(n))) {
            result = 1;
            break;
        }
    }
    // A stream cut short reads as its end; only the close tells it apart.
    if (out->close() != 0) result = 1;
    if (gzclose(in) != Z_OK) result = 1;
    return result;
}

uint32_t prepare_content(const char *identifier, const char *path, DocumentHandle *h,
                         char *diag) {
    size_t length = std::strlen(identifier);
    if (ends_with(identifier, length, ".gz")) {
        if (!path || !make_folder(h)) {
            set_diagnostic(diag, "file_uncompress");
            return LIB_RC_UNREADABLE;
        }
        // The decompressed file keeps an HTML suffix, for filters that look at it.
        const char *inner = html_suffix(identifier, length - 3);
        h->temp_name = h->temp_folder + "/" + kUnpackedName + (inner ? inner : "");
        if (gunzip_to_file(path, h->temp_name.c_str()) != 0) {
            discard_temporaries(h);
            set_diagnostic(diag, "file_uncompress");
            return LIB_RC_UNREADABLE;
        }
        h->kind = KIND_GUNZIPPED;
    }
    if (configuration().html_filter[0] == '\0') return LIB_RC_OK;

    if (h->kind == KIND_GUNZIPPED) {
        if (!html_suffix(identifier, length - 3)) return LIB_RC_OK;
        std::string unpacked = h->temp_name;
        h->temp_name = h->temp_folder + "/" + kFilteredName;
        uint32_t rc = run_filter(unpacked.c_str(), h->temp_name.c_str(), diag);
        platform().remove_path(unpacked.c_str());
        if (rc != LIB_RC_OK) {
            discard_temporaries(h);
            return rc;
        }
        h->kind = KIND_GUNZIPPED_HTML;
        return LIB_RC_OK;
    }

    if (html_suffix(identifier, length)) {
        // The filter reads the document itself: it is given nothing but a
        // regular file, so that it cannot be made to wait on a pipe or to
        // read a device (one swapped in after this look meets its limits).
        FileInfo info;
        if (!path || platform().stat_path(path, &info) != 0 || info.kind != FileKind::regular ||
            !make_folder(h)) {
            set_diagnostic(diag, "unh fehler");
            return LIB_RC_UNREADABLE;
        }
        h->temp_name = h->temp_folder + "/" + kFilteredName;
        if (run_filter(path, h->temp_name.c_str(), diag) != LIB_RC_OK) {
            discard_temporaries(h);
            return LIB_RC_UNREADABLE;
        }
        h->kind = KIND_HTML;
    }
    return LIB_RC_OK;
}

}  // namespace kvx
