// The fixture of the attribute tests through the client module: a drive C:
// over a temporary folder with two files of known times, the clock's zone
// set to UTC, and one call or a whole request at a time.
#ifndef KVX_TESTS_ATTRIBUTES_ATTR_FIXTURE_H
#define KVX_TESTS_ATTRIBUTES_ATTR_FIXTURE_H

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <memory>
#include <optional>

#include "tests/attributes/attr_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/module_loader.h"

namespace kvxtest {

// 1999-12-31 23:59:59 UTC: odd seconds, rounded down in the answer.
inline constexpr time_t kNewYearsEve = 946684799;
// 2024-02-29 12:34:57 UTC.
inline constexpr time_t kLeapDay = 1709210097;

struct Reply {
    uint32_t rc = 0;
    uint32_t length = 0;
    std::string output;  // the bytes counted by the output length
    std::string diag;
    std::vector<std::vector<Field>> answers() const {
        return split_answers(parse_fields(output.data(), output.size()));
    }
};

class AttrTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + root_.path());
        env_.set("TZ", "UTC0");
        tzset();
        write_file(root_ / "readme.txt", "read me\n");
        set_mtime(root_ / "readme.txt", kNewYearsEve);
        write_file(root_ / "DOCS/Notes.TXT", "notes\n");
        set_mtime(root_ / "DOCS/Notes.TXT", kLeapDay);
        m_ = load_module(ModuleKind::client);
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override {
        m_->end(ctx_);
        env_.set("TZ", saved_tz_);
        tzset();
    }

    Reply call(const std::string &input, uint32_t capacity, uint32_t type, void **cont) {
        Reply r;
        std::vector<uint8_t> out(capacity + 1, 0xEE);
        char diag[16];
        std::memset(diag, 'x', sizeof diag);
        r.length = 12345;
        r.rc = m_->get_doc_attr_values(ctx_, static_cast<uint32_t>(input.size()), input.data(),
                                       capacity, type, cont, &r.length, out.data(), diag);
        if (r.length <= capacity) r.output.assign(reinterpret_cast<char *>(out.data()), r.length);
        EXPECT_EQ(out[capacity], 0xEE) << "written beyond the capacity";
        r.diag = diag_text(diag);
        return r;
    }

    // The whole request through the continuation protocol; every call but the
    // last returns 1 and leaves a block.
    std::string all(const std::vector<std::string> &ids, uint32_t capacity, uint32_t *last,
                    int *calls = nullptr) {
        std::string out;
        void *cont = nullptr;
        Reply r = call(attr_request(ids), capacity, LIB_REQ_FIRST, &cont);
        int n = 1;
        for (;;) {
            out += r.output;
            if (r.rc != 1) break;
            EXPECT_NE(cont, nullptr);
            r = call("", capacity, LIB_REQ_NEXT, &cont);
            ++n;
        }
        EXPECT_EQ(cont, nullptr);
        *last = r.rc;
        if (calls) *calls = n;
        return out;
    }

    std::optional<std::string> saved_tz_ = [] {
        const char *tz = std::getenv("TZ");
        return tz ? std::optional<std::string>(tz) : std::nullopt;
    }();
    EnvGuard env_;
    TempDir root_;
    std::unique_ptr<LoadedModule> m_;
    void *ctx_ = nullptr;
};

inline const std::string kReadme = "C:\\readme.txt";
inline const std::string kNotes = "C:\\DOCS\\Notes.TXT";

}  // namespace kvxtest

#endif
