// Walking a module's lists through the continuation protocol.
#ifndef KVX_HOST_WALK_H
#define KVX_HOST_WALK_H

#include <cstdint>
#include <string>
#include <vector>

#include "host/module.h"

namespace kvxhost {

// A failed list call: its return code and diagnostic text.
struct CallError {
    uint32_t code = 0;
    std::string text;
    std::string describe() const;
};

// Lists the groups below `group` (empty: the drive list) into *out.
// Returns true for 0, 1..., 3; false with *err for any other code.
bool list_groups(Module &m, const std::string &group, uint32_t capacity,
                 std::vector<std::string> *out, CallError *err);

}  // namespace kvxhost

#endif
