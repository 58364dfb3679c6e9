// LIB_READ_DOC_CONTENT and LIB_CLOSE_DOC over the module-wide ContentBuffer.
//
// A mail message lies in the buffer whole and is copied out of it; any other
// document is read from its stream into the buffer one chunk of the buffer's
// size at a time. The buffer is shared and unguarded: reads of two open
// handles must not be interleaved.
#include <cstring>

#include "access/access.h"
#include "access/handle.h"
#include "frame/blocks.h"
#include "frame/diag.h"
#include "kvxlib.h"

namespace kvx {

namespace {

// Never freed while the module is loaded (LIB_END leaves it alone); its
// memory goes back when the module is unloaded.
struct ModuleContentBuffer {
    ContentBuffer buffer;
    ~ModuleContentBuffer() { platform().release(buffer.bytes); }
};

}  // namespace

ContentBuffer &content_buffer() {
    // The platform is made first, so that it is still there when the buffer
    // is released at unload.
    static ModuleContentBuffer module_buffer = (posix_platform(), ModuleContentBuffer{});
    return module_buffer.buffer;
}

bool reserve_content(size_t size) {
    ContentBuffer &b = content_buffer();
    if (b.bytes && b.size >= size) return true;
    char *bytes = static_cast<char *>(platform().allocate(size));
    if (!bytes) return false;
    platform().release(b.bytes);
    b.bytes = bytes;
    b.size = size;
    return true;
}

bool refill_content(DocumentHandle *h) {
    ContentBuffer &b = content_buffer();
    size_t n = h->stream->read(b.bytes, b.size);
    if (h->stream->error()) return false;
    h->position = 0;
    h->remaining = n;
    return true;
}

namespace {

// Moves `n` buffered bytes of the handle to the destination.
void take(DocumentHandle *h, size_t n, uint8_t *destination, uint16_t *delivered) {
    std::memcpy(destination + *delivered, content_buffer().bytes + h->position, n);
    *delivered = static_cast<uint16_t>(*delivered + n);
    h->position += n;
    h->remaining -= n;
}

}  // namespace

uint32_t read_doc_content(void *, void *document_handle, uint32_t skip_count,
                          uint32_t read_count, uint16_t *delivered, void *destination,
                          char *diag) {
    blank_diagnostic(diag);
    *delivered = 0;
    if (!is_live_block(document_handle, BlockKind::document)) {
        set_diagnostic(diag, "INVALID HANDLE");
        return LIB_RC_ERROR;
    }
    auto *h = static_cast<DocumentHandle *>(document_handle);
    if (!content_buffer().bytes && !reserve_content(kDefaultContentSize)) return LIB_RC_ERROR;
    if (skip_count == 0 && read_count == 0) {
        set_diagnostic(diag, "SKIP+READ ZERO");
        return LIB_RC_ERROR;
    }
    const bool mail = h->kind == KIND_MAIL;
    if (!mail && !h->stream) {
        set_diagnostic(diag, "FH == NULL");
        return LIB_RC_UNREADABLE;
    }
    if (h->remaining == 0) {
        if (mail) return LIB_RC_END_OF_CONTENT;
        if (!refill_content(h)) return LIB_RC_UNREADABLE;
    }

    size_t skip = skip_count;
    while (skip > 0) {
        if (h->remaining > skip) {
            h->position += skip;
            h->remaining -= skip;
            break;
        }
        skip -= h->remaining;
        h->position += h->remaining;
        h->remaining = 0;
        if (mail) return LIB_RC_END_OF_CONTENT;
        if (!refill_content(h)) return LIB_RC_UNREADABLE;
        if (skip > 0 && h->remaining == 0) return LIB_RC_END_OF_CONTENT;
    }

    if (read_count > 0) {
        auto *out = static_cast<uint8_t *>(destination);
        size_t wanted = read_count;
        if (h->remaining == 0) {
            if (mail) return LIB_RC_END_OF_CONTENT;
            if (!refill_content(h)) return LIB_RC_UNREADABLE;
        }
        while (h->remaining != 0) {
            if (h->remaining > wanted) {
                take(h, wanted, out, delivered);
                break;
            }
            wanted -= h->remaining;
            take(h, h->remaining, out, delivered);
            if (mail) return LIB_RC_END_OF_CONTENT;
            if (!refill_content(h)) return LIB_RC_UNREADABLE;
        }
    }
    return *delivered < read_count ? LIB_RC_END_OF_CONTENT : LIB_RC_OK;
}

uint32_t close_doc(void *, void *document_handle) {
    // An unknown or already closed handle is passed by: nothing of it is ours.
    if (!is_live_block(document_handle, BlockKind::document)) return LIB_RC_OK;
    auto *h = static_cast<DocumentHandle *>(document_handle);
    unregister_block(h);
    if (h->kind != KIND_MAIL) {
        h->stream.reset();
        discard_temporaries(h);
    }
    delete_block(h);
    return LIB_RC_OK;
}

}  // namespace kvx
