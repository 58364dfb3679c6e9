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

// The answer for one document.
struct AttrAnswer {
    std::string id;
    AttrStatus status = AttrStatus::unasked;  // unasked: no answer came
    std::string name;
    std::string location;
    std::string date;  // the 8-byte LibTimestamp as the module sent it
    // Why an error answer came from kvxhost rather than from the module: the
    // identifier cannot be asked for, or the request failed on it. Empty for
    // the module's own error answer.
    std::string reason;
};

// Asks for ids[*next] onwards, in requests that each hold as many identifiers
// as the 16-bit input length allows, and appends one answer per identifier
// to *answers, in the order of `ids`. An identifier that no request can
// carry (longer than 65502 bytes, or holding a NUL byte, which the module
// would read as its end) is not asked: its answer is an error with a reason.
// A request that fails gives the identifier it failed on (its first one left
// unanswered) an error answer with the call's code and text as the reason;
// then false with *err, and *next just behind that identifier, so the caller
// may report the failure and go on with the identifiers after it. True once
// every identifier is answered.
bool ask_attributes(Module &m, const std::vector<std::string> &ids, size_t *next,
                    uint32_t capacity, std::vector<AttrAnswer> *answers, CallError *err);

}  // namespace kvxhost

#endif
