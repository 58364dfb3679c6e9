// A fixture for tests that call the exports linked into the test binary
// (not loaded as a host does), so that a platform wrapper sees their calls.
#ifndef KVX_TESTS_ACCESS_LINKED_ACCESS_H
#define KVX_TESTS_ACCESS_LINKED_ACCESS_H

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "kvxlib.h"
#include "tests/support/fixtures.h"

namespace kvxtest {

// C: mapped to root_, the settings file .kvxrc, no filter, TMPDIR tmp_, one context.
class LinkedAccess : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + root_.path());
        env_.set("KVX_RC_FILENAME", ".kvxrc");
        env_.set("KVX_HTML_FILTER", std::nullopt);
        env_.set("TMPDIR", tmp_.path());
        char diag[16];
        ASSERT_EQ(LIB_INIT(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { LIB_END(ctx_); }

    // What one LIB_ACCESS_DOC answered: its code and text, the format and
    // language (-1 without fields), and, when a handle came, up to 64 bytes
    // of the content, the handle being closed then.
    struct Answer {
        uint32_t rc = 0;
        std::string diag;
        int format = -1, language = -1;
        std::string content;
    };
    Answer access_doc(const std::string &id) {
        Answer a;
        uint8_t out[32];
        uint16_t len = 0;
        char diag[16];
        void *h = nullptr;
        a.rc = LIB_ACCESS_DOC(ctx_, static_cast<uint32_t>(id.size()), id.data(), &len, out, &h,
                              diag);
        a.diag = diag_text(diag);
        if (len == 21) {
            a.format = out[5] << 8 | out[6];
            a.language = out[19] << 8 | out[20];
        }
        if (a.rc == 0) {
            char text[64];
            uint16_t got = 0;
            LIB_READ_DOC_CONTENT(ctx_, h, 0, sizeof text, &got, text, diag);
            a.content.assign(text, got);
            LIB_CLOSE_DOC(ctx_, h);
        }
        return a;
    }

    EnvGuard env_;
    TempDir root_, tmp_;
    void *ctx_ = nullptr;
};

}  // namespace kvxtest

#endif
