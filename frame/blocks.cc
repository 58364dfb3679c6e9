// The record of live blocks.
#include "frame/blocks.h"

#include <unordered_map>

namespace kvx {

namespace {
std::unordered_map<const void *, BlockKind> &live() {
    static std::unordered_map<const void *, BlockKind> map;
    return map;
}
}  // namespace

bool register_block(const void *block, BlockKind kind) {
    try {
        // Registering an address again replaces its kind. The insertion may throw for lack of
        // memory, which becomes false.
        live()[block] = kind;
        return true;
    } catch (...) {
        return false;
    }
}

void unregister_block(const void *block) { live().erase(block); }

bool is_live_block(const void *block, BlockKind kind) {
    if (!block) return false;
    // The lookup compares addresses only and never reads the block, so a freed pointer can be
    // asked about.
    auto it = live().find(block);
    return it != live().end() && it->second == kind;
}

}  // namespace kvx
