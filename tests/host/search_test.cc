// kvxhost search as people type it, end to end: a small tree of English and
// German files (their language from the folder settings file) and a Babyl
// mailbox crawled through the server module, then searched through kvxhost:
// words found in their inflections through the document's language and not
// through the other, the word as written first, each form of the query
// syntax, hostile queries, each filter, the order and the paging.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "tests/host/host_test_util.h"
#include "tests/support/fixtures.h"

namespace {

using hosttest::JsonObject;
using hosttest::RunResult;
using hosttest::text;

// The three fall in different years, so a filter by whole years parts them. The time of day counts
// too: FilterTest sets bounds 30 and 60 seconds after k2020.
constexpr time_t k2019 = 1559390400;  // 2019-06-01T12:00:00Z
constexpr time_t k2020 = 1583056800;  // 2020-03-01T10:00:00Z
constexpr time_t k2021 = 1609502400;  // 2021-01-01T12:00:00Z

// One message of the mailbox: its headers, then its body.
std::string message(const std::string &key, const std::string &from, const std::string &to,
                    const std::string &subject, const std::string &body) {
    // Each message carries the same date, 4 May 2021, which is later than k2021 and so later than
    // the date put() gives any file.
    std::string h = "Date: Tue, 04 May 2021 09:30:00 +0000\nFrom: " + from + "\nTo: " + to +
                    "\nMessage-Id: <" + key + ">\nSubject: " + subject + "\n";
    // A Babyl message holds its headers twice, the full ones before the EOOH marker and the ones
    // shown to a reader after it. The blank line after the second copy ends the headers; without
    // it the body would run on from the subject.
    return h + "*** EOOH ***\n" + h + "\n" + body + "\n";
}

// SetUp crawls a fixed tree into one index, and each test then asks that index through search().
// ranked() makes an ordered list of the hits and found() a set, so a test picks one by whether the
// order matters to it.
class SearchTest : public hosttest::TreeTest {
protected:
    void SetUp() override {
        TreeTest::SetUp();
        put("en/.kvxrc", "* e ascii\n");
        put("de/.kvxrc", "* d ascii\n");
        put("en/invoice.txt", "The invoice for March is attached.\n");
        put("en/invoices.txt", "The invoices for March are attached.\n");
        put("en/running.txt", "Running the backup each night.\n");
        // The words here and in handed.txt pair up with those in de/kinder.txt and de/haende.txt,
        // each pair sharing a stem across the two languages. Changing a word on one side takes the
        // point out of the inflection cases.
        put("en/kind.txt", "A kind word and a strong arm.\n");
        put("en/handed.txt", "She handed over the keys.\n");
        put("de/rechnung.txt", "Die Rechnung für März liegt bei.\n");
        put("de/rechnungen.txt", "Die Rechnungen für März liegen bei.\n");
        put("de/haeuser.txt", "Die Häuser am See.\n");
        put("de/kinder.txt", "Die Kinder und die Armen der Stadt.\n");
        put("de/haende.txt", "Hände waschen.\n");
        put("syn/a.txt", "the quarterly budget meeting\n");
        put("syn/b.txt", "notes of a meeting about the year\n");
        // The text does not hold "budget", only the file name does. That parts title:budget, which
        // finds this file, from text:budget, which finds syn/a.txt alone among the files.
        put("syn/budget.txt", "questions of money\n");
        put("syn/c.txt", "budgetary questions\n");
        put("mail/inbox.rmail",
            hosttest::babyl({
                message("m1@example.org", "Ann Name <a.name@example.org>", "bob@example.org",
                        "Budget review", "Please review the numbers."),
                message("m2@example.org", "bob@example.org", "Ann <a.name@example.org>",
                        "Lunch", "See you at noon."),
                message("m3@example.org", "carol@example.com", "bob@example.org",
                        "Name change", "Ann asked for a name, for example."),
            }));
        // The crawl comes last because it indexes what the tree holds at that moment. When the
        // assertion fails, GoogleTest does not run the test's body, so no test searches a
        // half-made index.
        auto r = hosttest::kvxhost({"crawl", "--db", db(), "--quiet"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }

    std::string db() const { return dir_ / "search.index"; }
    // All files share one date unless a caller gives another, so no test sees an order that comes
    // from the moment a file was written.
    void put(const std::string &rel, const std::string &content, time_t mtime = k2020) {
        std::string at = tree() + "/" + rel;
        kvxtest::write_file(at, content);
        kvxtest::set_mtime(at, mtime);
    }

    RunResult search(std::vector<std::string> args) {
        // With a limit of 100, far above the number of documents in the tree, an expected set is
        // not cut short by the command's own default. The paging test gives its own --limit, which
        // is then kept.
        if (std::find(args.begin(), args.end(), "--limit") == args.end())
            args.insert(args.begin(), {"--limit", "100"});
        args.insert(args.begin(), {"search", "--db", db(), "--json"});
        RunResult r = hosttest::kvxhost(args);
        // The exit status is left to the caller, since some queries are meant to be refused with
        // 2. A crash or a hang is a failure for every query.
        EXPECT_FALSE(r.signaled || r.timed_out) << r.err;
        return r;
    }
    // The hits' identifiers without "C:\", best (or newest) first.
    std::vector<std::string> ranked(std::vector<std::string> args) {
        RunResult r = search(args);
        EXPECT_EQ(r.status, 0) << r.err;
        std::vector<std::string> out;
        // Three characters are cut off, the length of "C:\". The identifier of a mail message
        // starts with its mailbox's path, so the same cut fits both kinds of hit.
        for (const auto &h : hosttest::search_hits(r.out)) out.push_back(text(h, "id").substr(3));
        return out;
    }
    // Order and repeats are lost in the set, so this tells which documents match and nothing more;
    // use ranked() where position counts.
    std::set<std::string> found(std::vector<std::string> args) {
        auto v = ranked(args);
        return {v.begin(), v.end()};
    }
};

// A message's identifier is its mailbox's path followed by its Message-Id without the angle
// brackets. The third message has no constant because no case expects it.
const std::string m1 = "mail\\inbox.rmail\\m1@example.org";
const std::string m2 = "mail\\inbox.rmail\\m2@example.org";

TEST_F(SearchTest, AWordFindsItsInflectionsInTheDocumentsLanguageOnly) {
    struct Case {
        const char *query;
        std::set<std::string> expected;
    };
    // A set must match exactly, so each case also checks that no further document is found. "Haus"
    // against "Häuser" needs the German stemmer to drop both the ending and the umlaut, which no
    // match on the start of the word would do.
    const Case cases[] = {
        {"invoice", {"en\\invoice.txt", "en\\invoices.txt"}},
        {"INVOICES", {"en\\invoice.txt", "en\\invoices.txt"}},
        {"run", {"en\\running.txt"}},
        {"runs", {"en\\running.txt"}},
        {"Rechnung", {"de\\rechnung.txt", "de\\rechnungen.txt"}},
        {"rechnungen", {"de\\rechnung.txt", "de\\rechnungen.txt"}},
        {"Haus", {"de\\haeuser.txt"}},
        {"HÄUSER", {"de\\haeuser.txt"}},
        {"hauser", {"de\\haeuser.txt"}},  // the umlaut left out, as the German stemmer does
        // German inflections whose stem is an English word: never the
        // English document that holds it.
        {"Kinder", {"de\\kinder.txt"}},   // not en\kind.txt
        {"Armen", {"de\\kinder.txt"}},    // not en\kind.txt's "arm"
        // An English inflection whose stem is the German stem of Hände.
        {"handed", {"en\\handed.txt"}},  // not de\haende.txt
        // A word that is an inflection in each language finds both.
        {"hand", {"en\\handed.txt", "de\\haende.txt"}},
    };
    for (const auto &c : cases) EXPECT_EQ(found({c.query}), c.expected) << c.query;
}

TEST_F(SearchTest, TheWordAsWrittenComesFirst) {
    struct Case {
        const char *query;
        std::vector<std::string> expected;
    };
    // The queries come in pairs that expect the same two files in opposite order. The two
    // sentences of a pair have six words each, so the order can't come from length, nor from a
    // fixed rule such as sorting by path.
    const Case cases[] = {
        {"invoice", {"en\\invoice.txt", "en\\invoices.txt"}},
        {"invoices", {"en\\invoices.txt", "en\\invoice.txt"}},
        {"Rechnung", {"de\\rechnung.txt", "de\\rechnungen.txt"}},
        {"Rechnungen", {"de\\rechnungen.txt", "de\\rechnung.txt"}},
    };
    for (const auto &c : cases) EXPECT_EQ(ranked({c.query}), c.expected) << c.query;
    // The snippet marks the inflection it matched.
    auto hits = hosttest::search_hits(search({"Haus"}).out);
    // This has to stop the test when it fails, because the next line reads hits[0].
    ASSERT_EQ(hits.size(), 1u);
    EXPECT_EQ(text(hits[0], "snippet"), "Die [Häuser] am See.");
}

TEST_F(SearchTest, EachFormOfTheQuerySyntaxFindsWhatItSays) {
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> expected;
    };
    // Each string is one command-line argument. "budget" and "meeting" given apart must both occur
    // anywhere, while a phrase is one argument with quotation marks of its own. Queries that only
    // exclude are held to C:\syn, or they would list the rest of the tree too. There, -"budget
    // meeting" drops a.txt and -year drops b.txt, which leaves budget.txt and c.txt.
    const Case cases[] = {
        {{"budget", "meeting"}, {"syn\\a.txt"}},  // every word
        {{"\"budget meeting\""}, {"syn\\a.txt"}},
        {{"\"meeting budget\""}, {}},
        {{"quarterly OR budgetary"}, {"syn\\a.txt", "syn\\c.txt"}},
        {{"budget -quarterly"}, {"syn\\budget.txt", m1}},
        {{"budget NOT quarterly"}, {"syn\\budget.txt", m1}},
        {{"NOT budget", "--in", "C:\\syn"}, {"syn\\b.txt", "syn\\c.txt"}},
        {{"-budget", "--in", "C:\\syn"}, {"syn\\b.txt", "syn\\c.txt"}},
        {{"-budget -year", "--in", "C:\\syn"}, {"syn\\c.txt"}},
        {{"-\"budget meeting\" -year", "--in", "C:\\syn"}, {"syn\\budget.txt", "syn\\c.txt"}},
        {{"(budget OR year) meeting"}, {"syn\\a.txt", "syn\\b.txt"}},
        {{"budg*"}, {"syn\\a.txt", "syn\\budget.txt", "syn\\c.txt", m1}},
        {{"title:budget"}, {"syn\\budget.txt", m1}},
        {{"subject:budget"}, {"syn\\budget.txt", m1}},
        {{"text:budget", "--kind", "file"}, {"syn\\a.txt"}},
        // An address finds the messages from and to it, not one that holds
        // its words apart.
        {{"a.name@example.org"}, {m1, m2}},
        {{"budget", "a.name@example.org"}, {m1}},
    };
    for (const auto &c : cases) EXPECT_EQ(found(c.args), c.expected) << c.args[0];
}

TEST_F(SearchTest, AnyQueryGivesHitsOrAClearMessageNeverAnEngineError) {
    // Sixteen pieces of 64 KiB make 1 MiB. It is split because Linux does not take a single
    // argument of more than 128 KiB, and the program would then not start at all.
    std::string megabyte_piece(64 * 1024, 'a');
    std::vector<std::string> megabyte(16, megabyte_piece);
    std::vector<std::string> many_words;
    // 101 words and, below, 17 patterns are each one more than the limit. Both queries stay well
    // under 4096 bytes, and the patterns under 100 words, so each meets the limit it is meant for
    // and not another.
    for (int i = 0; i < 101; ++i) many_words.push_back("w" + std::to_string(i));
    std::vector<std::string> many_patterns;
    for (int i = 0; i < 17; ++i) many_patterns.push_back("p" + std::to_string(i) + "*");
    struct Case {
        std::vector<std::string> query;
        int status;
        std::string message;  // on stderr
    };
    // Status 0 means that the query was searched for in some form, even if it found nothing, and 2
    // that it was refused. The word of 300 letters is longer than the 245 bytes Xapian allows a
    // term.
    const Case cases[] = {
        {{"AND OR NOT"}, 0, "searched for as plain words"},
        {{"budget AND ("}, 0, "searched for as plain words"},
        {{"((("}, 0, ""},
        {{"\""}, 0, ""},
        {{"*"}, 0, ""},
        {{"-"}, 0, ""},
        {{"nosuch:field"}, 0, ""},
        {{"\x01\x02\x1b[31m\x7f"}, 0, ""},
        {{"\xff\xfe\xc3("}, 0, ""},
        {{std::string(300, 'x')}, 0, ""},
        {many_words, 2, "the query holds more than 100 words"},
        {many_patterns, 2, "the query holds more than 16 patterns"},
        {megabyte, 2, "the query is longer than 4096 bytes"},
    };
    for (const auto &c : cases) {
        // Cut to 30 bytes, since the first piece of the longest query alone has 65536.
        SCOPED_TRACE(c.query[0].substr(0, 30));
        RunResult r = search(c.query);
        EXPECT_EQ(r.status, c.status) << r.err;
        // An empty message is found at position 0 of any text, so the cases with "" check the
        // status and the two lines below, but not the wording.
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Xapian's exception types have names such as QueryParserError, so these two words would
        // give away an engine message passed on as it is.
        EXPECT_EQ(r.err.find("Xapian"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("Error"), std::string::npos) << r.err;
        if (r.status != 0) continue;
        // Every line is a JSON object, the last the summary.
        auto lines = hosttest::parse_json_lines(r.out);
        ASSERT_FALSE(lines.empty());
        for (const auto &o : lines) EXPECT_FALSE(o.empty()) << r.out;
        EXPECT_EQ(text(lines.back(), "type"), "summary");
    }
    // A query of signs alone lists what the filter lets through.
    EXPECT_EQ(found({"-", "--in", "C:\\syn"}),
              (std::set<std::string>{"syn\\a.txt", "syn\\b.txt", "syn\\budget.txt", "syn\\c.txt"}));
}

// Uses SearchTest's helpers on a smaller tree of its own. Every document holds "kvxfilter", so a
// case's result is decided by its filters and not by the words.
class FilterTest : public SearchTest {
protected:
    void SetUp() override {
        // Calls the grandparent's SetUp and not SearchTest's, whose files would also be crawled. A
        // case such as --lang german without a query would then find all of its German files.
        hosttest::TreeTest::SetUp();
        put("en/.kvxrc", "* e ascii\n");
        put("de/.kvxrc", "* d ascii\n");
        put("en/2019.txt", "kvxfilter report\n", k2019);
        put("en/2020.txt", "kvxfilter report report\n", k2020);
        put("en/sub/2021.txt", "kvxfilter\n", k2021);
        // One minute after en/2020.txt, at 10:01:00. This lets --since 2020-03-01T10:00:30 drop
        // the one and keep the other, and it fixes their order when sorted by date.
        put("de/2020.txt", "kvxfilter Bericht\n", k2020 + 60);
        put("mail/inbox.rmail",
            hosttest::babyl({message("f1@example.org", "ann@example.org", "bob@example.org",
                                     "kvxfilter", "a message")}),
            k2021);
        auto r = hosttest::kvxhost({"crawl", "--db", db(), "--quiet"});
        ASSERT_EQ(r.status, 0) << r.out << r.err;
    }
};

const std::string f1 = "mail\\inbox.rmail\\f1@example.org";

TEST_F(FilterTest, EachFilterLetsThroughWhatItNames) {
    struct Case {
        std::vector<std::string> args;
        std::set<std::string> expected;
    };
    const std::string en19 = "en\\2019.txt", en20 = "en\\2020.txt", en21 = "en\\sub\\2021.txt",
                      de20 = "de\\2020.txt";
    // Values of one filter widen the result and different filters narrow it: two --in give both
    // places, while --lang english with --kind file must both hold. Both ends of a date range
    // belong to it, and a day alone as --until covers the whole day: 2020-03-01 still lets through
    // 10:00 and 10:01. A folder matches in either case, with or without its last backslash, and
    // takes in its subfolders.
    const Case cases[] = {
        {{"kvxfilter", "--in", "C:\\en"}, {en19, en20, en21}},
        {{"kvxfilter", "--in", "c:\\en\\"}, {en19, en20, en21}},
        {{"kvxfilter", "--in", "C:\\en\\sub"}, {en21}},
        {{"kvxfilter", "--in", "C:\\"}, {en19, en20, en21, de20, f1}},
        {{"kvxfilter", "--in", "C:\\mail\\inbox.rmail"}, {f1}},
        {{"kvxfilter", "--in", "C:\\de", "--in", "C:\\mail\\inbox.rmail"}, {de20, f1}},
        {{"kvxfilter", "--in", "C:\\nowhere"}, {}},
        {{"kvxfilter", "--kind", "file"}, {en19, en20, en21, de20}},
        {{"kvxfilter", "--kind", "mail"}, {f1}},
        {{"kvxfilter", "--kind", "mail,file"}, {en19, en20, en21, de20, f1}},
        {{"kvxfilter", "--lang", "german"}, {de20}},
        {{"kvxfilter", "--lang", "english", "--kind", "file"}, {en19, en20, en21}},
        {{"kvxfilter", "--lang", "unknown"}, {}},
        {{"kvxfilter", "--lang", "german,unknown"}, {de20}},
        {{"kvxfilter", "--since", "2020-03-01", "--kind", "file"}, {en20, en21, de20}},
        {{"kvxfilter", "--until", "2020-03-01", "--kind", "file"}, {en19, en20, de20}},
        {{"kvxfilter", "--since", "2020-03-01T10:00:30"}, {de20, en21, f1}},
        {{"kvxfilter", "--since", "2020-03-01 10:01", "--until", "2020-12-31T23:59:59"}, {de20}},
        {{"report", "--since", "2019-01-01", "--until", "2019-12-31"}, {en19}},
        {{"kvxfilter", "--since", "2022-01-01", "--kind", "file"}, {}},
        {{"report", "--in", "C:\\en"}, {en19, en20}},
        {{"Berichte", "--lang", "german"}, {de20}},
        // The filters alone, without a query.
        {{"--in", "C:\\en\\sub"}, {en21}},
        {{"--lang", "german"}, {de20}},
    };
    for (const auto &c : cases) {
        std::string what;
        // All the arguments are joined, because the first is "kvxfilter" in nearly every case and
        // would not tell which one failed.
        for (const auto &a : c.args) what += a + " ";
        EXPECT_EQ(found(c.args), c.expected) << what;
    }
}

TEST_F(FilterTest, DateOrderAndPagingWithTheEstimate) {
    std::vector<std::string> newest_first = {f1, "en\\sub\\2021.txt", "de\\2020.txt",
                                             "en\\2020.txt", "en\\2019.txt"};
    // The message is the newest (its date, or when it entered the index).
    EXPECT_EQ(ranked({"kvxfilter", "--sort", "date"}), newest_first);
    // By relevance: the file that says "report" twice first.
    EXPECT_EQ(ranked({"report"}), (std::vector<std::string>{"en\\2020.txt", "en\\2019.txt"}));

    std::vector<std::string> pages;
    // Offsets 0, 2 and 4 over five hits give pages of 2, 2 and 1. Joined, they must equal the
    // whole list, which shows that no hit is lost or repeated where one page ends and the next
    // begins.
    for (int offset = 0; offset < 6; offset += 2) {
        RunResult r = search({"kvxfilter", "--sort", "date", "--limit", "2", "--offset",
                              std::to_string(offset)});
        ASSERT_EQ(r.status, 0) << r.err;
        auto lines = hosttest::parse_json_lines(r.out);
        auto hits = hosttest::search_hits(r.out);
        EXPECT_EQ(hits.size(), offset < 4 ? 2u : 1u);
        for (size_t i = 0; i < hits.size(); ++i) {
            pages.push_back(text(hits[i], "id").substr(3));
            // Ranks count through all the pages and start at 1: the second hit at offset 2 has
            // rank 4.
            EXPECT_EQ(hosttest::number(hits[i], "rank"), offset + static_cast<long>(i) + 1);
        }
        ASSERT_FALSE(lines.empty());
        const JsonObject &summary = lines.back();
        EXPECT_EQ(text(summary, "type"), "summary");
        // The estimate is of all the matches, so it stays 5 on every page, while "hits" counts the
        // page alone.
        EXPECT_EQ(hosttest::number(summary, "estimated"), 5);
        EXPECT_EQ(hosttest::number(summary, "offset"), offset);
        EXPECT_EQ(hosttest::number(summary, "hits"), static_cast<long>(hits.size()));
    }
    EXPECT_EQ(pages, newest_first);
    // In plain text: the range shown and the estimate; past the end, none.
    RunResult page = hosttest::kvxhost(
        {"search", "--db", db(), "kvxfilter", "--limit", "2", "--offset", "2"});
    EXPECT_NE(page.out.find("hits 3 to 4 of about 5\n"), std::string::npos) << page.out;
    // Ten is past the five matches, so the output is one line that names the offset and still
    // gives the estimate.
    RunResult past = hosttest::kvxhost({"search", "--db", db(), "kvxfilter", "--offset", "10"});
    EXPECT_EQ(past.out, "no hits after the first 10 (about 5 in all)\n");
}

TEST_F(FilterTest, ABadFilterIsBadUsage) {
    struct Case {
        std::vector<std::string> args;
        std::string message;
    };
    // The value "english," fails on the empty piece after its comma. Month 13 and hour 25 have the
    // form of a date but are out of range. The last case gives neither a query nor a filter.
    const Case cases[] = {
        {{"kvxfilter", "--sort", "size"}, "--sort is relevance or date, not 'size'"},
        {{"kvxfilter", "--lang", "french"}, "--lang: 'french' is none of the values"},
        {{"kvxfilter", "--lang", "english,"}, "--lang: '' is none of the values"},
        {{"kvxfilter", "--kind", "folder"}, "--kind: 'folder' is none of the values"},
        {{"kvxfilter", "--since", "last week"}, "'last week' is not a date"},
        {{"kvxfilter", "--until", "2020-13-01"}, "'2020-13-01' is not a date"},
        {{"kvxfilter", "--since", "2020-01-01T25:00"}, "is not a date"},
        {{"kvxfilter", "--offset", "x"}, "--offset needs a number"},
        {{"kvxfilter", "--in", ""}, "--in needs a GROUP"},
        {{}, "give a QUERY, or a filter"},
    };
    for (const auto &c : cases) {
        // Built here and not through search(), which would add --json and --limit; the empty case
        // is then the command with nothing but its index.
        std::vector<std::string> args = {"search", "--db", db()};
        args.insert(args.end(), c.args.begin(), c.args.end());
        RunResult r = hosttest::kvxhost(args);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("usage: kvxhost search"), std::string::npos) << r.err;
    }
}

}  // namespace
