// One search over the indexes of several file servers, through kvxhost:
// four simulated file servers (a tree, a drive map and an index each,
// crawled under the names srv1 to srv4), each index served by its own
// xapian-tcpsrv on a free loopback port and searched through the remote
// protocol, by a stub file and by --db given again and again; a crawl
// between two searches; servers that are stopped, frozen or never answer;
// a stub file of local and remote indexes, one served by xapian-progsrv;
// the server's name an index records; a machine's own index against
// another's; stub files and their mistakes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"
#include "tests/support/index_server.h"

namespace {

using hosttest::JsonObject;
using hosttest::text;
using ServerId = std::pair<std::string, std::string>;  // (server, identifier)

// Some tests write the numbers 1 to 4 out, as index(4), server(4) or in the list of faults, so a
// change here has to be made there as well.
constexpr int kServers = 4;
constexpr time_t kOld = 1583056800;  // 2020-03-01T10:00:00Z

std::string machine_name() {
    // The buffer starts as zeros and its last byte is not offered to gethostname, so the name ends
    // in a zero even if it was cut short, a case in which POSIX does not promise one.
    char buf[256] = {};
    gethostname(buf, sizeof buf - 1);
    return buf;
}

// A search's run, killed when it outlives this: a hang fails the test.
constexpr int kSearchDeadline = 60;

kvxtest::RunResult kvxhost_run(std::vector<std::string> args, int deadline = kSearchDeadline) {
    args.insert(args.begin(), KVX_HOST_PATH);
    return kvxtest::run_program(args, "", false, deadline);
}

std::vector<JsonObject> hits_of(const std::string &json_lines) {
    return hosttest::search_hits(json_lines);
}

// The identifier alone does not tell documents apart, as each server has its own
// C:\docs\report.txt. A set hides repeats, so tests that must exclude them compare the number of
// hits too.
std::set<ServerId> server_ids(const std::vector<JsonObject> &hits) {
    std::set<ServerId> out;
    for (const auto &h : hits) out.insert({text(h, "server"), text(h, "id")});
    return out;
}

// SetUp writes a tree for each simulated server, notes in expected_ what a search for "walrus"
// must find, crawls each tree into its own index and starts a server process on it. The tests then
// change, freeze or stop single servers and compare what a search finds with expected_ or an
// adjusted copy.
class ServersTest : public ::testing::Test {
protected:
    void SetUp() override {
        env_.set("KVX_RC_FILENAME", std::nullopt);
        env_.set("KVX_IGNORE_EXT", std::nullopt);
        env_.set("KVX_HTML_FILTER", std::nullopt);
        // The tests compare dates as text, such as 2020-03-01T10:00:00 for kOld, which is right
        // only when local time is UTC.
        env_.set("TZ", "UTC0");
        // The report of server i holds "walrus" i + 1 times, twice on srv1 and five times on srv4.
        // The reports share an identifier but not their word counts, so a score taken from the
        // wrong server can show.
        for (int i = 1; i <= kServers; ++i) {
            // The same identifier on every server, with a text of its own,
            // and a file only this server has.
            put(i, "docs/report.txt", "walrus report of " + name(i) + repeat(" walrus", i));
            put(i, "docs/" + name(i) + "-notes.txt", "walrus notes kept on " + name(i));
            expected_.insert({name(i), "C:\\docs\\report.txt"});
            expected_.insert({name(i), "C:\\docs\\" + name(i) + "-notes.txt"});
        }
        put(1, "mail/inbox.rmail",
            hosttest::babyl({hosttest::mail("w1@example.org", "Walrus at the harbour",
                                            "Mon, 03 May 2021 08:00:00 +0000", "a walrus")}));
        expected_.insert({"srv1", "C:\\mail\\inbox.rmail\\w1@example.org"});
        // A server is started only after its index has been crawled, since it needs an index to
        // open. They are added in the order of their numbers, which server(i) relies on.
        for (int i = 1; i <= kServers; ++i) {
            crawl(i);
            servers_.push_back(std::make_unique<kvxtest::IndexServer>(index(i)));
            ASSERT_TRUE(servers_.back()->running()) << "xapian-tcpsrv for " << index(i);
        }
    }

    static std::string name(int i) { return "srv" + std::to_string(i); }
    static std::string repeat(const std::string &s, int n) {
        std::string out;
        for (int k = 0; k < n; ++k) out += s;
        return out;
    }
    std::string tree(int i) const { return dir_ / (name(i) + ".tree"); }
    std::string index(int i) const { return dir_ / (name(i) + ".index"); }
    // Servers are numbered from 1 and the vector from 0, so i must lie between 1 and kServers;
    // nothing checks it here.
    kvxtest::IndexServer &server(int i) { return *servers_[static_cast<size_t>(i - 1)]; }

    void put(int i, const std::string &rel, const std::string &content) {
        kvxtest::write_file(tree(i) + "/" + rel, content);
        kvxtest::set_mtime(tree(i) + "/" + rel, kOld);
    }

    // The crawl of server i, with its own drive map.
    void crawl(int i) {
        // Each server calls its own tree C:, so the map has to be set before every crawl. It stays
        // set afterwards: once SetUp is done, C: is the tree of srv4 for the searches as well.
        env_.set("KVX_DRIVES", "C=" + tree(i));
        auto r = hosttest::kvxhost({"crawl", "--db", index(i), "--quiet", "--host-name", name(i)});
        // GoogleTest's ASSERT macros return from the function without a value, so this helper has
        // to return void.
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // A stub file naming every server, and more lines after them.
    std::string stub(const std::string &more = "") {
        std::string text = "# the file servers\n\n";
        for (auto &s : servers_) text += s->stub_line();
        // Each call writes the same servers.stub anew, so the lines given in a later call replace
        // those of an earlier one.
        return kvxtest::write_file(dir_ / "servers.stub", text + more);
    }
    std::vector<std::string> each_db() const {
        std::vector<std::string> args;
        for (const auto &s : servers_) args.insert(args.end(), {"--db", s->address()});
        return args;
    }

    // Members are destroyed in the reverse of this order, so the server processes go before the
    // folder that holds their indexes. Keep dir_ first.
    kvxtest::TempDir dir_;
    kvxtest::EnvGuard env_;
    std::vector<std::unique_ptr<kvxtest::IndexServer>> servers_;
    // Nine pairs in all: a report and notes from each of the four servers, and the mail message of
    // srv1.
    std::set<ServerId> expected_;
};

TEST_F(ServersTest, FindsEveryDocumentOfEveryServerThroughTheRemoteProtocol) {
    // Ranked as one index: each hit's score is the one it has when the four
    // index folders are searched together here.
    auto local = kvxhost_run({"search", "--db", index(1), "--db", index(2), "--db", index(3),
                              "--db", index(4), "walrus", "--json", "--limit", "100"});
    ASSERT_EQ(local.status, 0) << local.err;
    std::map<ServerId, std::string> local_scores;
    for (const auto &h : hits_of(local.out))
        local_scores[{text(h, "server"), text(h, "id")}] = text(h, "score");
    // The lookup by local_scores[key] further down would add an empty score for a document the
    // local search had missed, so the map must be complete before the remote hits are held against
    // it.
    ASSERT_EQ(local_scores.size(), expected_.size()) << local.out;

    struct Way {
        const char *what;
        std::vector<std::string> dbs;
    };
    for (const Way &way : {Way{"a stub file", {"--db", stub()}}, Way{"--db each", each_db()}}) {
        SCOPED_TRACE(way.what);
        std::vector<std::string> args = {"search", "walrus", "--json", "--limit", "100"};
        args.insert(args.end(), way.dbs.begin(), way.dbs.end());
        auto r = kvxhost_run(args);
        ASSERT_EQ(r.status, 0) << r.err;
        // A server left out would be named on stderr, so empty output there shows that all four
        // answered.
        EXPECT_EQ(r.err, "");
        auto hits = hits_of(r.out);
        // The count catches a document listed twice, which the comparison of sets after it can't
        // see.
        EXPECT_EQ(hits.size(), expected_.size()) << r.out;
        EXPECT_EQ(server_ids(hits), expected_);
        for (const auto &h : hits) {
            ServerId key{text(h, "server"), text(h, "id")};
            // None of the indexes bears this machine's name, so the details must come from the
            // index. C: still means srv4's tree here, and looking there would give the wrong
            // answer for the other servers.
            EXPECT_EQ(text(h, "attributes"), "stored") << key.second;
            EXPECT_EQ(text(h, "score"), local_scores[key]) << key.first << " " << key.second;
            if (key.second == "C:\\docs\\report.txt") {
                EXPECT_EQ(text(h, "name"), "report.txt");
                EXPECT_EQ(text(h, "location"), "C:\\docs");
                EXPECT_EQ(text(h, "date"), "2020-03-01T10:00:00");
            }
            if (key.second == "C:\\mail\\inbox.rmail\\w1@example.org") {
                EXPECT_EQ(text(h, "name"), "Walrus at the harbour");
            }
        }
    }

    // Shown plainly, each location says whose it is.
    auto plain = kvxhost_run({"search", "--db", stub(), "walrus", "--limit", "100"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    for (int i = 1; i <= kServers; ++i)
        EXPECT_NE(plain.out.find("report.txt  " + name(i) + ":C:\\docs  2020-03-01T10:00:00"),
                  std::string::npos)
            << plain.out;
}

TEST_F(ServersTest, ASecondCrawlOfOneServerShowsInTheNextSearch) {
    // One document is added and one removed, so the search must show both kinds of change. The
    // server process is not restarted; each search is a new run of kvxhost and so connects anew.
    put(2, "docs/late.txt", "a walrus arrives late");
    kvxtest::remove_tree(tree(2) + "/docs/srv2-notes.txt");
    crawl(2);  // while its index is being served
    auto r = kvxhost_run({"search", "--db", stub(), "walrus", "--json", "--limit", "100"});
    ASSERT_EQ(r.status, 0) << r.err;
    auto want = expected_;
    want.erase({"srv2", "C:\\docs\\srv2-notes.txt"});
    want.insert({"srv2", "C:\\docs\\late.txt"});
    EXPECT_EQ(server_ids(hits_of(r.out)), want);
}

TEST_F(ServersTest, AServerThatIsDownOrSilentIsLeftOutAndNamedAndTheOthersAnswer) {
    kvxtest::SilentPort silent;
    ASSERT_TRUE(silent.ok());
    // Written once, before any fault is set up. Every case searches the same five sources, and
    // only their state changes.
    std::string file = stub(silent.stub_line());
    struct Case {
        const char *what;
        std::function<std::string()> fault;  // sets it up, returns the source it hits
        std::string reason;                  // what the warning says of it
        // Empty for the silent port, which is none of the four servers and has no hits to lose.
        std::vector<int> servers;            // whose hits go with it
    };
    // One after the other, each fault kept for the cases after it.
    const std::vector<Case> cases = {
        {"a port that accepts and never answers", [&] { return silent.address(); },
         "no answer within 1 s", {}},
        {"a frozen server",
         [&] {
             server(4).freeze();
             return server(4).address();
         },
         "no answer within 1 s", {4}},
        {"a stopped server",
         [&] {
             server(3).stop();
             return server(3).address();
         },
         "Connection refused", {3}},
        {"every server down",
         [&] {
             server(1).stop();
             server(2).stop();
             return server(1).address();
         },
         "Connection refused", {1, 2}},
    };
    auto want = expected_;
    size_t left_out = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::string source = c.fault();
        // A case adds the number of its servers, or 1 for the silent port, so the sources left out
        // come to 1, 2, 3 and then 5. The hits still expected go from 9 to 7, 5 and 0 with them.
        left_out += std::max<size_t>(c.servers.size(), 1);
        for (int i : c.servers)
            for (auto it = want.begin(); it != want.end();)
                it = it->first == name(i) ? want.erase(it) : std::next(it);
        for (bool json : {true, false}) {
            std::vector<std::string> args = {"search", "--db", file, "walrus", "--limit", "100",
                                             "--shard-timeout", "1"};
            if (json) args.push_back("--json");
            auto r = kvxhost_run(args);
            ASSERT_FALSE(r.timed_out);
            // Status 1 tells of an incomplete search, whether or not the remaining servers found
            // something.
            EXPECT_EQ(r.status, 1) << r.err;
            // A line for each source left out, naming it and why.
            std::vector<std::string> lines;
            for (size_t start = 0; start < r.err.size();) {
                size_t end = r.err.find('\n', start);
                lines.push_back(r.err.substr(start, end - start));
                // After the last newline start equals the size and the loop ends, so the final
                // line does not leave an empty one behind it to spoil the count.
                start = end == std::string::npos ? r.err.size() : end + 1;
            }
            EXPECT_EQ(lines.size(), left_out) << r.err;
            // Stays empty when no warning names the source. The reason is then not found in it,
            // and the check below fails.
            std::string line;
            for (const auto &l : lines)
                if (l.find(source + " is left out of this search: ") != std::string::npos) line = l;
            EXPECT_NE(line.find(c.reason), std::string::npos) << r.err;
            if (!json) {
                std::set<std::string> answering;
                // Every server has a report.txt, so each one that still answers must show one in
                // the plain output.
                for (const auto &id : want) answering.insert(id.first);
                for (const auto &n : answering)
                    EXPECT_NE(r.out.find("report.txt  " + n + ":C:\\docs"), std::string::npos)
                        << r.out;
                if (want.empty()) {
                    EXPECT_EQ(r.out, "no hits\n");
                }
                continue;
            }
            auto all = hosttest::parse_json_lines(r.out);
            ASSERT_FALSE(all.empty());
            EXPECT_EQ(text(all.front(), "type"), "missing");
            // The list of missing sources is taken as text from the first object and parsed a
            // second time. That object comes before the hits, so a reader knows of the gap before
            // using them.
            auto listed = nlohmann::json::parse(text(all.front(), "missing"));
            EXPECT_EQ(listed.size(), left_out);
            bool named = false;
            for (const auto &m : listed) {
                EXPECT_TRUE(m["server"].is_null()) << m.dump();  // none answered this search
                named = named || m["source"] == source;
            }
            EXPECT_TRUE(named) << listed.dump();
            EXPECT_EQ(server_ids(hits_of(r.out)), want);
        }
    }
}

TEST_F(ServersTest, AStubFileListsLocalAndRemoteIndexesAndEachIsSearchedOnce) {
    // Relative paths are the stub file's folder's; a stub may name a stub;
    // a program may serve an index on its standard input and output.
    kvxtest::write_file(dir_ / "more.stub", server(2).stub_line() + "auto srv1.index\n");
    // srv1.index is named three times, twice here and once in more.stub, under the types auto and
    // glass. Server 3 is named here and again by --db on the command line. The hits must still
    // number nine, so a source reached by several ways counts once.
    std::string file = kvxtest::write_file(
        dir_ / "mixed.stub", "auto srv1.index\n\n# more\nauto more.stub\nglass srv1.index\n" +
                                 server(3).stub_line() +
                                 "remote :xapian-progsrv " + index(4) + "\n");
    // Started from "/", where there is no srv1.index, so the relative paths can only be found from
    // the folder of the stub file.
    auto r = kvxtest::run_program({KVX_HOST_PATH, "search", "--db", file, "--db", server(3).address(),
                                   "walrus", "--json", "--limit", "100"},
                                  "/", false, kSearchDeadline);
    ASSERT_EQ(r.status, 0) << r.err;
    auto hits = hits_of(r.out);
    EXPECT_EQ(hits.size(), expected_.size());
    EXPECT_EQ(server_ids(hits), expected_);
}

TEST(StubFile, ALineThatNamesNoIndexIsRefusedWithItsPlace) {
    kvxtest::TempDir dir;
    struct Case {
        const char *text;
        const char *said;
    };
    const std::vector<Case> cases = {
        {"remote tcp localhost 4711\n", "stub:1: 'remote tcp localhost 4711' names no remote"},
        {"# fine\nremote fs2\n", "stub:2: 'remote fs2' names no remote index"},
        {"remote fs2:99999\n", "stub:1:"},
        {"remote :\n", "stub:1: 'remote :' names no program"},
        {"inmemory\n", "stub:1: a inmemory database holds no kvxhost index"},
        {"chert /srv/index\n", "stub:1: a chert database"},
        {"auto\n", "stub:1: 'auto' is no line of a stub file"},
        {"something else\n", "stub:1: 'something else' is no line of a stub file"},
        {"auto stub\n", "stub files name each other too deep"},
        {"# nothing but comments\n\n", "stub: the stub file lists no index"},
    };
    for (const auto &c : cases) {
        std::string file = kvxtest::write_file(dir / "stub", c.text);
        auto r = kvxhost_run({"search", "--db", file, "otter"});
        EXPECT_EQ(r.status, 2) << c.text;
        EXPECT_NE(r.err.find(c.said), std::string::npos) << c.text << r.err;
    }
    // In turn: no port, port 0, no host, and a space within the host.
    for (const char *bad : {"tcp://fs2", "tcp://fs2:0", "tcp://:4711", "tcp://fs 2:4711"}) {
        auto r = kvxhost_run({"search", "--db", bad, "otter"});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("names no remote index (write tcp://HOST:PORT)"), std::string::npos)
            << r.err;
    }
}

// --- the server's name and whose attributes ---------------------------------

class ServerNameTest : public hosttest::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        // The only document in the tree, so a search of one index gives exactly one hit, as hit()
        // expects.
        kvxtest::write_file(tree() + "/docs/otter.txt", "an otter swims");
        kvxtest::set_mtime(tree() + "/docs/otter.txt", kOld);
    }
    std::string db(const std::string &n) const { return dir_ / (n + ".index"); }

    kvxtest::RunResult crawl(const std::string &index, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"crawl", "--db", db(index), "--quiet"};
        args.insert(args.end(), extra.begin(), extra.end());
        return hosttest::kvxhost(args);
    }
    // The one hit of a search for "otter".
    JsonObject hit(std::vector<std::string> dbs_and_options) {
        std::vector<std::string> args = {"search", "otter", "--json"};
        args.insert(args.end(), dbs_and_options.begin(), dbs_and_options.end());
        auto r = kvxhost_run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        auto hits = hits_of(r.out);
        EXPECT_EQ(hits.size(), 1u) << r.out;
        // EXPECT_EQ does not stop the helper when there is no hit, and reading hits[0] of an empty
        // vector would be undefined. The empty object lets the caller's own checks go on.
        return hits.empty() ? JsonObject{} : hits[0];
    }
};

TEST_F(ServerNameTest, TheFirstCrawlRecordsTheNameAndALaterOneKeepsOrReplacesIt) {
    ASSERT_EQ(crawl("default").status, 0);
    EXPECT_EQ(text(hit({"--db", db("default")}), "server"), machine_name());
    ASSERT_EQ(crawl("named", {"--host-name", "fs-berlin"}).status, 0);
    EXPECT_EQ(text(hit({"--db", db("named")}), "server"), "fs-berlin");
    // The order of these crawls matters: the name recorded by the one before must survive a crawl
    // that gives none, and only then is it replaced.
    ASSERT_EQ(crawl("named").status, 0);  // kept
    EXPECT_EQ(text(hit({"--db", db("named")}), "server"), "fs-berlin");
    // Called directly and so without the --quiet that crawl() adds, because the notice of the
    // change of name is read from stderr.
    auto renamed = hosttest::kvxhost({"crawl", "--db", db("named"), "--host-name", "fs-hamburg"});
    ASSERT_EQ(renamed.status, 0) << renamed.err;
    EXPECT_NE(renamed.err.find("now names its server fs-hamburg (it was fs-berlin)"),
              std::string::npos)
        << renamed.err;
    EXPECT_EQ(text(hit({"--db", db("named")}), "server"), "fs-hamburg");

    // A colon would blur the output, where it stands between the server and the location, as in
    // srv1:C:\docs. The last name has 68 bytes and so passes 64.
    for (const char *bad : {"", "two words", "fs:1", "fs\\1", "tab\there",
                            "a-name-longer-than-sixty-four-bytes-is-no-host-name-that-anyone-uses"}) {
        auto r = hosttest::kvxhost({"crawl", "--db", db("bad"), "--host-name", bad});
        EXPECT_EQ(r.status, 2) << bad;
        EXPECT_NE(r.err.find("--host-name"), std::string::npos) << r.err;
        // The name has to be checked before the index is created, so that a refused crawl leaves
        // nothing behind.
        EXPECT_FALSE(kvxtest::file_exists(db("bad"))) << bad;
    }
}

TEST_F(ServerNameTest, AttributesComeFromTheModuleForThisMachinesOwnIndexOnly) {
    // Both indexes hold the same file of the same tree and differ only in the server they name, so
    // any difference between their hits comes from that name.
    ASSERT_EQ(crawl("own").status, 0);
    ASSERT_EQ(crawl("copy", {"--host-name", "elsewhere"}).status, 0);
    // The file changes after the crawls: the module tells its new date, the
    // index the one it crawled.
    kvxtest::set_mtime(tree() + "/docs/otter.txt", kOld + 3600);
    struct Case {
        const char *what;
        std::vector<std::string> args;
        const char *attributes, *status, *date;
    };
    // The date shows where the details came from: 11:00 is the file as it is now, 10:00 the file
    // as it was crawled. The third case searches the same index as the second, and only
    // --host-name turns it into this machine's own; the name matches although the case of its
    // letters differs.
    const std::vector<Case> cases = {
        {"an index of this machine", {"--db", db("own")}, "module", "found", "2020-03-01T11:00:00"},
        {"another server's index, local here", {"--db", db("copy")}, "stored", "unknown",
         "2020-03-01T10:00:00"},
        {"this machine named as that server", {"--db", db("copy"), "--host-name", "ELSEWHERE"},
         "module", "found", "2020-03-01T11:00:00"},
    };
    for (const auto &c : cases) {
        JsonObject h = hit(c.args);
        EXPECT_EQ(text(h, "attributes"), c.attributes) << c.what;
        EXPECT_EQ(text(h, "status"), c.status) << c.what;
        EXPECT_EQ(text(h, "date"), c.date) << c.what;
        EXPECT_EQ(text(h, "name"), "otter.txt") << c.what;
        EXPECT_EQ(text(h, "location"), "C:\\docs") << c.what;
    }

    // Both at once: two servers, so each location and identifier says whose.
    kvxtest::remove_tree(tree() + "/docs/otter.txt");
    // With the file removed, this machine's own index is held against the disk and its hit is
    // reported as gone. The other index can't be checked from here, so its hit keeps the date it
    // was crawled with.
    auto r = kvxhost_run({"search", "otter", "--db", db("own"), "--db", db("copy")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("otter.txt  elsewhere:C:\\docs  2020-03-01T10:00:00  (score"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find(". " + machine_name() +
                         ":C:\\docs\\otter.txt  (gone: the document no longer exists"),
              std::string::npos)
        << r.out;
    // One server: as before, no names.
    auto one = kvxhost_run({"search", "otter", "--db", db("copy")});
    EXPECT_NE(one.out.find("otter.txt  C:\\docs  2020-03-01T10:00:00  (score"), std::string::npos)
        << one.out;
}

}  // namespace
