// The document handle, the module-wide content buffer and the operations the
// access, the mail extraction, content preparation and reading share.
//
// A DocumentHandle is one small platform block per open document, registered
// as a live BlockKind::document so that a stale pointer from the host is
// recognised instead of being followed. The ContentBuffer is process-wide and
// unguarded: the host accesses, reads and closes one document at a time.
#ifndef KVX_ACCESS_HANDLE_H
#define KVX_ACCESS_HANDLE_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "frame/file.h"

namespace kvx {

struct ServiceContext;

// What a handle delivers; reading and closing tell only KIND_MAIL apart.
enum DocumentKind : char {
    KIND_SETUP = ' ',           // while the access builds the handle
    KIND_MAIL = 'r',            // a mail message, wholly in the ContentBuffer
    KIND_FILE = 'f',            // the document's own file
    KIND_GUNZIPPED = 'g',       // temporary file: the decompressed document
    KIND_HTML = 'h',            // temporary file: the filter's output
    KIND_GUNZIPPED_HTML = 'c',  // temporary file: the filter's output of the decompressed document
};

struct DocumentHandle {
    char eye_catcher[8];  // "LSDOCHDL", never tested
    // Wide enough for any mail message and any buffer size, so that content
    // beyond 65,535 bytes is described whole.
    size_t position = 0;   // offset in the ContentBuffer of the next byte to deliver
    size_t remaining = 0;  // bytes in the ContentBuffer not yet delivered
    std::unique_ptr<File> stream;  // not set for a mail message
    char kind = KIND_SETUP;
    // The temporary file the handle owns and the private folder it lies in;
    // both empty when there is none. Closing removes them.
    std::string temp_name;
    std::string temp_folder;
};

// Five values, -1 while unset, determined afresh by every access.
struct DocumentAttributes {
    int16_t format = -1;
    int16_t code_page = -1;
    int16_t language = -1;
    int16_t default_format = -1;
    int16_t default_language = -1;
};

constexpr int16_t kFormatAscii = 14;
constexpr int16_t kFormatWord = 4098;
constexpr int16_t kFormatSwriter = 4104;
constexpr int16_t kCodePageMail = 819;
constexpr int16_t kCodePageDefault = 4946;
constexpr int16_t kLanguageGerman = 4841;
constexpr int16_t kLanguageEnglish = 6011;

// One per loaded module, shared by all handles, never freed while loaded.
// Its bytes come from platform().allocate, so tests can refuse them.
struct ContentBuffer {
    size_t size = 0;  // bytes allocated; 0 while no buffer exists
    char *bytes = nullptr;
};
ContentBuffer &content_buffer();

constexpr size_t kDefaultContentSize = 3900;

// Makes the buffer hold at least `size` bytes. Creates it when none exists;
// enlarges a smaller one to exactly `size` (its content is not kept), and on
// failure leaves the old buffer as it was. False when memory was refused.
[[nodiscard]] bool reserve_content(size_t size);

// Reads one chunk of the buffer's size from the handle's stream; false when
// the stream reported a read error.
[[nodiscard]] bool refill_content(DocumentHandle *handle);

// Cuts the mail message the identifier names out of its mailbox into the
// ContentBuffer and sets the handle and the attributes; 0, or the access's
// code (8, 103, 104) with its text written.
[[nodiscard]] uint32_t extract_mail_message(ServiceContext *context, const char *identifier,
                                            DocumentHandle *handle, DocumentAttributes *attrs,
                                            char *diag);
// Reads `length` bytes at `offset` of the mailbox into `buffer` (at least
// length + 1 bytes) and terminates them; 0, or 1 on any failure.
[[nodiscard]] int read_mail_text(File *mailbox, int64_t offset, size_t length, char *buffer);

// Consults the FolderRcFile beside the plain file the identifier names;
// 0, 8 with its text written, or 104 with "RCFILE READ ERR" when the file
// that opened cannot be read. Settings that are missing or not a regular
// file leave the defaults. Reads at most the file's first
// kSettingsReadLimit bytes, and not even those while the file is the one
// it read last, unchanged.
[[nodiscard]] uint32_t consult_folder_rc(const char *identifier, DocumentAttributes *attrs,
                                         char *diag);
// Of a settings file only this many first bytes are read.
constexpr size_t kSettingsReadLimit = 1024 * 1024;
// Drops the settings file kept from the last read (for tests: each run of
// the fault matrix starts without it).
void clear_folder_rc_cache();

// Decompresses or filters the document when its name asks for it, leaving the
// result in a private temporary folder recorded in the handle. `identifier`
// decides by its name, `path` is where the document lies, null when the
// identifier names nothing (its drive is not mapped), which fails as a
// missing document does. 0, or 104 with its text written and no temporary
// file left behind.
[[nodiscard]] uint32_t prepare_content(const char *identifier, const char *path,
                                       DocumentHandle *handle, char *diag);
// Decompresses the gzip file at `path` into a new file `output` (created
// exclusively); 0, or 1 on any failure.
[[nodiscard]] int gunzip_to_file(const char *path, const char *output);

// Removes the handle's temporary file and its folder, if any.
void discard_temporaries(DocumentHandle *handle);

}  // namespace kvx

#endif
