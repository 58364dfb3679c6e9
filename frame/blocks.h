// Blocks the modules hand to the host (contexts, continuation blocks,
// document handles) and the buffers the modules keep: allocated through the
// platform so that a test can make any of them fail, and registered while
// live so that a stale or foreign pointer from the host is recognised
// instead of being followed.
#ifndef KVX_FRAME_BLOCKS_H
#define KVX_FRAME_BLOCKS_H

#include <cstddef>
#include <new>
#include <utility>

#include "frame/platform.h"

namespace kvx {

// Constructs a T in platform memory; null when the memory is refused.
template <class T, class... Args>
T *new_block(Args &&...args) {
    void *p = platform().allocate(sizeof(T));
    if (!p) return nullptr;
    try {
        return new (p) T(std::forward<Args>(args)...);
    } catch (...) {
        platform().release(p);
        return nullptr;
    }
}

template <class T>
void delete_block(T *block) {
    if (!block) return;
    block->~T();
    platform().release(block);
}

enum class BlockKind { group_list, document_list, attribute_list, document };

// Records a live block; false when the record cannot be kept (no memory).
bool register_block(const void *block, BlockKind kind);
void unregister_block(const void *block);
bool is_live_block(const void *block, BlockKind kind);

}  // namespace kvx

#endif
