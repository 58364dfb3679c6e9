// kvxhost says what a module's failure means: the module's code and text
// stay as they are, and one line on stderr names the file behind the failure
// and what to do (a mailbox that is not Babyl, an index that blocks its
// mailbox, a temporary folder that is missing). Where it knows no cause it
// says nothing more. kvxhost runs as a subprocess with a time limit.
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

constexpr time_t kMailboxTime = 1700000000;
// An index not older than its mailbox is taken as current.
constexpr time_t kLaterTime = 1700000600;

std::string message(const std::string &key) {
    return hosttest::mail(key, "Subject of " + key, "Mon, 1 Jan 2024 10:00:00 +0000", "body");
}

// Occurrences of `needle` in `s`.
size_t count(const std::string &s, const std::string &needle) {
    size_t n = 0;
    for (size_t at = 0; (at = s.find(needle, at)) != std::string::npos; at += needle.size()) ++n;
    return n;
}

class KvxhostHint : public ::testing::Test {
protected:
    void SetUp() override {
        hosttest::configure_plain(&env_, dir_.path());
        mailbox("good", {message("a@x")});
        put("mail/text.rmail", "From someone Mon Jan  1 10:00:00 2024\nnot Babyl\n", kMailboxTime);
        // A damaged index: its first record's key length is negative.
        mailbox("garbage", {message("a@x")});
        put("mail/garbage.rmail.rdx", std::string(32, '\xff') + "left over", kLaterTime);
        // An index of another mailbox: its record lies past this one's end.
        mailbox("foreign", {message("a@x")});
        kvxtest::IndexRecord far{"a@x", "elsewhere"};
        far.content_offset = 100000;
        far.content_length = 50;
        put("mail/foreign.rmail.rdx", kvxtest::encode_index({far}), kLaterTime);
        // A gzip header before a deflate block of the reserved type.
        put("d/broken.txt.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x07", 11), kMailboxTime);
        put("d/plain.txt.gz", std::string("\x1f\x8b\x08\0\0\0\0\0\0\x03\x03\0\0\0\0\0\0\0\0\0", 20),
            kMailboxTime);
        put("d/page.html", "<p>hello</p>\n", kMailboxTime);
        put("not-a-folder", "a file\n", kMailboxTime);
    }

    std::string at(const std::string &rel) const { return dir_ / rel; }
    void put(const std::string &rel, const std::string &content, time_t mtime) {
        kvxtest::write_file(at(rel), content);
        kvxtest::set_mtime(at(rel), mtime);
    }
    void mailbox(const std::string &name, const std::vector<std::string> &messages) {
        put("mail/" + name + ".rmail", hosttest::babyl(messages), kMailboxTime);
    }

    kvxtest::TempDir dir_;
    kvxtest::EnvGuard env_;
};

TEST_F(KvxhostHint, NamesTheFileAndWhatToDoBesideTheModulesAnswer) {
    const std::string not_babyl = "hint: C:\\mail\\text.rmail (" + at("mail/text.rmail") +
                                  ") is not a Babyl mailbox";
    auto remove_index = [&](const std::string &name) {
        std::string rdx = name + ".rmail.rdx";
        return "hint: remove C:\\mail\\" + rdx + " (" + at("mail/" + rdx) + ") to have it rebuilt";
    };
    struct Case {
        std::vector<std::string> args;
        std::vector<std::pair<std::string, std::string>> env;
        std::string answer;  // the module's answer, as kvxhost has always told it
        std::string hint;    // a part of the hint line; empty: there is none
    };
    const std::vector<Case> cases = {
        {{"docs", "C:\\mail\\text.rmail"}, {}, "failed: return code 104\n", not_babyl},
        {{"docs", "C:\\mail\\text.rmail", "--json"}, {}, "failed: return code 104\n", not_babyl},
        {{"docs", "C:\\mail\\garbage.rmail"}, {}, "return code 8 (DosFindFirst/Nex)",
         remove_index("garbage") + ": it cannot be read as an index"},
        {{"read", "C:\\mail\\garbage.rmail\\a@x"}, {}, "access failed with return code 103\n",
         remove_index("garbage")},
        {{"attrs", "C:\\mail\\garbage.rmail\\a@x"}, {}, "  error\n", remove_index("garbage")},
        {{"read", "C:\\mail\\foreign.rmail\\a@x"}, {}, "return code 104 (readmail err)",
         remove_index("foreign") + ": its records do not fit the mailbox"},
        {{"read", "C:\\d\\plain.txt.gz"}, {{"TMPDIR", at("missing")}},
         "return code 104 (file_uncompress)",
         "hint: the temporary folder " + at("missing") + " (TMPDIR) does not exist; set TMPDIR"},
        {{"read", "C:\\d\\page.html"},
         {{"TMPDIR", at("not-a-folder")}, {"KVX_HTML_FILTER", "cp"}},
         "return code 104 (unh fehler)",
         "hint: the temporary folder " + at("not-a-folder") + " (TMPDIR) is not a folder"},
        // Failures whose cause kvxhost cannot tell get no hint.
        {{"docs", "C:\\nosuch\\"}, {}, "return code 8 (DosFindFirst/Nex)", ""},
        {{"read", "C:\\mail\\good.rmail\\gone@x"}, {}, "access failed with return code 103", ""},
        {{"read", "C:\\d\\broken.txt.gz"}, {}, "return code 104 (file_uncompress)", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        // Set for kvxhost alone: this process keeps its own temporary folder.
        std::vector<std::string> argv = {"/usr/bin/env"};
        for (const auto &[name, value] : c.env) argv.push_back(name + "=" + value);
        argv.push_back(KVX_HOST_PATH);
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        kvxtest::RunResult r = hosttest::run_program(argv);
        ASSERT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        const std::string &answer_at = c.args[0] == "attrs" ? r.out : r.err;
        EXPECT_NE(answer_at.find(c.answer), std::string::npos) << answer_at;
        if (c.hint.empty()) {
            EXPECT_EQ(r.err.find("hint:"), std::string::npos) << r.err;
            continue;
        }
        std::string line = "kvxhost " + c.args[0] + ": " + c.hint;
        EXPECT_EQ(count(r.err, "hint:"), 1u) << r.err;
        EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
        if (c.args.back() == "--json") {
            EXPECT_EQ(r.out, "");
        }
    }
}

TEST_F(KvxhostHint, WalkTellsEachHintOnceAndItsAdviceUnblocksTheMailbox) {
    kvxtest::RunResult r = hosttest::kvxhost({"groups", "C:\\mail\\", "--docs", "--read"});
    ASSERT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(count(r.err, "hint: C:\\mail\\text.rmail ("), 1u) << r.err;
    EXPECT_EQ(count(r.err, "hint: remove C:\\mail\\garbage.rmail.rdx ("), 1u) << r.err;
    EXPECT_EQ(count(r.err, "hint: remove C:\\mail\\foreign.rmail.rdx ("), 1u) << r.err;
    EXPECT_EQ(count(r.err, "hint:"), 3u) << r.err;

    // Done as the hints say, the mailboxes are listed and read again.
    ASSERT_EQ(unlink(at("mail/garbage.rmail.rdx").c_str()), 0);
    ASSERT_EQ(unlink(at("mail/foreign.rmail.rdx").c_str()), 0);
    ASSERT_EQ(rename(at("mail/text.rmail").c_str(), at("mail/text.mbox").c_str()), 0);
    r = hosttest::kvxhost({"groups", "C:\\mail\\", "--docs", "--read"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("documents 4, bytes"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("failures 0"), std::string::npos) << r.out;
}

}  // namespace
