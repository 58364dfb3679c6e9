// kvxhost crawl and search end to end: a generated tree of files and a Babyl
// mailbox crawled through the server module into the database, changed,
// crawled again incrementally, and checked through search, whose name,
// location and date come from the client module. kvxhost runs as a
// subprocess, as an operator runs it.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <set>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hosttest::JsonObject;
using hosttest::number;
using hosttest::text;

constexpr time_t kOld = 1583056800;      // 2020-03-01T10:00:00Z
constexpr time_t kLater = 1609502400;    // 2021-01-01T12:00:00Z
constexpr time_t kOlder = 1546300800;    // 2019-01-01T00:00:00Z

class CrawlTest : public hosttest::TreeTest {
protected:
    std::string db() const { return dir_ / "crawl.db"; }
    std::string at(const std::string &rel) const { return tree() + "/" + rel; }

    void put(const std::string &rel, const std::string &content, time_t mtime) {
        kvxtest::write_file(at(rel), content);
        kvxtest::set_mtime(at(rel), mtime);
    }

    // Runs a crawl with --json; returns its summary, keeps its other lines.
    JsonObject crawl(std::vector<std::string> extra = {}, int expected_status = 0) {
        std::vector<std::string> args = {"crawl", "--db", db(), "--json"};
        args.insert(args.end(), extra.begin(), extra.end());
        last_ = hosttest::kvxhost(args);
        EXPECT_FALSE(last_.signaled) << last_.err;
        EXPECT_EQ(last_.status, expected_status) << last_.out << last_.err;
        lines_ = hosttest::parse_json_lines(last_.out);
        auto summaries = hosttest::of_type(lines_, "summary");
        EXPECT_EQ(summaries.size(), 1u) << last_.out;
        return summaries.empty() ? JsonObject{} : summaries.back();
    }

    std::vector<JsonObject> search(const std::string &query) {
        auto r = hosttest::kvxhost({"search", "--db", db(), query, "--limit", "100", "--json"});
        EXPECT_FALSE(r.signaled) << r.err;
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        return hosttest::search_hits(r.out);
    }

    std::set<std::string> ids(const std::string &query) {
        std::set<std::string> out;
        for (const auto &h : search(query)) out.insert(text(h, "id"));
        return out;
    }

    // The ISO local time of a file's modification time as the modules
    // report it: seconds rounded down to an even number.
    std::string file_date(const std::string &rel) {
        struct tm tm = kvxtest::local_mtime(at(rel));
        char buf[96];
        std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                      tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec / 2 * 2);
        return buf;
    }

    hosttest::RunResult last_;
    std::vector<JsonObject> lines_;
};

void expect_counts(const JsonObject &s, long groups, long documents, long read, long unchanged,
                   long removed, long failed) {
    EXPECT_EQ(number(s, "groups"), groups);
    EXPECT_EQ(number(s, "documents"), documents);
    EXPECT_EQ(number(s, "read"), read);
    EXPECT_EQ(number(s, "unchanged"), unchanged);
    EXPECT_EQ(number(s, "removed"), removed);
    EXPECT_EQ(number(s, "failed"), failed);
}

// "Grüße aus München, schöne Straße" in the PC Latin-1 code page (CP850).
const char kGermanCp850[] = "Gr\x81\xE1" "e aus M\x81nchen, sch\x94ne Stra\xE1" "e";

TEST_F(CrawlTest, IncrementalCrawlIndexesExactlyTheCurrentDocumentsAndReadsOnlyChanges) {
    // Every document carries the word kvxcommon, so one search lists the index.
    put("docs/en.txt", "kvxcommon The quick brown fox jumps over the lazy dog\n", kOld);
    put("docs/de.txt", std::string("kvxcommon ") + kGermanCp850 + "\n", kOld);
    put("docs/utf8.txt", "kvxcommon Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9" "e\n", kOld);
    put("docs/mod.txt", "kvxcommon original giraffe\n", kOld);
    put("docs/restored.txt", "kvxcommon current lemur\n", kLater);
    put("docs/gone.txt", "kvxcommon ephemeral walrus\n", kOld);
    put("docs/sub/keep.txt", "kvxcommon unchanging zebra\n", kOld);
    put("old/x.txt", "kvxcommon obsolete narwhal\n", kOld);
    std::string m1 = hosttest::mail("m1@example.org", "Quarterly report",
                                    "Tue, 04 May 2021 09:30:00 +0000",
                                    "kvxcommon the figures for the quarter");
    std::string m2 = hosttest::mail("m2@example.org", "Besprechung morgen",
                                    "Wed, 05 May 2021 10:00:00 +0200",
                                    "kvxcommon wir treffen uns um zehn Uhr im Besprechungsraum");
    std::string m3 = hosttest::mail("m3@example.org", "Lunch plans",
                                    "Thu, 06 May 2021 12:15:00 +0000",
                                    "kvxcommon shall we meet at the caf\xE9 at noon");
    put("mail/inbox.rmail", hosttest::babyl({m1, m2, m3}), kOld);

    JsonObject s = crawl();
    expect_counts(s, 6, 11, 11, 0, 0, 0);
    EXPECT_EQ(text(s, "failed_by_code"), "{}");
    EXPECT_EQ(number(s, "groups_failed"), 0);
    EXPECT_GT(number(s, "bytes"), 0);

    // The attribute answers agree with the files and the messages.
    auto fox = search("fox");
    ASSERT_EQ(fox.size(), 1u);
    EXPECT_EQ(text(fox[0], "id"), "C:\\docs\\en.txt");
    EXPECT_EQ(text(fox[0], "title"), "en.txt");
    EXPECT_EQ(text(fox[0], "name"), "en.txt");
    EXPECT_EQ(text(fox[0], "location"), "C:\\docs");
    EXPECT_EQ(text(fox[0], "date"), file_date("docs/en.txt"));
    EXPECT_EQ(text(fox[0], "date"), "2020-03-01T10:00:00");
    EXPECT_EQ(text(fox[0], "status"), "found");
    EXPECT_NE(text(fox[0], "snippet").find("[fox]"), std::string::npos);
    EXPECT_GT(std::stod(text(fox[0], "score")), 0.0);

    auto figures = search("figures");
    ASSERT_EQ(figures.size(), 1u);
    EXPECT_EQ(text(figures[0], "id"), "C:\\mail\\inbox.rmail\\m1@example.org");
    EXPECT_EQ(text(figures[0], "name"), "Quarterly report");
    EXPECT_EQ(text(figures[0], "location"), "C:\\mail\\inbox.rmail");
    EXPECT_EQ(text(figures[0], "date"), "2021-05-04T09:30:00");

    // Text that is not UTF-8 is decoded from the reported code page: CP850
    // for files, ISO-8859-1 for mail; UTF-8 is kept.
    EXPECT_EQ(ids("\"M\xC3\xBCnchen\""), std::set<std::string>{"C:\\docs\\de.txt"});
    EXPECT_EQ(ids("\"Stra\xC3\x9F" "e\""), std::set<std::string>{"C:\\docs\\de.txt"});
    EXPECT_EQ(ids("\"caf\xC3\xA9\""),
              (std::set<std::string>{"C:\\docs\\utf8.txt", "C:\\mail\\inbox.rmail\\m3@example.org"}));

    // Changes: one file rewritten, one put back with an older time, one
    // deleted, a folder removed, a file moved in with an old time, and in the
    // mailbox one message gone and one new.
    put("docs/mod.txt", "kvxcommon modified okapi\n", kLater);
    put("docs/restored.txt", "kvxcommon restored backup tapir\n", kOld);
    ASSERT_EQ(unlink(at("docs/gone.txt").c_str()), 0);
    kvxtest::remove_tree(at("old"));
    put("docs/new.txt", "kvxcommon brand new quokka\n", kOlder);
    std::string m4 = hosttest::mail("m4@example.org", "Holiday pictures",
                                    "Fri, 07 May 2021 18:00:00 +0000",
                                    "kvxcommon photos from zanzibar");
    put("mail/inbox.rmail", hosttest::babyl({m1, m3, m4}), kLater);

    s = crawl();
    // Read: mod.txt, restored.txt, new.txt and the new message; everything
    // else is unchanged. Removed: gone.txt, old/x.txt, the second message.
    expect_counts(s, 5, 10, 4, 6, 3, 0);

    std::set<std::string> expected = {
        "C:\\docs\\en.txt",      "C:\\docs\\de.txt",      "C:\\docs\\utf8.txt",
        "C:\\docs\\mod.txt",     "C:\\docs\\restored.txt", "C:\\docs\\new.txt",
        "C:\\docs\\sub\\keep.txt", "C:\\mail\\inbox.rmail\\m1@example.org",
        "C:\\mail\\inbox.rmail\\m3@example.org", "C:\\mail\\inbox.rmail\\m4@example.org"};
    EXPECT_EQ(ids("kvxcommon"), expected);
    EXPECT_EQ(ids("okapi"), std::set<std::string>{"C:\\docs\\mod.txt"});
    EXPECT_EQ(ids("tapir"), std::set<std::string>{"C:\\docs\\restored.txt"});
    EXPECT_EQ(ids("quokka"), std::set<std::string>{"C:\\docs\\new.txt"});
    for (const char *gone : {"giraffe", "lemur", "walrus", "narwhal", "Besprechung"})
        EXPECT_TRUE(ids(gone).empty()) << gone;
    auto zanzibar = search("zanzibar");
    ASSERT_EQ(zanzibar.size(), 1u);
    EXPECT_EQ(text(zanzibar[0], "name"), "Holiday pictures");
    EXPECT_EQ(text(zanzibar[0], "date"), "2021-05-07T18:00:00");
    auto okapi = search("okapi");
    ASSERT_EQ(okapi.size(), 1u);
    EXPECT_EQ(text(okapi[0], "date"), file_date("docs/mod.txt"));

    // Nothing changed: nothing is read, nothing removed.
    s = crawl();
    expect_counts(s, 5, 10, 0, 10, 0, 0);
    EXPECT_EQ(number(s, "bytes"), 0);

    // --full reads everything again and changes nothing in the index.
    s = crawl({"--full"});
    expect_counts(s, 5, 10, 10, 0, 0, 0);
    EXPECT_EQ(ids("kvxcommon"), expected);
}

TEST_F(CrawlTest, FileWrittenAgainWithinItsTimestampIsReadAgain) {
    // A file changed right after the crawl read it can keep its two-second
    // file time; a time not earlier than the last crawl's start is read again.
    time_t now = time(nullptr);
    put("fresh.txt", "first version kiwi\n", now);
    put("stale.txt", "stale version emu\n", kOld);
    crawl();
    put("fresh.txt", "second version mango\n", now);
    JsonObject s = crawl();
    EXPECT_EQ(number(s, "read"), 1);
    EXPECT_EQ(number(s, "unchanged"), 1);
    EXPECT_EQ(ids("mango"), std::set<std::string>{"C:\\fresh.txt"});
    EXPECT_TRUE(ids("kiwi").empty());
}

TEST_F(CrawlTest, CrawlOfOneGroupLeavesTheOthersAlone) {
    // A crawl of one group neither removes the others' documents nor moves
    // their times on: a later crawl of everything still sees what changed.
    put("a/one.txt", "alpha apricot\n", kOld);
    put("b/two.txt", "beta banana\n", kOld);
    crawl();
    put("b/two.txt", "beta blueberry\n", kLater);
    JsonObject s = crawl({"C:\\a"});
    EXPECT_EQ(number(s, "groups"), 1);
    EXPECT_EQ(number(s, "read"), 0);
    s = crawl();
    EXPECT_EQ(number(s, "read"), 1);
    EXPECT_EQ(ids("blueberry"), std::set<std::string>{"C:\\b\\two.txt"});
    // Crawling one group never removes the others' documents.
    EXPECT_EQ(ids("apricot"), std::set<std::string>{"C:\\a\\one.txt"});
}

TEST_F(CrawlTest, SearchShowsAHitWhoseDocumentIsGone) {
    put("docs/kept.txt", "kvxcommon pelican kept\n", kOld);
    put("docs/lost.txt", "kvxcommon pelican lost\n", kOld);
    put("mail/inbox.rmail",
        hosttest::babyl({hosttest::mail("k1@example.org", "Pelican sighting",
                                        "Mon, 03 May 2021 08:00:00 +0000", "pelican at the pier")}),
        kOld);
    crawl();
    // Gone without a new crawl: a file deleted, a mailbox whose index is lost.
    ASSERT_EQ(unlink(at("docs/lost.txt").c_str()), 0);
    ASSERT_EQ(unlink(at("mail/inbox.rmail.rdx").c_str()), 0);

    std::map<std::string, JsonObject> by_id;
    for (const auto &h : search("pelican")) by_id[text(h, "id")] = h;
    ASSERT_EQ(by_id.size(), 3u);
    EXPECT_EQ(text(by_id["C:\\docs\\kept.txt"], "status"), "found");
    EXPECT_EQ(text(by_id["C:\\docs\\kept.txt"], "gone"), "false");
    EXPECT_EQ(text(by_id["C:\\docs\\lost.txt"], "status"), "not found");
    EXPECT_EQ(text(by_id["C:\\docs\\lost.txt"], "gone"), "true");
    EXPECT_EQ(text(by_id["C:\\docs\\lost.txt"], "name"), "null");
    EXPECT_EQ(text(by_id["C:\\mail\\inbox.rmail\\k1@example.org"], "status"), "error");

    auto plain = hosttest::kvxhost({"search", "--db", db(), "pelican"});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.out.find("kept.txt  C:\\docs  2020-03-01T10:00:00"), std::string::npos)
        << plain.out;
    EXPECT_NE(plain.out.find("C:\\docs\\lost.txt  (gone: the document no longer exists"),
              std::string::npos)
        << plain.out;
}

TEST_F(CrawlTest, SearchAnswersEveryHitOfALongListInOneContinuedRequest) {
    // Forty hits and a small buffer: the attribute request continues until
    // the module has answered each of them.
    for (int i = 0; i < 40; ++i)
        put("many/file" + std::to_string(i) + ".txt", "heron number " + std::to_string(i) + "\n",
            kOld);
    crawl();
    auto r = hosttest::kvxhost(
        {"search", "--db", db(), "heron", "--limit", "40", "--json", "--capacity", "1024"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto hits = hosttest::search_hits(r.out);
    ASSERT_EQ(hits.size(), 40u);
    std::set<std::string> names;
    for (const auto &h : hits) {
        EXPECT_EQ(text(h, "status"), "found");
        EXPECT_EQ(text(h, "location"), "C:\\many");
        names.insert(text(h, "name"));
    }
    EXPECT_EQ(names.size(), 40u);
    EXPECT_EQ(hosttest::search_hits(
                  hosttest::kvxhost({"search", "--db", db(), "heron", "--limit", "3", "--json"}).out)
                  .size(),
              3u);
}

// A gzip file holding `data` in one stored deflate block.
std::string gzip_stored(const std::string &data) {
    uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char c : data) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = crc & 1 ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
    crc = ~crc;
    auto le = [](uint32_t v, int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += static_cast<char>(v >> (8 * i) & 0xFF);
        return s;
    };
    auto n = static_cast<uint32_t>(data.size());
    return std::string("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x01", 11) + le(n, 2) +
           le(~n & 0xFFFF, 2) + data + le(crc, 4) + le(n, 4);
}

TEST_F(CrawlTest, IndexesDecompressedAndFilteredTextAndCutsOverlongDocuments) {
    // The shipped HTML filter, built beside kvxhost.
    std::string host = KVX_HOST_PATH;
    env_.set("KVX_HTML_FILTER", host.substr(0, host.rfind('/')) + "/kvx-html2text");
    put("page.html", "<html><head><title>Birds</title></head><body><p>A page about "
                     "<b>cormorants</b> &amp; gulls</p></body></html>\n", kOld);
    put("notes.txt.gz", gzip_stored("compressed notes on the pangolin\n"), kOld);
    put("long.txt", "beginning " + std::string(5000, 'x') + " ending\n", kOld);
    JsonObject s = crawl({"--max-bytes", "4000"});
    EXPECT_EQ(number(s, "read"), 3);
    EXPECT_EQ(number(s, "failed"), 0) << last_.out;

    auto page = search("cormorants");
    ASSERT_EQ(page.size(), 1u);
    EXPECT_EQ(text(page[0], "name"), "page.html");
    EXPECT_EQ(text(page[0], "snippet").find("<b>"), std::string::npos) << text(page[0], "snippet");
    EXPECT_EQ(ids("pangolin"), std::set<std::string>{"C:\\notes.txt.gz"});
    EXPECT_EQ(ids("beginning"), std::set<std::string>{"C:\\long.txt"});
    EXPECT_TRUE(ids("ending").empty());
}

// ---------------------------------------------------------------------------
// A tree where much goes wrong: kvxhost reports, counts and goes on.

// A gzip header followed by a deflate block of the reserved type 3.
const char kDamagedGzip[] = "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x07\xff\xff\xff\xff";

TEST_F(CrawlTest, FailuresAreRecordedCountedAndTheCrawlGoesOn) {
    env_.set("KVX_HTML_FILTER", "/bin/false");
    put("ok.txt", "healthy content puffin\n", kOld);
    put("broken.gz", std::string(kDamagedGzip, sizeof kDamagedGzip - 1), kOld);
    put("page.html", "<html><body>filtered puffin</body></html>\n", kOld);
    put("badrc/.kvxrc", "* x ascii\n", kOld);  // an unknown language letter
    put("badrc/a.txt", "never indexed puffin\n", kOld);
    put("mail/bad.rmail", "From nobody Mon May  3 08:00:00 2021\nnot a Babyl file\n", kOld);
    put("mail/good.rmail",
        hosttest::babyl({hosttest::mail("g1@example.org", "Puffins", "Mon, 03 May 2021 08:00:00 +0000",
                                        "a colony of puffin")}),
        kOld);
    // A link to a file outside the drive is no document (it cannot fail);
    // as any user but root, a file that cannot be opened.
    ASSERT_EQ(symlink("/proc/self/mem", at("memory.txt").c_str()), 0);
    bool as_root = geteuid() == 0;
    if (!as_root) {
        put("secret.txt", "locked puffin\n", kOld);
        ASSERT_EQ(chmod(at("secret.txt").c_str(), 0), 0);
    }

    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round == 0 ? "first crawl" : "second crawl, failures retried");
        JsonObject s = crawl({}, 1);
        long failed = as_root ? 3 : 4;
        // ok.txt and the good message read; broken.gz, page.html,
        // badrc/a.txt (and secret.txt) failed; bad.rmail could not be listed.
        EXPECT_EQ(number(s, "read"), round == 0 ? 2 : 0);
        EXPECT_EQ(number(s, "unchanged"), round == 0 ? 0 : 2);
        EXPECT_EQ(number(s, "failed"), failed);
        EXPECT_EQ(number(s, "groups_failed"), 1);
        JsonObject by_code = hosttest::parse_json_object(text(s, "failed_by_code"));
        EXPECT_EQ(number(by_code, "104"), failed - 1);
        EXPECT_EQ(number(by_code, "8"), 1);

        std::map<std::string, JsonObject> failures;
        for (const auto &f : hosttest::of_type(lines_, "failure")) failures[text(f, "id")] = f;
        EXPECT_EQ(static_cast<long>(failures.size()), failed);
        EXPECT_EQ(text(failures["C:\\broken.gz"], "text"), "file_uncompress");
        EXPECT_EQ(text(failures["C:\\broken.gz"], "call"), "LIB_ACCESS_DOC");
        EXPECT_EQ(text(failures["C:\\page.html"], "text"), "unh fehler");
        EXPECT_EQ(text(failures["C:\\badrc\\a.txt"], "text"), "Falsche Sprache");
        EXPECT_EQ(number(failures["C:\\badrc\\a.txt"], "code"), 8);
        EXPECT_EQ(failures.count("C:\\memory.txt"), 0u);
        if (!as_root) {
            EXPECT_EQ(text(failures["C:\\secret.txt"], "text"), "fopen failed");
        }
        auto groups = hosttest::of_type(lines_, "group_failure");
        ASSERT_EQ(groups.size(), 1u);
        EXPECT_EQ(text(groups[0], "group"), "C:\\mail\\bad.rmail\\");
        EXPECT_EQ(text(groups[0], "call"), "LIB_LIST_DOCUMENTS");
        EXPECT_EQ(number(groups[0], "code"), 104);
    }
    EXPECT_EQ(ids("puffin"), (std::set<std::string>{"C:\\ok.txt", "C:\\mail\\good.rmail\\g1@example.org"}));

    // The failures in plain text: on stderr, and the summary names them.
    auto plain = hosttest::kvxhost({"crawl", "--db", db()});
    EXPECT_EQ(plain.status, 1);
    EXPECT_NE(plain.err.find("C:\\broken.gz: LIB_ACCESS_DOC failed: return code 104 "
                             "(file_uncompress)"),
              std::string::npos)
        << plain.err;
    EXPECT_NE(plain.out.find("failed (code 8: 1, code 104: "), std::string::npos) << plain.out;
    EXPECT_NE(plain.out.find("1 group could not be listed"), std::string::npos) << plain.out;

    // --quiet leaves out the failure lines and the summary, not the status.
    auto quiet = hosttest::kvxhost({"crawl", "--db", db(), "--quiet"});
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.err, "");
    EXPECT_EQ(quiet.out.find("crawled"), std::string::npos) << quiet.out;
    if (!as_root) chmod(at("secret.txt").c_str(), 0644);
}

TEST_F(CrawlTest, JsonOutputHoldsOnlyJsonWhileTheIndexBuilderTalks) {
    // The index builder prints its findings on stdout; with --json they go
    // to stderr so that every stdout line stays a JSON object.
    put("mail/inbox.rmail",
        hosttest::babyl({hosttest::mail("d1@example.org", "Dated oddly", "sometime soon",
                                        "a message with a date nobody can read")}),
        kOld);
    crawl();
    ASSERT_FALSE(last_.out.empty());
    for (const auto &o : lines_) EXPECT_FALSE(o.empty());
    EXPECT_NE(last_.err.find("sometime soon"), std::string::npos) << last_.err;
}

// ---------------------------------------------------------------------------
// Usage and exit statuses.

TEST_F(CrawlTest, HelpBadUsageAndUnloadableModulesHaveTheirExitStatus) {
    put("x.txt", "anything\n", kOld);
    struct Case {
        std::vector<std::string> args;
        int status;
        std::string needle;  // in stdout for status 0, else in stderr
    };
    std::string missing = dir_ / "missing.db";
    std::vector<Case> cases = {
        {{"--help"}, 0, "crawl"},
        {{"crawl", "--help"}, 0, "usage: kvxhost crawl --db PATH"},
        {{"search", "--help"}, 0, "usage: kvxhost search --db PATH"},
        {{"crawl"}, 2, "--db PATH is required"},
        {{"crawl", "--db", db(), "--bogus"}, 2, "unknown option --bogus"},
        {{"crawl", "--db", db(), "--module", "/nonexistent/libx.so"}, 2, "cannot load module"},
        {{"search", "--db", db()}, 2, "give a QUERY"},
        {{"search", "--db", missing, "word"}, 2, "no index at"},
        {{"search", "--db", db(), "word", "--limit", "0"}, 2, "--limit"},
    };
    for (const auto &c : cases) {
        auto r = hosttest::kvxhost(c.args);
        std::string where = c.status == 0 ? r.out : r.err;
        EXPECT_EQ(r.status, c.status) << c.args[0] << " " << r.out << r.err;
        EXPECT_NE(where.find(c.needle), std::string::npos) << where;
    }
    // A database to search, then a query whose syntax is not understood
    // (searched as plain words, with a note) and a module that is not a
    // client module.
    crawl();
    auto plain = hosttest::kvxhost({"search", "--db", db(), "AND ("});
    EXPECT_EQ(plain.status, 0) << plain.err;
    EXPECT_NE(plain.err.find("searched for as plain words"), std::string::npos) << plain.err;
    auto server = hosttest::kvxhost({"search", "--db", db(), "anything", "--module", KVX_SRV_PATH});
    EXPECT_EQ(server.status, 2);
    EXPECT_NE(server.err.find("use the client module"), std::string::npos) << server.err;
    auto none = hosttest::kvxhost({"search", "--db", db(), "nothingmatchesthis"});
    EXPECT_EQ(none.status, 0);
    EXPECT_EQ(none.out, "no hits\n");
    // A file that is not a crawl database is refused, not overwritten.
    std::string other = kvxtest::write_file(dir_ / "notes.db", "just some text\n");
    auto refused = hosttest::kvxhost({"crawl", "--db", other});
    EXPECT_EQ(refused.status, 2);
    EXPECT_EQ(kvxtest::read_file(other), "just some text\n");
}

TEST_F(CrawlTest, PlainOutputHasASummaryAndNoProgressLineWhenStderrIsNoTerminal) {
    put("docs/a.txt", "one\n", kOld);
    put("docs/b.txt", "two\n", kOld);
    auto r = hosttest::kvxhost({"crawl", "--db", db()});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");  // no progress line on a file
    EXPECT_NE(r.out.find("crawled 2 groups, 2 documents: 2 read, 0 unchanged, 0 failed, "
                         "0 removed;"),
              std::string::npos)
        << r.out;
}

}  // namespace
