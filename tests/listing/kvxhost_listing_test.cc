// kvxhost docs, kvxhost index and kvxhost groups --docs, run as the built
// binary with the modules built beside it.
#include <algorithm>
#include <sstream>

#include "tests/listing/listing_support.h"
#include "tests/support/host_run.h"

using namespace kvxtest;

namespace {

// Runs the kvxhost binary on a temporary folder that KVX_DRIVES presents as drive C: and compares
// the printed lines and the exit status. The fixture sets the environment before a test body
// writes its files and starts the program, and the text helpers cut the captured output into lines
// and columns. Exit status 0 goes with a finished listing, 1 with a failed listing or --check, and
// 2 with refused arguments. Listings of several files in one folder are sorted before the
// comparison, because a folder does not promise an order.
std::vector<std::string> lines(const std::string &text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// A tab closes a column even when the column is empty, and the rest after the last tab is the
// final one. A line without tabs comes back as a single column.
std::vector<std::string> split_tabs(const std::string &line) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t tab; (tab = line.find('\t', start)) != std::string::npos; start = tab + 1)
        out.push_back(line.substr(start, tab - start));
    out.push_back(line.substr(start));
    return out;
}

std::vector<std::string> sorted_lines(const std::string &text) {
    auto v = lines(text);
    std::sort(v.begin(), v.end());
    return v;
}

class KvxhostListing : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_DRIVES", "C=" + c_.path());
        // Values taken over from the caller's environment could hide files that the tests expect
        // to see.
        env_.set("KVX_RC_FILENAME", std::nullopt);
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        // Pinned so that local_epoch, which goes through mktime, and the times kvxhost prints
        // refer to the same zone.
        env_.set("TZ", "UTC");
    }
    EnvGuard env_;
    TempDir c_;
};

const std::string kClient = KVX_CLI_PATH;

}  // namespace

// The three runs have to give the same two lines. An entry takes 25 bytes: 10 for C:\d\a.txt, 5
// for a.txt and two field headers of 5. A capacity of 30 therefore holds one entry and the list
// needs a further call to the module. The file x.rmail counts as a mailbox and stays out.
TEST_F(KvxhostListing, DocsListsOneDocumentALineInEitherModule) {
    write_file(c_ / "d/a.txt", "a");
    write_file(c_ / "d/b.txt", "b");
    write_file(c_ / "d/x.rmail", "mailbox");
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"docs", "C:\\d\\"},
          std::vector<std::string>{"docs", "C:\\d", "--capacity", "30"},  // backslash added
          std::vector<std::string>{"docs", "C:\\d\\", "--module", kClient}}) {
        RunResult r = kvxhost(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(sorted_lines(r.out),
                  (std::vector<std::string>{"C:\\d\\a.txt\ta.txt", "C:\\d\\b.txt\tb.txt"}));
    }
}

// new.txt is dated 14:30:01 but reported as 14:30:00, since timestamps drop the odd second, so it
// still passes a --since of 14:30:00. A date without a time is accepted as well.
TEST_F(KvxhostListing, DocsSinceShowsTimestampsOfTheDocumentsNotOlder) {
    set_mtime(write_file(c_ / "d/old.txt", "o"), local_epoch(2020, 5, 1, 9, 0, 0));
    set_mtime(write_file(c_ / "d/new.txt", "n"), local_epoch(2026, 12, 20, 14, 30, 1));
    RunResult r = kvxhost({"docs", "C:\\d\\", "--since", "2026-12-20T14:30:00"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "C:\\d\\new.txt\tnew.txt\t2026-12-20T14:30:00\n");
    r = kvxhost({"docs", "C:\\d\\", "--since", "2020-05-01", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sorted_lines(r.out),
              (std::vector<std::string>{
                  R"({"id":"C:\\d\\new.txt","title":"new.txt","modified":"2026-12-20T14:30:00"})",
                  R"({"id":"C:\\d\\old.txt","title":"old.txt","modified":"2020-05-01T09:00:00"})"}));
}

TEST_F(KvxhostListing, DocsReportsAFailedListAndRefusesBadArguments) {
    write_file(c_ / "d/a.txt", "a");
    // One entry for a.txt needs 25 bytes, so with 10 not even the first fits, and the module's
    // error text has to reach stderr.
    RunResult r = kvxhost({"docs", "C:\\d\\", "--capacity", "10"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DBUF TOO SMALL"), std::string::npos) << r.err;
    r = kvxhost({"docs", "C:\\nosuch\\"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("DosFindFirst/Nex"), std::string::npos) << r.err;
    // Bad arguments end with status 2, apart from the 1 of a failed listing. Month 13 has the
    // right shape but is no date.
    for (const std::vector<std::string> &args :
         {std::vector<std::string>{"docs"}, std::vector<std::string>{"docs", "C:\\d\\", "C:\\e\\"},
          std::vector<std::string>{"docs", "C:\\d\\", "--since", "yesterday"},
          std::vector<std::string>{"docs", "C:\\d\\", "--since", "2026-13-01T00:00:00"},
          std::vector<std::string>{"docs", "C:\\d\\", "--capacity", "0"},
          std::vector<std::string>{"docs", "C:\\d\\", "--bogus"}}) {
        EXPECT_EQ(kvxhost(args).status, 2) << args.back();
    }
}

TEST_F(KvxhostListing, GroupsTreeWithDocsListsTheDocumentsBelowEveryGroup) {
    write_file(c_ / "top.txt", "t");
    write_file(c_ / "a/one.txt", "1");
    write_file(c_ / "a/b/two.txt", "2");
    RunResult r = kvxhost({"groups", "--tree", "--docs"});
    EXPECT_EQ(r.status, 0) << r.err;
    auto got = lines(r.out);
    std::vector<std::string> want = {"C:\\", "  C:\\top.txt\ttop.txt", "C:\\a\\",
                                     "  C:\\a\\one.txt\tone.txt", "C:\\a\\b\\",
                                     "  C:\\a\\b\\two.txt\ttwo.txt"};
    // Compared unsorted: each folder here holds one file and at most one subfolder, which leaves
    // no order open.
    EXPECT_EQ(got, want);
    // From a starting group, its own documents come first.
    r = kvxhost({"groups", "C:\\a\\", "--tree", "--docs"});
    EXPECT_EQ(lines(r.out), (std::vector<std::string>{"  C:\\a\\one.txt\tone.txt", "C:\\a\\b\\",
                                                      "  C:\\a\\b\\two.txt\ttwo.txt"}));
}

TEST_F(KvxhostListing, IndexBringsTheIndexUpToDateAndPrintsItsRecords) {
    std::string box = write_file(c_ / "mail/inbox.rmail",
                                 babyl({{"one@example.org", "Greetings"},
                                        {"two@example.org", std::nullopt}}));
    // The spelling with a trailing backslash runs second, over the index left by the first run,
    // and has to print the same records.
    for (const char *mailbox : {"C:\\mail\\inbox.rmail", "C:\\mail\\inbox.rmail\\"}) {
        RunResult r = kvxhost({"index", mailbox, "--check"});
        EXPECT_EQ(r.status, 0) << r.err;
        auto got = lines(r.out);
        ASSERT_EQ(got.size(), 2u) << r.out;
        // rfind at position 0 tests for a prefix. The date header says 10:00:00 +0100 and the
        // record shows 10:00:00, so the zone offset is not applied.
        EXPECT_EQ(got[0].rfind("one@example.org\te\tGreetings\t2026-12-14T10:00:00\t", 0), 0u)
            << got[0];
        EXPECT_EQ(got[1].rfind("two@example.org\te\tKein Subject!\t2026-12-14T10:00:00\t", 0),
                  0u)
            << got[1];
        // The offset names the byte after the first message's "*** EOOH ***" line.
        size_t eooh = read_file(box).find("*** EOOH ***\n") + 13;
        auto columns = split_tabs(got[0]);
        ASSERT_EQ(columns.size(), 7u);
        EXPECT_EQ(columns[5], std::to_string(eooh));
    }
    EXPECT_TRUE(file_exists(c_ / "mail/inbox.rmail.rdx"));
}

TEST_F(KvxhostListing, IndexCheckFailsForARangeOutsideTheMailboxOrNotAfterTheHeaderLine) {
    std::string content = babyl({{"one@example.org", "Greetings"}});
    std::string box = write_file(c_ / "mail/inbox.rmail", content);
    int32_t good = static_cast<int32_t>(content.find("*** EOOH ***\n") + 13);
    int32_t size = static_cast<int32_t>(content.size());
    // The record "good" starts right after the EOOH line and "off" one byte later. "far" starts
    // correctly but is as long as the whole mailbox, so it runs past the end.
    std::string rdx = write_file(
        c_ / "mail/inbox.rmail.rdx",
        index_record("good", "fine", timestamp(2026, 1, 1, 0, 0, 0), good, size - good - 2) +
            index_record("off", "inside, not after the line", timestamp(2026, 1, 1, 0, 0, 0),
                         good + 1, 3) +
            index_record("far", "beyond the end", timestamp(2026, 1, 1, 0, 0, 0), good,
                         size));
    // The index is dated 60 seconds after the mailbox, so that it does not look out of date.
    set_mtime(box, 1700000000);
    set_mtime(rdx, 1700000060);
    // The client module leaves a hand-written index as it stands.
    RunResult r = kvxhost({"index", "C:\\mail\\inbox.rmail\\", "--check", "--module", kClient});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lines(r.out).size(), 3u) << r.out;
    EXPECT_EQ(r.err.find("key good"), std::string::npos) << r.err;
    // Messages count records from 1, so the second one written is record 2.
    EXPECT_NE(r.err.find("record 2 (key off): does not start right after an \"*** EOOH ***\" line"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("record 3 (key far): bytes"), std::string::npos) << r.err;
    // Without --check the records are shown and the exit status is 0.
    r = kvxhost({"index", "C:\\mail\\inbox.rmail\\", "--module", kClient});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(KvxhostListing, IndexRefusesAGroupThatIsNoMailbox) {
    make_dirs(c_ / "d");
    // An existing folder is refused as bad usage, while a missing path with a mailbox name gets as
    // far as a failed stat and status 1.
    EXPECT_EQ(kvxhost({"index", "C:\\d\\"}).status, 2);
    EXPECT_EQ(kvxhost({"index"}).status, 2);
    RunResult r = kvxhost({"index", "C:\\nosuch.rmail"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("stat = -1"), std::string::npos) << r.err;
}
