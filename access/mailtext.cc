// Mail message extraction: a message of a Babyl mailbox is looked up by its
// key in the mailbox's index and its text read out of the mailbox into the
// ContentBuffer in one piece. The mailbox stays open in the ServiceContext
// until a message of another mailbox is accessed or LIB_END runs; a failed
// open is not remembered, the next access tries again.
#include <cstring>
#include <string>

#include "access/handle.h"
#include "frame/config.h"
#include "frame/context.h"
#include "frame/diag.h"
#include "kvxlib.h"
#include "mailindex/rmail.h"

namespace kvx {

namespace {

// The mailbox stream for `mailbox` (identifier form), from the cache when it
// holds that very path, byte for byte; null when it cannot be opened. A
// cached stream that failed keeps its error indicator, so it is opened
// anew: one failed read must not fail every later message of the mailbox.
File *mailbox_stream(ServiceContext *ctx, const std::string &mailbox) {
    if (ctx->mailbox_stream && !ctx->mailbox_stream->error() && mailbox == ctx->mailbox_path)
        return ctx->mailbox_stream.get();
    ctx->mailbox_stream.reset();
    // No read buffer to speak of: a message goes from the file straight into
    // the ContentBuffer, one positioned read of exactly its bytes.
    std::string path;
    if (identifier_to_path(mailbox.c_str(), &path))
        ctx->mailbox_stream = File::open(path.c_str(), File::Mode::read, nullptr, 1);
    // The identifier fits the 260-byte buffer, so its mailbox part does too.
    std::memcpy(ctx->mailbox_path, mailbox.c_str(), mailbox.size() + 1);
    return ctx->mailbox_stream.get();
}

}  // namespace

int read_mail_text(File *mailbox, int64_t offset, size_t length, char *buffer) {
    // One item of `length` bytes: an empty one cannot be read either. A
    // positioned read: the seek and the read in one call.
    if (!mailbox || offset < 0 || length == 0 || mailbox->read_at(offset, buffer, length) != length)
        return 1;
    buffer[length] = '\0';
    return 0;
}

uint32_t extract_mail_message(ServiceContext *ctx, const char *identifier,
                              DocumentHandle *handle, DocumentAttributes *attrs, char *diag) {
    const char *slash = std::strrchr(identifier, '\\');
    std::string mailbox(identifier, static_cast<size_t>(slash - identifier));
    const char *key = slash + 1;

    MailIndexRecord record;
    if (lookup_mail_index_record(mailbox.c_str(), key, &record) != kIndexOk)
        return LIB_RC_NOT_FOUND;

    File *stream = ctx ? mailbox_stream(ctx, mailbox) : nullptr;
    if (!stream || record.content_offset < 0 || record.content_length < 0) {
        set_diagnostic(diag, "readmail err");
        return LIB_RC_UNREADABLE;
    }
    size_t length = static_cast<size_t>(record.content_length);
    ContentBuffer &buffer = content_buffer();
    bool existed = buffer.bytes != nullptr;
    // A range outside the mailbox (changed after indexing, or a damaged
    // index) is refused before any memory of that size is asked for. A
    // range that fits the buffer as it is needs no status query: its read
    // comes up short, with the same answer.
    if (!existed || buffer.size < length + 1) {
        int64_t mailbox_size = stream->size();
        if (mailbox_size < 0 ||
            static_cast<int64_t>(record.content_offset) + record.content_length > mailbox_size) {
            set_diagnostic(diag, "readmail err");
            return LIB_RC_UNREADABLE;
        }
    }
    if (!reserve_content(length + 1)) {
        set_diagnostic(diag, existed ? "Realloc Failure" : "Malloc Failure");
        return LIB_RC_ERROR;
    }
    if (read_mail_text(stream, record.content_offset, length, buffer.bytes) != 0) {
        set_diagnostic(diag, "readmail err");
        return LIB_RC_UNREADABLE;
    }

    handle->kind = KIND_MAIL;
    handle->position = 0;
    handle->remaining = length;
    attrs->format = kFormatAscii;
    attrs->code_page = kCodePageMail;
    if (record.language == 'd')
        attrs->language = kLanguageGerman;
    else if (record.language == 'e')
        attrs->language = kLanguageEnglish;
    return LIB_RC_OK;
}

}  // namespace kvx
