// The fixture of the attribute tests through the client module: a drive C:
// over a temporary folder with two files of known times, the clock's zone
// set to UTC, and one call or a whole request at a time.
#ifndef KVX_TESTS_ATTRIBUTES_ATTR_FIXTURE_H
#define KVX_TESTS_ATTRIBUTES_ATTR_FIXTURE_H

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "tests/attributes/attr_support.h"
#include "tests/support/fixtures.h"
#include "tests/support/lists.h"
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

// One identifier and the answer the module must give for it.
struct AnswerCase {
    std::string id;
    std::vector<Field> answer;
};

class AttrTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + root_.path());
        write_file(root_ / "readme.txt", "read me\n");
        set_mtime(root_ / "readme.txt", kNewYearsEve);
        write_file(root_ / "DOCS/Notes.TXT", "notes\n");
        set_mtime(root_ / "DOCS/Notes.TXT", kLeapDay);
        m_ = load_module(ModuleKind::client);
        char diag[16];
        ASSERT_EQ(m_->init(nullptr, nullptr, &ctx_, nullptr, nullptr, diag), 0u);
    }
    void TearDown() override { m_->end(ctx_); }

    Reply call(const std::string &input, uint32_t capacity, uint32_t type, void **cont) {
        Reply r;
        ListCallBytes c =
            call_list(m_->get_doc_attr_values, ctx_, input, capacity, type, cont, 1);
        r.rc = c.rc;
        r.length = c.length;
        if (r.length <= capacity) r.output.assign(reinterpret_cast<char *>(c.out.data()), r.length);
        EXPECT_EQ(c.out[capacity], 0xEE) << "written beyond the capacity";
        r.diag = diag_text(c.diag);
        return r;
    }

    // Every case's identifier in one request with room for all the answers;
    // *expected gets the answers, in the order of the cases.
    Reply ask_cases(const std::vector<AnswerCase> &cases, void **cont,
                    std::vector<std::vector<Field>> *expected) {
        std::vector<std::string> ids;
        for (const auto &c : cases) {
            ids.push_back(c.id);
            expected->push_back(c.answer);
        }
        return call(attr_request(ids), 65536, LIB_REQ_FIRST, cont);
    }

    // The whole request through the continuation protocol; every call but the
    // last returns 1 and leaves a block.
    std::string all(const std::vector<std::string> &ids, uint32_t capacity, uint32_t *last,
                    int *calls = nullptr) {
        std::string out;
        *last = walk_list(
            [&](uint32_t type, void **cont) {
                Reply r = call(type == LIB_REQ_FIRST ? attr_request(ids) : "", capacity, type,
                               cont);
                out += r.output;
                return r.rc;
            },
            calls);
        return out;
    }

    UtcZone utc_;
    EnvGuard env_;
    TempDir root_;
    std::unique_ptr<LoadedModule> m_;
    void *ctx_ = nullptr;
};

inline const std::string kReadme = "C:\\readme.txt";
inline const std::string kNotes = "C:\\DOCS\\Notes.TXT";

}  // namespace kvxtest

#endif
