// kvxhost crawl and drives that are not attached: a drive whose folder is
// missing (an unmounted share), names a file, or is mapped by a malformed
// KVX_DRIVES entry is no drive of the list, and a crawl keeps the documents
// the index holds of it, says so and exits 1; with KVX_DRIVES unset a crawl
// of every drive is refused. kvxhost runs as a subprocess with a deadline.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hosttest::JsonObject;
using hosttest::number;
using hosttest::text;

constexpr time_t kOld = 1583056800;  // 2020-03-01T10:00:00Z

class DrivesTest : public hosttest::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        // C: holds one file, D: two files and a mailbox of two messages.
        put(c() + "/notes/c.txt", "kvxcommon cormorant\n");
        put(d() + "/share/d1.txt", "kvxcommon dunlin\n");
        put(d() + "/share/deep/d2.txt", "kvxcommon dotterel\n");
        put(d() + "/mail/box.rmail",
            hosttest::babyl({hosttest::mail("m1@example.org", "One", "Tue, 04 May 2021 09:30:00 +0000",
                                            "kvxcommon first"),
                             hosttest::mail("m2@example.org", "Two", "Tue, 04 May 2021 09:31:00 +0000",
                                            "kvxcommon second")}));
        attach(d());
    }

    std::string c() const { return tree(); }
    std::string d() const { return dir_ / "share-d"; }
    std::string db() const { return dir_ / "index"; }

    void put(const std::string &path, const std::string &content) {
        kvxtest::make_dirs(path.substr(0, path.rfind('/')));
        kvxtest::write_file(path, content);
        kvxtest::set_mtime(path, kOld);
    }
    // D: mapped by `entry` ("" for no D: at all) beside C:.
    void attach(const std::string &folder) { drives("C=" + c() + ";D=" + folder); }
    void drives(const std::string &value) { env_.set("KVX_DRIVES", value); }

    hosttest::RunResult run(std::vector<std::string> extra, bool json = true) {
        std::vector<std::string> args = {"crawl", "--db", db()};
        if (json) args.push_back("--json");
        args.insert(args.end(), extra.begin(), extra.end());
        hosttest::RunResult r = hosttest::kvxhost(args);
        EXPECT_FALSE(r.timed_out);
        return r;
    }

    // Every document the index holds, through search.
    std::set<std::string> indexed() {
        auto r = hosttest::kvxhost({"search", "--db", db(), "kvxcommon", "--limit", "100", "--json"});
        EXPECT_EQ(r.status, 0) << r.err;
        std::set<std::string> out;
        for (const auto &h : hosttest::parse_json_lines(r.out)) out.insert(text(h, "id"));
        return out;
    }

    const std::set<std::string> all_ = {
        "C:\\notes\\c.txt", "D:\\share\\d1.txt", "D:\\share\\deep\\d2.txt",
        "D:\\mail\\box.rmail\\m1@example.org", "D:\\mail\\box.rmail\\m2@example.org"};
};

JsonObject summary_of(const std::vector<JsonObject> &lines) {
    auto s = hosttest::of_type(lines, "summary");
    return s.empty() ? JsonObject{} : s.back();
}

TEST_F(DrivesTest, ADriveThatIsNotAttachedKeepsItsDocumentsAndIsReported) {
    ASSERT_EQ(run({}).status, 0);
    ASSERT_EQ(indexed(), all_);

    kvxtest::write_file(dir_ / "a-file", "not a folder\n");
    struct Case {
        const char *what;
        std::string drives;  // KVX_DRIVES
        std::set<std::string> missing;
    };
    const std::vector<Case> cases = {
        {"a missing folder (an unmounted share)", "C=" + c() + ";D=" + dir_ / "unmounted", {"D:"}},
        {"a file", "C=" + c() + ";D=" + dir_ / "a-file", {"D:"}},
        {"a malformed entry", "C=" + c() + ";D" + d(), {"D:"}},
        {"nothing but malformed entries", "C:" + c() + ";D:" + d(), {"C:", "D:"}},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.what);
        drives(k.drives);
        auto r = run({});
        EXPECT_EQ(r.status, 1) << r.out << r.err;
        auto lines = hosttest::parse_json_lines(r.out);
        std::set<std::string> reported;
        for (const auto &m : hosttest::of_type(lines, "drive_missing")) {
            reported.insert(text(m, "drive"));
            EXPECT_EQ(text(m, "group"), text(m, "drive") + "\\");
            EXPECT_EQ(number(m, "documents"), text(m, "drive") == "D:" ? 4 : 1);
        }
        EXPECT_EQ(reported, k.missing);
        JsonObject s = summary_of(lines);
        EXPECT_EQ(number(s, "removed"), 0);
        EXPECT_EQ(number(s, "drives_missing"), static_cast<long>(k.missing.size()));
        EXPECT_EQ(text(s, "no_drive_attached"), k.missing.size() == 2 ? "true" : "false");
        EXPECT_EQ(indexed(), all_);
    }

    // In plain text: a line on stderr for each drive, and one when no drive
    // is attached at all.
    drives("C:" + c() + ";D:" + d());
    auto plain = run({}, false);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("kvxhost crawl: drive D: not attached; its 4 documents kept\n"),
              std::string::npos)
        << plain.err;
    EXPECT_NE(plain.err.find("kvxhost crawl: drive C: not attached; its 1 document kept\n"),
              std::string::npos)
        << plain.err;
    EXPECT_NE(plain.err.find("no drive is attached"), std::string::npos) << plain.err;

    // Attached again: nothing was lost, so nothing is read again.
    attach(d());
    auto back = run({});
    EXPECT_EQ(back.status, 0) << back.out << back.err;
    JsonObject s = summary_of(hosttest::parse_json_lines(back.out));
    EXPECT_EQ(number(s, "read"), 0);
    EXPECT_EQ(number(s, "unchanged"), 5);
    EXPECT_EQ(number(s, "drives_missing"), 0);

    // A drive that is gone while its folder is there is an empty drive: what
    // the list of a folder no longer names is still removed.
    kvxtest::remove_tree(d() + "/share/deep");
    auto gone = run({});
    EXPECT_EQ(gone.status, 0) << gone.out << gone.err;
    EXPECT_EQ(number(summary_of(hosttest::parse_json_lines(gone.out)), "removed"), 1);
}

TEST_F(DrivesTest, AGivenGroupOnADriveThatIsNotAttachedIsReportedAndKept) {
    ASSERT_EQ(run({}).status, 0);
    attach(dir_ / "unmounted");
    auto r = run({"D:\\share", "C:\\notes"});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    auto lines = hosttest::parse_json_lines(r.out);
    auto missing = hosttest::of_type(lines, "drive_missing");
    ASSERT_EQ(missing.size(), 1u) << r.out;
    EXPECT_EQ(text(missing[0], "drive"), "D:");
    EXPECT_EQ(text(missing[0], "group"), "D:\\share\\");
    EXPECT_EQ(number(missing[0], "documents"), 2);
    JsonObject s = summary_of(lines);
    EXPECT_EQ(number(s, "groups"), 1);  // C:\notes\ alone
    EXPECT_EQ(number(s, "removed"), 0);
    EXPECT_EQ(indexed(), all_);

    auto plain = run({"d:\\share\\"}, false);
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("drive D: not attached; the 2 documents of D:\\share\\ kept"),
              std::string::npos)
        << plain.err;
}

TEST_F(DrivesTest, ACrawlOfEveryDriveWithoutKvxDrivesIsRefusedUnlessGroupsAreNamed) {
    for (const char *unset : {"unset", "empty"}) {
        SCOPED_TRACE(unset);
        env_.set("KVX_DRIVES", std::string(unset) == "empty"
                                   ? std::optional<std::string>("")
                                   : std::nullopt);
        auto r = run({}, false);
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("KVX_DRIVES is not set"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("export KVX_DRIVES='C=/srv/docs;D=/var/mail'"), std::string::npos)
            << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(kvxtest::file_exists(db())) << "the index was made";
    }
    // Drive C: is / then: a group named by its whole path is crawled.
    std::string group = "C:" + c() + "/notes";
    for (char &ch : group)
        if (ch == '/') ch = '\\';
    auto named = run({group});
    EXPECT_EQ(named.status, 0) << named.out << named.err;
    EXPECT_EQ(number(summary_of(hosttest::parse_json_lines(named.out)), "read"), 1);
}

}  // namespace
