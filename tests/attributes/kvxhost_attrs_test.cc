// kvxhost attrs as an administrator runs it: the three kinds of answer as
// text and as JSON, many identifiers in small pieces, and the exit status.
#include <gtest/gtest.h>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"
#include "tests/support/index_writer.h"

using namespace kvxtest;

namespace {

class KvxhostAttrs : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + root_.path());
        env_.set("TZ", "UTC0");
        write_file(root_ / "DOCS/readme.txt", "read me\n");
        set_mtime(root_ / "DOCS/readme.txt", 1709210097);  // 2024-02-29 12:34:57 UTC
        IndexRecord rec{"m1@example.org",
                        "Gr\xc3\xbc\xc3\x9f"
                        "e \"aus\" Wien"};
        rec.message_date = timestamp(2023, 11, 5, 9, 41, 20);
        write_file(root_ / "MAIL/inbox.rmail.rdx", encode_index({rec}));
    }

    // Runs kvxhost with the arguments (given to the shell as they stand).
    RunResult run(const std::string &args) { return kvxhost_line(args); }

    EnvGuard env_;
    TempDir root_;
};

}  // namespace

TEST_F(KvxhostAttrs, PrintsEveryKindOfAnswer) {
    RunResult r = run("attrs 'C:\\DOCS\\readme.txt' 'C:\\MAIL\\inbox.rmail\\m1@example.org'");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "C:\\DOCS\\readme.txt\n"
              "  name:     readme.txt\n"
              "  location: C:\\DOCS\n"
              "  date:     2024-02-29 12:34:56\n"
              "C:\\MAIL\\inbox.rmail\\m1@example.org\n"
              "  name:     Gr\xc3\xbc\xc3\x9f"
              "e \"aus\" Wien\n"
              "  location: C:\\MAIL\\inbox.rmail\n"
              "  date:     2023-11-05 09:41:20\n");

    r = run("attrs 'C:\\DOCS\\gone.txt' 'C:\\NONE\\x' 'C:\\DOCS\\readme.txt'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out,
              "C:\\DOCS\\gone.txt\n  not found\n"
              "C:\\NONE\\x\n  error\n"
              "C:\\DOCS\\readme.txt\n"
              "  name:     readme.txt\n"
              "  location: C:\\DOCS\n"
              "  date:     2024-02-29 12:34:56\n");
}

TEST_F(KvxhostAttrs, JsonLinesInSmallPieces) {
    std::string args = "attrs --json --capacity 130";
    for (int i = 0; i < 20; ++i) args += " 'C:\\DOCS\\readme.txt' 'C:\\DOCS\\gone.txt'";
    args += " 'C:\\MAIL\\inbox.rmail\\m1@example.org' 'C:\\MAIL\\inbox.rmail\\m2'";
    RunResult r = run(args);
    EXPECT_EQ(r.status, 1) << r.err;
    std::string expected;
    for (int i = 0; i < 20; ++i)
        expected +=
            "{\"id\":\"C:\\\\DOCS\\\\readme.txt\",\"status\":\"found\",\"name\":\"readme.txt\","
            "\"location\":\"C:\\\\DOCS\",\"date\":\"2024-02-29T12:34:56\"}\n"
            "{\"id\":\"C:\\\\DOCS\\\\gone.txt\",\"status\":\"not found\"}\n";
    expected +=
        "{\"id\":\"C:\\\\MAIL\\\\inbox.rmail\\\\m1@example.org\",\"status\":\"found\","
        "\"name\":\"Gr\xc3\xbc\xc3\x9f"
        "e \\\"aus\\\" Wien\",\"location\":\"C:\\\\MAIL\\\\inbox.rmail\","
        "\"date\":\"2023-11-05T09:41:20\"}\n"
        "{\"id\":\"C:\\\\MAIL\\\\inbox.rmail\\\\m2\",\"status\":\"error\"}\n";
    EXPECT_EQ(r.out, expected);
}

TEST_F(KvxhostAttrs, FailedCallAndBadUsage) {
    // A capacity below the first answer: the module's failure is reported,
    // and the document it stopped at answered as an error with that reason.
    RunResult r = run("attrs --capacity 20 'C:\\DOCS\\readme.txt'");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "C:\\DOCS\\readme.txt\n  error: return code 8 (AVLBUF TOO SMALL)\n");
    EXPECT_NE(r.err.find("AVLBUF TOO SMALL"), std::string::npos) << r.err;

    for (const char *args : {"attrs", "attrs --capacity 0 'C:\\x'", "attrs --bogus 'C:\\x'",
                             "attrs --module /nonexistent/lib.so 'C:\\x'"}) {
        r = run(args);
        EXPECT_EQ(r.status, 2) << args;
        EXPECT_EQ(r.out, "") << args;
        EXPECT_FALSE(r.err.empty()) << args;
    }
    r = run("attrs --module '" KVX_SRV_PATH "' 'C:\\x'");
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("client module"), std::string::npos) << r.err;

    r = run("attrs --help");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.rfind("usage: kvxhost attrs DOCID...", 0), 0u) << r.out;
}

TEST_F(KvxhostAttrs, JsonShowsIllFormedUtf8IdentifiersReadableAndWhole) {
    // An encoded surrogate and an overlong form are not UTF-8: each of their
    // bytes is U+FFFD in "id", so the line stays valid JSON, and the bytes
    // come whole in "id_hex".
    RunResult r = run("attrs --json 'C:\\DOCS\\s\xed\xa0\x80' 'C:\\DOCS\\o\xe0\x80\xaf'");
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string fffd3 = "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd";
    EXPECT_EQ(r.out, "{\"id\":\"C:\\\\DOCS\\\\s" + fffd3 +
                         "\",\"id_hex\":\"433a5c444f43535c73eda080\",\"status\":\"not found\"}\n"
                         "{\"id\":\"C:\\\\DOCS\\\\o" + fffd3 +
                         "\",\"id_hex\":\"433a5c444f43535c6fe080af\",\"status\":\"not found\"}\n");
}

TEST_F(KvxhostAttrs, EveryIdentifierGetsItsAnswerWhenSomeAreTooLong) {
    // Too long for the module (more than its 260 bytes): asked, the request
    // fails on it, and the identifiers after it are asked anew. Too long for
    // any request (more than 65502 bytes): answered by kvxhost, not asked.
    struct Case {
        std::string id;
        std::string status;
        std::string reason;  // a part of it; empty: no reason
    };
    const std::string readme = "C:\\DOCS\\readme.txt";
    const std::vector<Case> cases = {
        {readme, "found", ""},
        {"C:\\DOCS\\" + std::string(300, 'a'), "error", "return code 8 (INVALID DID)"},
        {"C:\\DOCS\\gone.txt", "not found", ""},
        {"C:\\DOCS\\" + std::string(65502 - 8, 'b'), "error", "return code 8 (INVALID DID)"},
        {"C:\\DOCS\\" + std::string(65503 - 8, 'c'), "error",
         "identifier of 65503 bytes; a request carries at most 65502"},
        {"C:\\DOCS\\" + std::string(70000, 'd'), "error", "identifier of 70008 bytes"},
        {"C:\\MAIL\\inbox.rmail\\m1@example.org", "found", ""},
        {readme, "found", ""},
    };
    std::vector<std::string> args = {"attrs", "--json", "--capacity", "200"};
    for (const auto &c : cases) args.push_back(c.id);
    RunResult r = kvxhost(args);
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    auto answers = hosttest::parse_json_lines(r.out);
    ASSERT_EQ(answers.size(), cases.size()) << r.out.substr(0, 2000);
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto &c = cases[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(hosttest::text(answers[i], "id"), c.id);
        EXPECT_EQ(hosttest::text(answers[i], "status"), c.status);
        if (c.reason.empty())
            EXPECT_EQ(answers[i].count("reason"), 0u);
        else
            EXPECT_NE(hosttest::text(answers[i], "reason").find(c.reason), std::string::npos)
                << hosttest::text(answers[i], "reason");
    }
    // Each failed request is told once on stderr.
    const std::string failed = "LIB_GET_DOC_ATTR_VALUES failed";
    size_t told = 0;
    for (size_t at = 0; (at = r.err.find(failed, at)) != std::string::npos; ++at) ++told;
    EXPECT_EQ(told, 2u) << r.err;
}
