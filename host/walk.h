// Walking a module's lists through the continuation protocol.
#ifndef KVX_HOST_WALK_H
#define KVX_HOST_WALK_H

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "host/module.h"

namespace kvxhost {

// A failed list call: its return code and diagnostic text.
struct CallError {
    uint32_t code = 0;
    std::string text;
    std::string describe() const;
};

// Walks one list through the continuation protocol: a LIB_REQ_FIRST call of
// `fn` with `input`, then LIB_REQ_NEXT calls while the module answers 1, each
// into a buffer of `capacity` bytes whose delivered part goes to `take`.
// Returns the code of the call that ended the list; *last gets that code and
// the call's diagnostic text.
uint32_t walk_list(ListFn fn, Module &m, std::string_view input, uint32_t capacity,
                   const std::function<void(const uint8_t *, uint32_t)> &take, CallError *last);

// Lists the groups below `group` (empty: the drive list) into *out.
// Returns true for 0, 1..., 3; false with *err for any other code.
bool list_groups(Module &m, const std::string &group, uint32_t capacity,
                 std::vector<std::string> *out, CallError *err);

// One document entry of a document list.
struct DocumentEntry {
    std::string id;
    std::string title;
    bool has_modified = false;  // only in a filtered list
    uint8_t modified[8] = {};
};

// Lists the documents of `group` (an identifier ending in a backslash),
// filtered by `since` (8 bytes) when it is not null, calling `each` for every
// entry as it arrives. Returns true for 0, 1..., 3; false with *err for any
// other code, after the entries the failing call still delivered.
bool list_documents(Module &m, const std::string &group, const uint8_t *since,
                    uint32_t capacity, const std::function<void(const DocumentEntry &)> &each,
                    CallError *err);

// The line kvxhost prints for a document: identifier, a tab, the title, and
// in a filtered list a tab and the timestamp.
std::string document_line(const DocumentEntry &e);

}  // namespace kvxhost

#endif
