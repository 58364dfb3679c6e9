// LIB_ACCESS_DOC: opens one document, a plain file or a mail message, answers
// its format, code page and language as three fields and hands back a
// DocumentHandle. A failing access releases its handle and every temporary
// file it made, so nothing is left for the host to close.
#include "access/access.h"

#include <cstring>

#include "access/handle.h"
#include "frame/blocks.h"
#include "frame/config.h"
#include "frame/context.h"
#include "frame/diag.h"
#include "frame/fields.h"
#include "kvxlib.h"

namespace kvx {

namespace {

constexpr uint16_t kOutputLength = 21;

// Owns a handle under construction until it is given to the host.
class PendingHandle {
public:
    explicit PendingHandle(DocumentHandle *h) : handle_(h) {}
    ~PendingHandle() {
        if (!handle_) return;
        unregister_block(handle_);
        handle_->stream.reset();
        discard_temporaries(handle_);
        delete_block(handle_);
    }
    PendingHandle(const PendingHandle &) = delete;
    PendingHandle &operator=(const PendingHandle &) = delete;
    DocumentHandle *get() const { return handle_; }
    DocumentHandle *release() {
        DocumentHandle *h = handle_;
        handle_ = nullptr;
        return h;
    }

private:
    DocumentHandle *handle_;
};

void write_fields(const DocumentAttributes &a, uint16_t *output_length, void *output) {
    *output_length = kOutputLength;
    uint8_t *cursor = static_cast<uint8_t *>(output);
    uint32_t room = kOutputLength;
    uint16_t format = static_cast<uint16_t>(a.format >= 0 ? a.format : kFormatAscii);
    uint16_t code_page = static_cast<uint16_t>(a.code_page >= 0 ? a.code_page : kCodePageDefault);
    uint16_t language = static_cast<uint16_t>(a.language >= 0 ? a.language : kLanguageEnglish);
    put_field(&room, &cursor, FID_DOC_FORMAT, kFieldType, 2, &format);
    put_field(&room, &cursor, FID_CODE_PAGE, kFieldType, 2, &code_page);
    put_field(&room, &cursor, FID_LANGUAGE, kFieldType, 2, &language);
    *output_length = static_cast<uint16_t>(cursor - static_cast<uint8_t *>(output));
}

}  // namespace

uint32_t access_doc(void *context, uint32_t identifier_length, const void *identifier,
                    uint16_t *output_length, void *output, void **document_handle, char *diag) {
    blank_diagnostic(diag);

    // The identifier ends at its length or at a NUL, whichever comes first.
    const char *raw = static_cast<const char *>(identifier);
    size_t length = raw ? strnlen(raw, identifier_length) : 0;
    if (length >= static_cast<size_t>(kPathBuffer)) {
        set_diagnostic(diag, "DID LEN ERROR");
        return LIB_RC_ERROR;
    }
    char id[kPathBuffer];
    std::memcpy(id, raw, length);
    id[length] = '\0';

    PendingHandle pending(new_block<DocumentHandle>());
    DocumentHandle *h = pending.get();
    if (!h) {
        set_diagnostic(diag, "DOCHD ALLOC ERR");
        return LIB_RC_ERROR;
    }
    if (!register_block(h, BlockKind::document)) {
        set_diagnostic(diag, "DOCHD ALLOC ERR");
        return LIB_RC_ERROR;
    }
    std::memcpy(h->eye_catcher, "LSDOCHDL", 8);

    DocumentAttributes attrs;
    if (std::strstr(id, ".rmail\\")) {
        uint32_t rc = extract_mail_message(static_cast<ServiceContext *>(context), id, h,
                                           &attrs, diag);
        if (rc != LIB_RC_OK) return rc;
    } else if (configuration().rc_filename[0] != '\0') {
        uint32_t rc = consult_folder_rc(id, &attrs, diag);
        if (rc != LIB_RC_OK) return rc;
    }

    write_fields(attrs, output_length, output);

    if (h->kind != KIND_MAIL) {
        // A drive letter that is not mapped names nothing: the document
        // fails as a missing one would, in preparation or at the open.
        std::string path;
        bool mapped = identifier_to_path(id, &path);
        if (prepare_content(id, mapped ? path.c_str() : nullptr, h, diag) != LIB_RC_OK)
            return LIB_RC_UNREADABLE;
        const char *content = path.c_str();
        if (!h->temp_name.empty()) {
            content = h->temp_name.c_str();
        } else if (!mapped) {
            set_diagnostic(diag, "fopen failed");
            return LIB_RC_UNREADABLE;
        } else {
            h->kind = KIND_FILE;
        }
        // No read-ahead of the stream's own: each refill of the ContentBuffer
        // is one read of its size straight from the file. Only a regular
        // file opens: a folder, a pipe or a device is no document.
        h->stream = File::open(content, File::Mode::read, nullptr, 1);
        if (!h->stream) {
            set_diagnostic(diag, "fopen failed");
            return LIB_RC_UNREADABLE;
        }
    }

    *document_handle = pending.release();
    return LIB_RC_OK;
}

}  // namespace kvx
