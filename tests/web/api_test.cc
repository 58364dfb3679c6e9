// kvxhost serve over HTTP, as other tools and a browser meet it: the JSON
// API against `kvxhost search --json`, the facets against the searches they
// lead to, paging, documents read through the client module, documents that
// are gone, bad requests of every kind with their statuses, escaping, many
// requests at once, a document whose reading hangs in its filter, and a
// crawl writing the index meanwhile. Each test crawls its own tree and
// starts its own server on a free loopback port, stopped whatever the
// result, within a deadline.
#include <arpa/inet.h>
#include <signal.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <map>

#include "tests/web/web_support.h"

namespace {

using nlohmann::json;
using webtest::enc;
using webtest::json_of;

// Budget of the watchdog in each ServeTest. The longest waits inside the tests, a 60 s receive
// timeout and a filter that gives up after about 60 s, fit well within it.
constexpr int kDeadlineSeconds = 240;

// Gives each test a site of its own. SetUp makes the site but starts no server: a test calls
// start() itself, after any change to the files, the index or the environment that the server
// should meet.
class ServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A server that closes a connection while the test still writes to it
        // (a refused request) must fail that exchange, not end the test run.
        signal(SIGPIPE, SIG_IGN);
        // A fatal failure inside make() would end only that function; the wrapper ends SetUp too,
        // and the test body is then skipped.
        ASSERT_NO_FATAL_FAILURE(site_.make(&env_));
    }
    // Serves the site with `extra` added to the command line. The client is made after serve(),
    // from the port the site then reports, so a second call of start() also replaces the client.
    void start(const std::vector<std::string> &extra = {}) {
        ASSERT_NO_FATAL_FAILURE(site_.serve(extra));
        http_ = webtest::client(site_.port());
    }

    // GET `path`; a failed exchange fails the test and gives status 0.
    httplib::Result get(const std::string &path, const httplib::Headers &headers = {}) {
        auto r = http_->Get(path, headers);
        EXPECT_TRUE(r) << path << ": " << httplib::to_string(r.error());
        return r;
    }
    // Checks status and content type of errors as well as of results, so a test of a refusal
    // passes its status. The checks are not fatal: without an answer the caller gets a null value,
    // and the failure is already on record.
    json get_json(const std::string &path, int status = 200) {
        auto r = get(path);
        if (!r) return json();
        EXPECT_EQ(r->status, status) << path << "\n" << r->body;
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json; charset=utf-8") << path;
        json j = json_of(r->body);
        EXPECT_FALSE(j.is_discarded()) << path << ": " << r->body;
        return j;
    }
    // Keeps the order of the hits, which the paging test relies on when it strings pages together.
    std::vector<std::string> ids(const json &hits) {
        std::vector<std::string> out;
        for (const auto &h : hits) out.push_back(h["id"].get<std::string>());
        return out;
    }

    // The order of these members matters. The site is built on the directory, so that comes first;
    // destruction runs upwards, so the client goes first, then the site while its directory still
    // exists, and the watchdog last, which keeps the teardown under the deadline too.
    webtest::Watchdog watchdog_{kDeadlineSeconds};
    kvxtest::TempDir dir_;
    kvxtest::EnvGuard env_;
    webtest::Site site_{dir_};
    std::unique_ptr<httplib::Client> http_;
};

TEST_F(ServeTest, SearchAnswersWithTheHitsAndFieldsOfTheCommandLineSearch) {
    start();
    // A limit above the 25 matches puts the whole result on one page, so it can be compared in one
    // go.
    json j = get_json("/api/search?q=ledger&limit=100");
    EXPECT_EQ(j["query"], "ledger");
    EXPECT_EQ(j["estimated"], 25);
    EXPECT_EQ(j["attributes"], "module");
    // Fatal, because the code below indexes the hits and dereferences a search among them.
    ASSERT_EQ(j["hits"].size(), 25u);

    kvxtest::RunResult cli =
        kvxtest::kvxhost({"search", "--db", site_.db(), "ledger", "--limit", "100", "--json"});
    ASSERT_EQ(cli.status, 0) << cli.err;
    std::vector<json> lines;
    // The command prints one JSON object per line. Lines of another type than "hit" are passed
    // over, so only the hits are lined up with the API's.
    for (size_t start = 0, end; (end = cli.out.find('\n', start)) != std::string::npos;
         start = end + 1) {
        json line = json::parse(cli.out.substr(start, end - start));
        if (line["type"] == "hit") lines.push_back(std::move(line));
    }
    ASSERT_EQ(lines.size(), 25u);
    // Whole objects are compared, position by position: a different order, or a field that only
    // one side has, fails here.
    for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(j["hits"][i], lines[i]) << i;

    // One hit is also held against literal values, since the comparison above would not notice
    // both sides being wrong in the same way.
    const json &mail = *std::find_if(j["hits"].begin(), j["hits"].end(), [](const json &h) {
        return h["id"] == "C:\\mail\\inbox.rmail\\m2@example.org";
    });
    EXPECT_EQ(mail["title"], "Ledger closing in March");
    EXPECT_EQ(mail["location"], "C:\\mail\\inbox.rmail");
    EXPECT_EQ(mail["date"], "2024-03-04T08:00:00");
    EXPECT_EQ(mail["status"], "found");
    // The snippet marks the matched word with square brackets.
    EXPECT_NE(mail["snippet"].get<std::string>().find("[ledger]"), std::string::npos);
}

// Every value of every facet, clicked: the search it leads to finds exactly
// as many documents as the facet counted, and only such documents.
TEST_F(ServeTest, EachFacetCountsWhatItsNarrowedSearchFinds) {
    start();
    json all = get_json("/api/search?q=ledger&limit=100");
    const json &f = all["facets"];
    EXPECT_EQ(f["exact"], true);
    // The groups nest, and a parent counts what lies below it: 19 in docs, 2 in mail and 4 in
    // reports make the 25 of the drive, and the 3 of the archive are among the 19 of docs.
    std::map<std::string, int> groups;
    for (const auto &g : f["groups"]) groups[g["group"]] = g["count"];
    EXPECT_EQ(groups, (std::map<std::string, int>{{"C:\\", 25},
                                                  {"C:\\docs\\", 19},
                                                  {"C:\\docs\\archive\\", 3},
                                                  {"C:\\mail\\", 2},
                                                  {"C:\\mail\\inbox.rmail\\", 2},
                                                  {"C:\\reports\\", 4}}));
    struct Narrowing {
        std::string param;
        int count;
        std::string prefix;  // of every hit's identifier, where one tells
    };
    // One row for each facet value, holding the parameter that narrows the search to it and the
    // count the facet promised. An empty prefix fits any identifier.
    std::vector<Narrowing> table;
    // A group is itself the path that its documents' identifiers begin with, so it serves as the
    // expected prefix too. It is encoded for the query because it holds a colon and backslashes.
    for (const auto &[g, n] : groups) table.push_back({"in=" + enc(g), n, g});
    for (const auto &k : f["kinds"]) {
        std::string kind = k["kind"];
        table.push_back({"kind=" + kind, k["count"], kind == "mail" ? "C:\\mail\\" : ""});
    }
    for (const auto &l : f["languages"])
        table.push_back({"lang=" + l["language"].get<std::string>(), l["count"], ""});
    int years = 0;
    // A year becomes a range of dates with both ends included, 2019-01-01 to 2019-12-31 for
    // instance. The documents of 2019 are the ones in the archive folder, so their prefix is
    // known.
    for (const auto &y : f["years"]) {
        std::string year = y["year"];
        years += y["count"].get<int>();
        table.push_back({"since=" + year + "-01-01&until=" + year + "-12-31", y["count"],
                         year == "2019" ? "C:\\docs\\archive\\" : ""});
    }
    // Each hit has one date, so the counts of the years must add up to the whole result.
    EXPECT_EQ(years, 25);
    std::set<std::string> languages;
    for (const auto &l : f["languages"]) languages.insert(l["language"]);
    // The loop below tries only the values that the facets offered; a missing language would go
    // unnoticed there, so German is asked for by name.
    EXPECT_TRUE(languages.count("german")) << f.dump();
    for (const auto &n : table) {
        SCOPED_TRACE(n.param);
        json j = get_json("/api/search?q=ledger&limit=100&" + n.param);
        EXPECT_EQ(j["estimated"], n.count);
        EXPECT_EQ(j["hits"].size(), static_cast<size_t>(n.count));
        // rfind() from position 0 can match only at the start, which makes this a test for the
        // prefix.
        for (const auto &id : ids(j["hits"])) EXPECT_EQ(id.rfind(n.prefix, 0), 0u) << id;
    }
    // Two filters together, and the page's links carry them.
    json two = get_json("/api/search?q=ledger&in=" + enc("C:\\docs\\") + "&since=2019-01-01&until=2019-12-31");
    // The three documents of the archive, which lies below docs and holds the hits of 2019.
    EXPECT_EQ(two["estimated"], 3);
    auto page = get("/?q=ledger&in=" + enc("C:\\docs\\"));
    ASSERT_TRUE(page);
    // Two encodings meet in the link: the path is percent-encoded for the address, and the
    // ampersand between the parameters is written as an entity for the HTML.
    EXPECT_NE(page->body.find("href=\"/?q=ledger&amp;in=C%3A%5Cdocs%5Carchive%5C\""),
              std::string::npos);
    // The folder the search is already narrowed to stands as plain emphasised text, with its full
    // path in the title.
    EXPECT_NE(page->body.find("<strong title=\"C:\\docs\\\">docs</strong>"), std::string::npos);
}

TEST_F(ServeTest, PagesFollowOneAnotherInEitherOrder) {
    start();
    for (const char *sort : {"relevance", "date"}) {
        SCOPED_TRACE(sort);
        std::vector<std::string> seen;
        // No limit is given, so the default page of ten applies: 25 hits make pages of 10, 10 and
        // 5.
        for (int offset : {0, 10, 20}) {
            json j = get_json("/api/search?q=ledger&sort=" + std::string(sort) +
                              "&offset=" + std::to_string(offset));
            EXPECT_EQ(j["estimated"], 25);
            EXPECT_EQ(j["hits"].size(), offset < 20 ? 10u : 5u);
            // Ranks start at 1 and run on across pages, so the first hit at offset 10 has rank 11.
            EXPECT_EQ(j["hits"][0]["rank"], offset + 1);
            auto page = ids(j["hits"]);
            seen.insert(seen.end(), page.begin(), page.end());
        }
        // 25 different identifiers out of 25 seen mean that no hit was repeated on a later page
        // and none fell between two pages.
        std::set<std::string> unique(seen.begin(), seen.end());
        EXPECT_EQ(unique.size(), 25u);
        // An offset past the last hit is no error: the answer has status 200 and an empty list.
        EXPECT_EQ(get_json("/api/search?q=ledger&offset=40")["hits"].size(), 0u);
    }
    // The page: ten hits, and a link to the next ten.
    auto page = get("/?q=ledger");
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("25 hits for <q>ledger</q>"), std::string::npos);
    EXPECT_NE(page->body.find("<a href=\"/?q=ledger&amp;offset=10\" rel=\"next\">"),
              std::string::npos);
}

TEST_F(ServeTest, DocumentsAreReadThroughTheModuleWithTheSearchMarked) {
    start();
    json file = get_json("/api/doc?id=" + enc("C:\\docs\\ledger-03.txt") + "&q=ledger");
    // The text must equal the file on disk byte for byte; asking for `q` must not put marks into
    // the JSON text.
    EXPECT_EQ(file["text"], kvxtest::read_file(site_.at("docs/ledger-03.txt")));
    EXPECT_EQ(file["name"], "ledger-03.txt");
    EXPECT_EQ(file["location"], "C:\\docs");
    EXPECT_EQ(file["status"], "found");
    EXPECT_EQ(file["gone"], false);
    EXPECT_EQ(file["truncated"], false);

    // A mail's identifier is the path of its mailbox followed by the message's own identifier,
    // where a file's is its path alone.
    json mail = get_json("/api/doc?id=" + enc("C:\\mail\\inbox.rmail\\m2@example.org"));
    EXPECT_EQ(mail["kind"], "mail");
    EXPECT_EQ(mail["subject"], "Ledger closing in March");
    EXPECT_EQ(mail["from"], "Ann Example <ann@example.org>");
    EXPECT_EQ(mail["to"], "Team <team@example.org>");
    // Found at position 0: the text begins with the body, and the header fields come only in their
    // own members.
    EXPECT_EQ(mail["text"].get<std::string>().find("Please send the ledger entries"), 0u);

    auto page = get("/doc?id=" + enc("C:\\reports\\bericht-2.txt") + "&q=Rechnungen");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    // The literal is split after \xBC because "f" is a hexadecimal digit and would otherwise be
    // read as part of the escape. The two bytes are the UTF-8 form of the u with diaeresis.
    EXPECT_NE(page->body.find("die <mark>Rechnungen</mark> des Quartals sind gepr\xC3\xBC" "ft"),
              std::string::npos)
        << page->body;
    auto mail_page = get("/doc?id=" + enc("C:\\mail\\inbox.rmail\\m2@example.org") + "&q=ledger");
    ASSERT_TRUE(mail_page);
    // The search was in lower case, but the mark keeps the spelling of the document.
    EXPECT_NE(mail_page->body.find("<mark>Ledger</mark> closing in March"), std::string::npos);
    EXPECT_NE(mail_page->body.find("<dt>From</dt><dd>Ann Example &lt;ann@example.org&gt;</dd>"),
              std::string::npos);
}

TEST_F(ServeTest, ADocumentThatIsGoneSaysSo) {
    // Deleted after the site's crawl and with no crawl to follow, so the index still lists a file
    // that the disk no longer has.
    ASSERT_EQ(unlink(site_.at("docs/ledger-05.txt").c_str()), 0);
    start();
    std::string id = "C:\\docs\\ledger-05.txt";
    // Status 410 is for a document that the index knows but that cannot be found any more; an
    // identifier the index does not hold gets 404, as the test of bad requests shows.
    json j = get_json("/api/doc?id=" + enc(id), 410);
    EXPECT_EQ(j["gone"], true);
    EXPECT_EQ(j["status"], "not found");
    auto page = get("/doc?id=" + enc(id));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 410);
    EXPECT_NE(page->body.find("This document is gone"), std::string::npos);

    // The search still returns the hit from the index and flags it as gone, instead of dropping
    // it.
    json found = get_json("/api/search?q=" + enc("ledger 05"));
    ASSERT_EQ(found["hits"].size(), 1u);
    EXPECT_EQ(found["hits"][0]["gone"], true);
    auto hits = get("/?q=" + enc("ledger 05"));
    ASSERT_TRUE(hits);
    EXPECT_NE(hits->body.find("<li class=\"hit file gone\">"), std::string::npos);
}

TEST_F(ServeTest, BadRequestsGetAClearErrorWithTheirStatus) {
    // No crawl follows this write, so the file exists beside the indexed ones without being in the
    // index.
    kvxtest::write_file(site_.at("docs/late.txt"), "written after the crawl: ledger");
    start();
    struct Case {
        std::string path;
        int status;
        std::string says;  // in the error text
    };
    // The numbers lie just outside the accepted ranges: offset 100001, limits 0 and 101. The two
    // long queries fail at different points: 3000 characters break the query's own limit of 2048,
    // while 9000 make the request target too long and give 414. An empty `says` leaves the body
    // unchecked.
    const std::vector<Case> cases = {
        {"/api/search?q=ledger&color=red", 400, "unknown parameter 'color'"},
        {"/api/search?q=a&q=b", 400, "'q' is given more than once"},
        {"/api/search?q=a&lang=french", 400, "lang must be"},
        {"/api/search?q=a&kind=folder", 400, "kind must be"},
        {"/api/search?q=a&sort=size", 400, "sort must be"},
        {"/api/search?q=a&offset=-1", 400, "offset must be"},
        {"/api/search?q=a&offset=100001", 400, "offset must be"},
        {"/api/search?q=a&limit=0", 400, "limit must be"},
        {"/api/search?q=a&limit=101", 400, "limit must be"},
        {"/api/search?q=a&since=2024-13-01", 400, "since must be a date"},
        {"/api/search?q=a&until=yesterday", 400, "until must be a date"},
        {"/api/search?q=" + std::string(3000, 'x'), 400, "at most 2048"},
        {"/api/doc", 400, "identifier"},
        {"/api/doc?id=x&colour=1", 400, "unknown parameter"},
        {"/api/doc?id=" + enc("C:\\docs\\never.txt"), 404, "no document"},
        // On the disk, not in the index: never opened.
        {"/api/doc?id=" + enc("C:\\docs\\late.txt"), 404, "no document"},
        {"/api/doc?id=" + enc("/etc/passwd"), 404, "no document"},
        {"/api/doc?id=" + enc("C:\\docs\\..\\..\\..\\etc\\passwd"), 404, "no document"},
        {"/api/nothing", 404, "no such page"},
        {"/?q=a&lang=french", 400, "lang must be"},
        {"/doc?id=" + enc("C:\\docs\\never.txt"), 404, "no document"},
        {"/nothing/here", 404, "no such page"},
        {"/static/nothing.css", 404, "no such file"},
        {"/static/../../etc/passwd", 404, ""},
        {"/api/search?q=" + std::string(9000, 'x'), 414, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path.substr(0, 100));
        auto r = get(c.path);
        // get() has already recorded the failed exchange, so the remaining cases can still run.
        if (!r) continue;
        EXPECT_EQ(r->status, c.status) << r->body;
        // The policy header is expected on error responses too, whichever part of the server
        // produced them.
        EXPECT_FALSE(r->get_header_value("Content-Security-Policy").empty());
        // Errors below /api/ are JSON and repeat the status in the body; elsewhere they are HTML
        // pages. The 414 is left out of the JSON check although its path is an API path.
        bool api = c.path.rfind("/api/", 0) == 0;
        if (api && c.status != 414) {
            json j = json_of(r->body);
            ASSERT_FALSE(j.is_discarded()) << r->body;
            EXPECT_EQ(j["status"], c.status);
            EXPECT_NE(j["error"].get<std::string>().find(c.says), std::string::npos) << j.dump();
        } else if (!c.says.empty()) {
            EXPECT_EQ(r->get_header_value("Content-Type"), "text/html; charset=utf-8");
            EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
        }
    }
    // The server is still there.
    EXPECT_EQ(get_json("/api/search?q=ledger")["estimated"], 25);
    // An index taken away meanwhile: unavailable until it is back.
    std::string away = site_.db() + ".away";
    ASSERT_EQ(rename(site_.db().c_str(), away.c_str()), 0);
    json gone = get_json("/api/search?q=ledger", 503);
    EXPECT_NE(gone["error"].get<std::string>().find("the index cannot be searched"),
              std::string::npos);
    auto page = get("/doc?id=" + enc("C:\\docs\\ledger-01.txt"));
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 503);
    ASSERT_EQ(rename(away.c_str(), site_.db().c_str()), 0);
    // The same server process answers again once the file is back under its name; no restart is
    // needed.
    EXPECT_EQ(get_json("/api/search?q=ledger")["estimated"], 25);
}

// What a raw socket gets for bytes that a client library would never send.
std::string exchange(int port, const std::string &request, int wait_seconds) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The timeout applies to each recv() and not to the exchange as a whole, so an answer that
    // arrives in pieces may take longer in total.
    timeval tv{wait_seconds, 0};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer;
    // A failed connect or an incomplete send gives an empty answer.
    if (connect(s, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(s, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
        char buf[4096];
        ssize_t n;
        while ((n = recv(s, buf, sizeof buf, 0)) > 0) answer.append(buf, static_cast<size_t>(n));
        // Zero means that the server closed the connection, a negative result that the wait timed
        // out or the connection broke. The marker lets callers tell an answer that was ended from
        // one that was not.
        if (n < 0) answer += "<no end>";
    }
    close(s);
    return answer;
}

TEST_F(ServeTest, MethodsForeignHostsAndMalformedRequestsAreRefused) {
    start();
    auto post = http_->Post("/api/search", std::string(100, 'x'), "text/plain");
    ASSERT_TRUE(post);
    EXPECT_EQ(post->status, 405);
    EXPECT_EQ(post->get_header_value("Allow"), "GET, HEAD");
    auto del = http_->Delete("/api/doc?id=x");
    ASSERT_TRUE(del);
    EXPECT_EQ(del->status, 405);
    // With a body of 1 MiB the server may refuse and close while the client is still sending, so
    // both outcomes are accepted. The ignored SIGPIPE of SetUp matters in such an exchange.
    auto big = http_->Post("/", std::string(1 << 20, 'x'), "text/plain");
    if (big) {  // or the connection was closed before the body
        EXPECT_EQ(big->status, 405);
    }

    // A name that a foreign site made resolve to this machine is not served.
    auto foreign = get("/api/search?q=ledger", {{"Host", "evil.example:80"}});
    ASSERT_TRUE(foreign);
    EXPECT_EQ(foreign->status, 421);
    // The refusal must not carry any of the results: the names of the matching files contain this
    // text.
    EXPECT_EQ(foreign->body.find("ledger-"), std::string::npos);
    // The loopback name with the server's own port is accepted, so the check is not limited to the
    // numeric address.
    auto local = get("/api/search?q=ledger",
                     {{"Host", "localhost:" + std::to_string(site_.port())}});
    ASSERT_TRUE(local);
    EXPECT_EQ(local->status, 200);

    std::string garbage = exchange(site_.port(), "GARBAGE\r\n\r\n", 20);
    EXPECT_EQ(garbage.rfind("HTTP/1.1 400", 0), 0u) << garbage;
    std::string huge_header = exchange(
        site_.port(), "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') +
                          "\r\n\r\n", 20);
    // How a header of 20000 bytes is refused is left open: an error status or a plain close will
    // do, as long as the request is not served and the connection ends.
    EXPECT_EQ(huge_header.find("HTTP/1.1 200"), std::string::npos) << huge_header.substr(0, 200);
    EXPECT_EQ(huge_header.find("<no end>"), std::string::npos);
    // A request that never ends is dropped once its time is up; others are
    // answered meanwhile.
    auto slow = std::async(std::launch::async, [&] {
        // The blank line that ends the headers is missing, so the request stays incomplete. The
        // server has to give up before the 60 s receive timeout, or the answer would end in the
        // marker.
        return exchange(site_.port(), "GET /api/search?q=ledger HTTP/1.1\r\nHost: 127.0.0.1\r\n", 60);
    });
    // Sent while the unfinished request may still hold its connection, to show that one such
    // client does not block the others.
    EXPECT_EQ(get_json("/api/search?q=ledger")["estimated"], 25);
    std::string dropped = slow.get();
    EXPECT_EQ(dropped.find("<no end>"), std::string::npos) << "never closed";
    EXPECT_EQ(dropped.find("ledger-"), std::string::npos);
    EXPECT_EQ(get_json("/api/search?q=ledger")["estimated"], 25);
}

TEST_F(ServeTest, PagesShowMarkupFromTitlesNamesAndTheQueryAsText) {
    start();
    auto r = get("/?q=" + enc("ledger") + "&limit=100");
    ASSERT_TRUE(r);
    // Compared as a whole, so any change to the policy has to be made here as well.
    EXPECT_EQ(r->get_header_value("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self'; "
              "connect-src 'self'; form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
    EXPECT_EQ(r->get_header_value("X-Content-Type-Options"), "nosniff");
    const std::string &page = r->body;
    // The title in the fixture holds a script element, an ampersand and a bold element. It must
    // appear in full with its markup as entities; the checks further down make sure that the raw
    // forms are absent.
    EXPECT_NE(page.find("&lt;script&gt;alert(&quot;x&quot;)&lt;/script&gt; &amp; &lt;b&gt;ledger"
                        "&lt;/b&gt; notes"),
              std::string::npos);
    EXPECT_NE(page.find("&lt;img src=x onerror=alert(1)&gt;.txt"), std::string::npos);
    EXPECT_EQ(page.find("<script>alert"), std::string::npos);
    EXPECT_EQ(page.find("<img src=x"), std::string::npos);
    EXPECT_EQ(page.find("<b>ledger"), std::string::npos);
    // The page's only script is its own file; no inline script or style.
    EXPECT_EQ(page.find("<script"), page.find("<script src=\"/static/app.js\" defer>"));
    // Searching again from one past the first match shows that no second script element follows.
    EXPECT_EQ(page.find("<script", page.find("<script") + 1), std::string::npos);
    EXPECT_EQ(page.find("style="), std::string::npos);
    EXPECT_EQ(page.find("<style"), std::string::npos);

    // The quote and the bracket at the start would close the value attribute of the search box and
    // then its tag. The page must repeat the query inside the attribute with these characters as
    // entities.
    std::string hostile = "\"><script>alert(2)</script>";
    auto q = get("/?q=" + enc(hostile));
    ASSERT_TRUE(q);
    EXPECT_EQ(q->body.find("<script>alert(2)"), std::string::npos);
    EXPECT_NE(q->body.find("value=\"&quot;&gt;&lt;script&gt;alert(2)&lt;/script&gt;\""),
              std::string::npos);
    // The document page has two sources of markup at once: the mail's own title and the query to
    // be marked.
    auto doc = get("/doc?id=" + enc("C:\\mail\\inbox.rmail\\m1@example.org") + "&q=" + enc(hostile));
    ASSERT_TRUE(doc);
    EXPECT_EQ(doc->status, 200);
    EXPECT_EQ(doc->body.find("<script>alert"), std::string::npos);
    EXPECT_NE(doc->body.find("&lt;script&gt;alert(&quot;x&quot;)"), std::string::npos);
    // Skipping 7 characters drops "/static", so "/static/app.js" is compared with "/app.js" below
    // the assets directory of the source tree.
    for (const char *file : {"/static/style.css", "/static/app.js", "/static/mail.svg"}) {
        auto a = get(file);
        ASSERT_TRUE(a);
        EXPECT_EQ(a->status, 200) << file;
        EXPECT_EQ(a->body, kvxtest::read_file(std::string(KVX_SOURCE_DIR) + "/host/web/assets" +
                                             (file + 7)));
    }
}

TEST_F(ServeTest, ConcurrentRequestsGetTheAnswersOfSingleOnes) {
    start();
    std::vector<std::string> paths = {
        "/api/search?q=ledger",
        "/api/search?q=ledger&offset=10&sort=date",
        "/api/search?q=ledger&in=" + enc("C:\\reports\\"),
        "/api/search?q=quarterly+invoice&limit=3",
        "/api/search?q=lunch",
        "/api/doc?id=" + enc("C:\\docs\\ledger-07.txt") + "&q=ledger",
        "/api/doc?id=" + enc("C:\\mail\\inbox.rmail\\m1@example.org"),
        "/api/doc?id=" + enc("C:\\docs\\archive\\ledger-old-2.txt"),
        "/api/doc?id=" + enc("C:\\mail\\inbox.rmail\\m2@example.org") + "&q=ledger",
        "/api/doc?id=" + enc("C:\\reports\\bericht-3.txt"),
        "/doc?id=" + enc("C:\\mail\\inbox.rmail\\m3@example.org"),
        "/?q=ledger&kind=mail",
        "/doc?id=" + enc("C:\\reports\\bericht-1.txt"),
    };
    // Each path is fetched once on its own first. The later comparison is byte for byte, so these
    // answers may not contain anything that changes from one request to the next.
    std::vector<std::string> expected;
    for (const auto &p : paths) {
        auto r = get(p);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->status, 200) << p;
        expected.push_back(r->body);
    }
    // 8 clients with 30 requests each make 240 in all. With 13 paths, each client asks for each
    // path at least twice.
    constexpr int kClients = 8, kRequests = 30;
    std::atomic<int> wrong{0}, failed{0};
    std::mutex first_mutex;
    std::string first_wrong;
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&, c] {
            // Each thread has a client of its own, so that the requests really overlap on separate
            // connections.
            auto http = webtest::client(site_.port());
            for (int i = 0; i < kRequests; ++i) {
                // Starting at its own number, each client is on a different path at the same step:
                // at i = 0 client 0 takes path 0 and client 7 takes path 7.
                size_t k = static_cast<size_t>(c + i) % paths.size();
                auto r = http->Get(paths[k]);
                if (!r || r->status != 200)
                    ++failed;
                else if (r->body != expected[k] && ++wrong == 1) {
                    // Only the thread that raised the count from 0 to 1 gets here, so the first
                    // mismatch is kept and later ones are just counted.
                    std::lock_guard<std::mutex> lock(first_mutex);
                    first_wrong = paths[k] + "\nexpected: " + expected[k] + "\ngot: " + r->body;
                }
            }
        });
    // The counters and the recorded text are read only after all threads have ended.
    for (auto &t : clients) t.join();
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(wrong, 0) << first_wrong;
}

// A document whose filter hangs holds the module for its one call: searches
// meanwhile are answered with the index's stored names and dates, and the
// document is shown once its filter is done.
TEST_F(ServeTest, ASlowDocumentHoldsUpSearchesByItsOwnCallAlone) {
    kvxtest::write_file(site_.at("slow/page.html"), "<html><body><p>A slow ledger page.</p></body></html>");
    // The page was added after the site's first crawl, so another one is needed to index it. It
    // runs before the slow filter is set in the environment and so does not wait for it.
    ASSERT_NO_FATAL_FAILURE(site_.crawl());
    // The directory is the signal between test and filter: the filter creates `entered` when it
    // starts and goes on when the test creates `open`.
    std::string gate = dir_ / "gate";
    kvxtest::make_dirs(gate);
    // The script stops waiting after 1200 sleeps of 0.05 s, about 60 s. If the test fails before
    // it opens the gate, the pending request still comes to an end, which matters because the
    // future's destructor waits for its thread. It then copies its input to its output unchanged.
    std::string filter = kvxtest::write_file(
        dir_ / "slow-filter.sh",
        "#!/bin/sh\n: > '" + gate + "/entered'\ni=0\n"
        "while [ ! -e '" + gate + "/open' ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done\n"
        "cat \"$1\" > \"$2\"\n");
    chmod(filter.c_str(), 0755);
    // Set before start(), so that the server is launched with the filter in its environment.
    env_.set("KVX_HTML_FILTER", filter);
    start();

    // Runs in a thread with its own client, since this request stays open while http_ serves the
    // searches below. A failed exchange is reported as status 0.
    auto slow = std::async(std::launch::async, [&] {
        auto http = webtest::client(site_.port());
        auto r = http->Get("/api/doc?id=" + enc("C:\\slow\\page.html"));
        return r ? std::make_pair(r->status, r->body) : std::make_pair(0, std::string());
    });
    // Waits up to 400 times 50 ms, 20 s, for the filter to start. Searching earlier could find the
    // module still free and prove nothing.
    for (int i = 0; i < 400 && !kvxtest::file_exists(gate + "/entered"); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(kvxtest::file_exists(gate + "/entered")) << "the filter never ran";

    for (int i = 0; i < 3; ++i) {
        json j = get_json("/api/search?q=ledger");
        // "stored" says that the fields came from the index; the same member reads "module" when
        // the client module supplied them. Whether the file still exists was not asked, hence the
        // status "unknown" below.
        EXPECT_EQ(j["attributes"], "stored");
        EXPECT_EQ(j["hits"].size(), 10u);
        EXPECT_EQ(j["hits"][0]["status"], "unknown");
        auto page = get("/?q=ledger");
        ASSERT_TRUE(page);
        EXPECT_EQ(page->status, 200);
        EXPECT_NE(page->body.find("The client module was busy"), std::string::npos);
    }
    // The request for the document must still be pending here; otherwise the searches above did
    // not run during the hang.
    EXPECT_EQ(slow.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
        << "the document was read before its filter was let go";

    kvxtest::write_file(gate + "/open", "");
    auto [status, body] = slow.get();
    EXPECT_EQ(status, 200) << body;
    EXPECT_NE(body.find("A slow ledger page."), std::string::npos) << body;
    // With the filter done, searches go back to the module without a restart.
    EXPECT_EQ(get_json("/api/search?q=ledger")["attributes"], "module");
}

TEST_F(ServeTest, SearchesGoOnWhileACrawlWritesTheIndex) {
    start();
    std::atomic<bool> crawling{true};
    std::atomic<int> answered{0}, bad{0};
    std::string last_bad;
    std::mutex bad_mutex;
    std::vector<std::thread> searchers;
    for (int c = 0; c < 4; ++c)
        searchers.emplace_back([&] {
            auto http = webtest::client(site_.port());
            // Each thread searches without a pause until the last crawl has ended, so requests
            // fall into all stages of the writing.
            while (crawling) {
                auto r = http->Get("/api/search?q=ledger&limit=30");
                json j = r ? json_of(r->body) : json();
                // The tree does not change, so 25 hits are right at any moment; fewer would mean
                // that a search saw an index only partly written.
                if (r && r->status == 200 && !j.is_discarded() && j["hits"].size() == 25u) {
                    ++answered;
                    continue;
                }
                ++bad;
                std::lock_guard<std::mutex> lock(bad_mutex);
                last_bad = r ? std::to_string(r->status) + " " + r->body : "no answer";
            }
        });
    for (int round = 0; round < 3; ++round) {
        // Crawls the same tree into the index that the server is searching, from a separate
        // process.
        kvxtest::RunResult r =
            kvxtest::kvxhost({"crawl", "--db", site_.db(), "--full", "--batch", "2"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
    // Must be cleared before the joins, as the searchers loop for as long as it is set.
    crawling = false;
    for (auto &t : searchers) t.join();
    EXPECT_EQ(bad, 0) << last_bad;
    // Without this the test would also pass if no search had been answered at all.
    EXPECT_GT(answered, 0);
}

// Not a ServeTest: it starts the command itself, with arguments that are refused and with
// addresses of its own choosing, so it builds the site and a watchdog locally.
TEST(ServeCommand, UsageAddressesAndStopping) {
    webtest::Watchdog watchdog(120);
    kvxtest::TempDir dir;
    kvxtest::EnvGuard env;
    webtest::Site site(dir);
    ASSERT_NO_FATAL_FAILURE(site.make(&env));
    struct Case {
        std::vector<std::string> args;
        std::string says;
    };
    // Each of these must end by itself with status 2 and its reason on the error output. Port
    // 99999 is above the highest possible one, 65535, and the last case names a module that loads
    // but does not answer as a client module should.
    const std::vector<Case> cases = {
        {{"serve"}, "--db PATH is required"},
        {{"serve", "--db", site.db(), "--listen", "8080"}, "--listen takes HOST:PORT"},
        {{"serve", "--db", site.db(), "--listen", "127.0.0.1:99999"}, "--listen takes"},
        {{"serve", "--db", site.db(), "--threads", "0"}, "--threads must be"},
        {{"serve", "--db", site.db(), "--color"}, "unknown option --color"},
        {{"serve", "--db", dir / "none"}, "no index"},
        {{"serve", "--db", site.db(), "--module", KVX_SRV_PATH}, "does not answer attribute"},
    };
    for (const auto &c : cases) {
        kvxtest::RunResult r = kvxtest::kvxhost(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // Every address of the machine: a warning that the index is readable there.
    webtest::Process open({KVX_HOST_PATH, "serve", "--db", site.db(), "--listen", "0.0.0.0:0"},
                          dir / "open.err");
    // The line with the address tells that the server is listening. Port 0 lets the system choose,
    // so the text is compared only up to the port.
    auto line = open.read_line(30);
    ASSERT_TRUE(line) << open.err();
    EXPECT_EQ(line->rfind("kvxhost serve: listening on http://0.0.0.0:", 0), 0u) << *line;
    // Stopping by signal is a regular end, with exit status 0. The error output is examined after
    // it, when the process can add nothing more.
    EXPECT_EQ(open.stop(SIGTERM, 30), 0);
    EXPECT_NE(open.err().find("warning: listening on 0.0.0.0, not on a loopback address: anyone "
                              "who can reach it can search the index"),
              std::string::npos)
        << open.err();
    // Loopback: no warning; SIGINT stops it as SIGTERM does.
    webtest::Process local({KVX_HOST_PATH, "serve", "--db", site.db(), "--listen", "[::1]:0"},
                           dir / "local.err");
    line = local.read_line(30);
    ASSERT_TRUE(line) << local.err();
    EXPECT_EQ(line->rfind("kvxhost serve: listening on http://[::1]:", 0), 0u) << *line;
    EXPECT_EQ(local.stop(SIGINT, 30), 0);
    EXPECT_EQ(local.err().find("warning"), std::string::npos) << local.err();
}

}  // namespace

// Several indexes served as one: the hits of another file server's index come
// with what that index holds, and its documents are never read through this
// machine's module (their identifiers name nothing here).
TEST_F(ServeTest, AnotherServersIndexIsSearchedWithItsStoredFieldsAndNeverReadHere) {
    std::string other = dir_ / "other.index";
    // Crawls the same tree under another server name, so both indexes hold the same identifiers
    // and differ in the server they belong to.
    ASSERT_EQ(kvxtest::kvxhost({"crawl", "--db", other, "--host-name", "fs-other"}).status, 0);
    start({"--db", other});
    json j = get_json("/api/search?q=ledger&limit=100");
    // 25 hits from each index. Equal identifiers are not merged, because they stand for documents
    // on different servers.
    ASSERT_EQ(j["hits"].size(), 50u);
    size_t stored = 0;
    for (const auto &h : j["hits"]) {
        if (h["server"] != "fs-other") continue;
        ++stored;
        EXPECT_EQ(h["attributes"], "stored");
        // The name comes from what the index stored, so it is present although the document is not
        // looked up here.
        EXPECT_FALSE(h["name"].is_null());
    }
    // Exactly half of the hits belong to the other server, and the loop has checked each of them.
    EXPECT_EQ(stored, 25u);
    // The same identifier on this machine's own index is the one opened.
    std::string id = j["hits"][0]["id"];
    json own = get_json("/api/doc?id=" + enc(id));
    EXPECT_EQ(own["status"], "found");
    // Paired with the other server's name, it is that server's document.
    json theirs = get_json("/api/doc?id=" + enc(id) + "&server=fs-other", 502);
    EXPECT_NE(theirs["error"].get<std::string>().find("kept on file server fs-other"),
              std::string::npos)
        << theirs.dump();

    // Served as another machine, the site's own index is foreign too: its
    // documents are refused, not read through the module (starting again
    // stops the first server).
    start({"--db", other, "--host-name", "fs-elsewhere"});
    // The identifier that was opened above is refused now: neither index belongs to the name the
    // server runs under.
    json foreign = get_json("/api/doc?id=" + enc(id), 502);
    EXPECT_NE(foreign["error"].get<std::string>().find("kept on file server"), std::string::npos)
        << foreign.dump();
}
