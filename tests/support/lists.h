// The three list exports as the tests drive them: the field identifiers of
// their requests and answers, the requests, one call with sentinels in every
// output it may write, and a whole list through the continuation protocol.
#ifndef KVX_TESTS_SUPPORT_LISTS_H
#define KVX_TESTS_SUPPORT_LISTS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "kvxlib.h"
#include "tests/support/fixtures.h"
#include "tests/support/module_loader.h"

namespace kvxtest {

constexpr uint16_t kDid = 106;
constexpr uint16_t kDgid = 107;
constexpr uint16_t kTitle = 415;
constexpr uint16_t kAttrValue = 460;
constexpr uint16_t kNotFound = 1021;
constexpr uint16_t kDocError = 1024;
constexpr uint16_t kDtmr = 1101;
constexpr uint16_t kModified = 1102;
constexpr uint16_t kAtid = 1301;

// LIB_LIST_DOC_GROUPS's request for the drive list.
inline const std::string kDriveRequest("\xFF\xFF\xFF\xFF", 4);

// LIB_LIST_DOCUMENTS's request: the group, and the filter when given.
inline std::string document_request(const std::string &group,
                                    const std::optional<std::string> &dtmr = std::nullopt) {
    return field(kDgid, group) + (dtmr ? field(kDtmr, *dtmr) : "");
}

// LIB_GET_DOC_ATTR_VALUES's request: `atids` FID_ATID fields of 2 bytes, then
// one FID_DID field per identifier.
inline std::string attr_request(const std::vector<std::string> &ids, int atids = 4) {
    static const char *names[] = {"NM", "LO", "DT", "TI", "XX"};
    std::string in;
    for (int i = 0; i < atids; ++i) in += field(kAtid, names[i % 5]);
    for (const auto &id : ids) in += field(kDid, id);
    return in;
}

// What one call of a list export left.
struct ListCallBytes {
    uint32_t rc = 0;
    uint32_t length = 0;       // as the call set it
    std::vector<uint8_t> out;  // the output buffer and its slack
    char diag[16];
};

// One call of `fn` with `capacity` bytes of output followed by `slack` more,
// all 0xEE, a diagnostic area of 'x' and an output length of 12345, so that
// whatever the call writes, or does not, shows.
inline ListCallBytes call_list(ListFn fn, void *ctx, const std::string &input,
                               uint32_t capacity, uint32_t type, void **cont, size_t slack) {
    ListCallBytes c;
    c.out.assign(capacity + slack, 0xEE);
    std::memset(c.diag, 'x', sizeof c.diag);
    c.length = 12345;
    c.rc = fn(ctx, static_cast<uint32_t>(input.size()), input.data(), capacity, type, cont,
              &c.length, c.out.data(), c.diag);
    return c;
}

// A whole list: `call(type, &cont)` makes one call and returns its code;
// LIB_REQ_FIRST first, then LIB_REQ_NEXT while the module answers 1, each
// time with a block behind the handle, which must be gone at the end. Returns
// the code that ended the list; *calls gets the number of calls.
template <class CallFn>
uint32_t walk_list(CallFn &&call, int *calls = nullptr) {
    void *cont = nullptr;
    uint32_t rc = call(LIB_REQ_FIRST, &cont);
    int n = 1;
    while (rc == LIB_RC_MORE) {
        EXPECT_NE(cont, nullptr);
        rc = call(LIB_REQ_NEXT, &cont);
        ++n;
    }
    EXPECT_EQ(cont, nullptr);
    if (calls) *calls = n;
    return rc;
}

}  // namespace kvxtest

#endif
