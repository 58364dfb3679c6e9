// Asking the client module for the name, location and date of documents the
// way the search client does: LIB_GET_DOC_ATTR_VALUES requests of four
// attribute identifiers and the document identifiers, each continued until
// the module has answered all of its documents. Used by `kvxhost attrs` and
// `kvxhost search`; one request at a time, on the caller's thread.
#ifndef KVX_HOST_ATTRS_REQUEST_H
#define KVX_HOST_ATTRS_REQUEST_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/module.h"
#include "host/walk.h"

namespace kvxhost {

enum class AttrStatus { unasked, found, not_found, error };

// The module's answer for one document.
struct AttrAnswer {
    std::string id;
    AttrStatus status = AttrStatus::unasked;  // unasked: no answer came
    std::string name;
    std::string location;
    std::string date;  // the 8-byte LibTimestamp as the module sent it
};

// Asks for ids[*next] onwards, in requests that each hold as many identifiers
// (of 1 to 65530 bytes) as the 16-bit input length allows, and appends one
// answer per identifier asked to *answers, in the order of `ids`. Stops after
// the first request that fails: false with *err, and *next behind that
// request's identifiers (those it did not answer stay unasked), so the caller
// may go on. True once every identifier is answered.
bool ask_attributes(Module &m, const std::vector<std::string> &ids, size_t *next,
                    uint32_t capacity, std::vector<AttrAnswer> *answers, CallError *err);

}  // namespace kvxhost

#endif
