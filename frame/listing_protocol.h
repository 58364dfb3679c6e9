// What the three list exports share: the request types, the output sink that
// places whole items and tracks first_item, and the opening of every call
// (diagnostic area, output length, request type, the list's block).
#ifndef KVX_FRAME_LISTING_PROTOCOL_H
#define KVX_FRAME_LISTING_PROTOCOL_H

#include <cstdint>
#include <cstring>
#include <vector>

#include "frame/blocks.h"
#include "frame/diag.h"
#include "kvxlib.h"

namespace kvx {

inline bool is_known_request(uint32_t type) {
    type &= 0xFF;
    return type == LIB_REQ_FIRST || type == LIB_REQ_NEXT || type == LIB_REQ_CLOSE;
}

enum class FirstItem { nothing, passed_over, placed };

// The host's output buffer as one call fills it, item by item.
class OutputSink {
public:
    OutputSink(void *output, uint32_t capacity, uint32_t *output_length)
        : out_(static_cast<uint8_t *>(output)), free_(capacity), length_(output_length) {
        *length_ = 0;
    }
    bool fits(size_t n) const { return n <= free_; }
    // Copies one whole item behind those placed; the caller checked fits().
    void place(const uint8_t *item, size_t n) {
        std::memcpy(out_ + *length_, item, n);
        *length_ += static_cast<uint32_t>(n);
        free_ -= static_cast<uint32_t>(n);
        first = FirstItem::placed;
    }
    void passed_over() {
        if (first == FirstItem::nothing) first = FirstItem::passed_over;
    }
    FirstItem first = FirstItem::nothing;

private:
    uint8_t *out_;
    uint32_t free_;
    uint32_t *length_;
};

// The block of a LIB_REQ_NEXT or LIB_REQ_CLOSE call, behind the continuation
// handle. Null when the call is over with *rc: 0 for LIB_REQ_CLOSE with no
// block, 8 with "INVALID HANDLE" (on an otherwise blank area) when the handle
// holds no live block of `kind`.
inline void *find_list_block(uint32_t request_type, void **continuation, BlockKind kind,
                             char *diag, uint32_t *rc) {
    void *b = continuation ? *continuation : nullptr;
    if (request_type == LIB_REQ_CLOSE && b == nullptr) {
        *rc = LIB_RC_OK;
        return nullptr;
    }
    if (!is_live_block(b, kind)) {
        blank_diagnostic(diag);
        set_diagnostic(diag, "INVALID HANDLE");
        *rc = LIB_RC_ERROR;
        return nullptr;
    }
    return b;
}

// The opening of a list call, before the export's own work: blanks the
// diagnostic area, takes a dummy output length when the host passed none and
// no room for a null output, sets the output length to 0, answers an unknown
// request type with "INVALID REQTYPE" and 8, and for any request but
// LIB_REQ_FIRST finds the list's block (find_list_block). Lives for the call.
class ListCall {
public:
    ListCall(uint32_t request_type, void **continuation, uint32_t output_capacity,
             uint32_t *output_length, void *output, char *diag, BlockKind kind)
        : sink_(output, output ? output_capacity : 0,
                output_length ? output_length : &dummy_length_) {
        blank_diagnostic(diag);
        if (!is_known_request(request_type)) {
            set_diagnostic(diag, "INVALID REQTYPE");
            result_ = LIB_RC_ERROR;
        } else if (request_type == LIB_REQ_FIRST) {
            go_on_ = true;
        } else {
            block_ = find_list_block(request_type, continuation, kind, diag, &result_);
            go_on_ = block_ != nullptr;
        }
    }
    ListCall(const ListCall &) = delete;
    ListCall &operator=(const ListCall &) = delete;

    // False when the opening has decided the call; result() is its code.
    bool go_on() const { return go_on_; }
    uint32_t result() const { return result_; }
    OutputSink &sink() { return sink_; }
    // The live block of LIB_REQ_NEXT or LIB_REQ_CLOSE; null for LIB_REQ_FIRST.
    void *block() const { return block_; }

private:
    uint32_t dummy_length_ = 0;  // declared before sink_, which writes it
    OutputSink sink_;
    void *block_ = nullptr;
    bool go_on_ = false;
    uint32_t result_ = LIB_RC_OK;
};

}  // namespace kvx

#endif
