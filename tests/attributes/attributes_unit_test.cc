// Attribute requests when memory is refused: each of the three allocations
// of a request fails with its own text, the answers placed before stay, and
// nothing is left allocated (the sanitizer build checks the last point).
#include <gtest/gtest.h>

#include <cstring>

#include "kvxlib.h"
#include "tests/attributes/attr_support.h"
#include "tests/support/fault_platform.h"
#include "tests/support/fixtures.h"

using namespace kvxtest;

namespace {

// Identifiers without a backslash are answered without any look-up, so the
// only allocations of a request are its own.
const std::vector<std::string> kIds = {"first", "other", "third"};
const size_t kAnswer = 5 + 5;  // FID_DOC_ERROR with a 5-byte identifier

struct Reply {
    uint32_t rc;
    uint32_t length;
    std::string diag;
};

Reply ask(uint32_t capacity, uint32_t type, void **cont,
          const std::string &input = attr_request(kIds)) {
    uint8_t out[256];
    char diag[16];
    Reply r{};
    r.rc = LIB_GET_DOC_ATTR_VALUES(nullptr, static_cast<uint32_t>(input.size()), input.data(),
                                   capacity, type, cont, &r.length, out, diag);
    r.diag = diag_text(diag);
    return r;
}

}  // namespace

TEST(AttrFaults, EachAllocationFailsWithItsOwnText) {
    struct Case {
        int nth;
        const char *diag;
        uint32_t length;
    } cases[] = {
        {1, "DL ALLOC ERROR", 0},
        {2, "LDA ALLOC ERROR", 0},
        {3, "AVL ALLOC ERROR", kAnswer},  // the block: only needed once an answer is held over
    };
    for (const auto &c : cases) {
        FaultPlatform fp;
        fp.fail(Op::allocate, c.nth, ENOMEM);
        void *cont = nullptr;
        Reply r = ask(kAnswer, LIB_REQ_FIRST, &cont);
        EXPECT_EQ(r.rc, 8u) << c.nth;
        EXPECT_EQ(r.diag, c.diag) << c.nth;
        EXPECT_EQ(r.length, c.length) << c.nth;
        EXPECT_EQ(cont, nullptr) << c.nth;
    }
}

TEST(AttrFaults, RequestThatFitsNeedsNoBlock) {
    FaultPlatform fp;
    fp.fail(Op::allocate, 3, ENOMEM, /*sticky=*/true);
    void *cont = nullptr;
    Reply r = ask(3 * kAnswer, LIB_REQ_FIRST, &cont);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.length, 3 * kAnswer);
    EXPECT_EQ(fp.calls(Op::allocate), 2);
}

TEST(AttrFaults, ContinuationAllocatesNothingMore) {
    void *cont = nullptr;
    ASSERT_EQ(ask(kAnswer, LIB_REQ_FIRST, &cont).rc, 1u);
    FaultPlatform fp;
    fp.fail(Op::allocate, 1, ENOMEM, /*sticky=*/true);
    EXPECT_EQ(ask(kAnswer, LIB_REQ_NEXT, &cont).rc, 1u);
    Reply r = ask(kAnswer, LIB_REQ_NEXT, &cont);
    EXPECT_EQ(r.rc, 0u);
    EXPECT_EQ(r.length, kAnswer);
    EXPECT_EQ(cont, nullptr);
}
