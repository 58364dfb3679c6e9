// What the three list exports share: the request types, the output sink that
// places whole items and tracks first_item, and the held-over item.
#ifndef KVX_FRAME_LISTING_PROTOCOL_H
#define KVX_FRAME_LISTING_PROTOCOL_H

#include <cstdint>
#include <cstring>
#include <vector>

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

}  // namespace kvx

#endif
