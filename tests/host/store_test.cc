// The index store through its interface, on real indexes in temporary
// folders: what a Writer puts, replaces and removes and what a Reader then
// finds, the crawl state, commits, identifiers longer than the engine's terms,
// filters, sorting, paging, snippets, several indexes searched as one, and
// what is refused at a path that holds no index.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xapian.h>

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/store/store.h"
#include "tests/support/fixtures.h"
#include "tests/support/host_run.h"

namespace {

using kvxhost::store::Document;
using kvxhost::store::Error;
using kvxhost::store::Field;
using kvxhost::store::Kind;
using kvxhost::store::Language;
using kvxhost::store::Problem;
using kvxhost::store::Query;
using kvxhost::store::Reader;
using kvxhost::store::Result;
using kvxhost::store::Sort;
using kvxhost::store::Writer;

// The identifier is group and name joined with nothing between, so a group has to end in its own
// separator: "C:\docs\" and "a.txt" give "C:\docs\a.txt". The one date goes into both modified and
// date. Kind, language and rc keep their defaults unless a test sets them afterwards.
Document doc(const std::string &group, const std::string &name, const std::string &text,
             const std::string &date = "2024-05-01T10:00:00") {
    Document d;
    d.group = group;
    d.id = group + name;
    d.modified = date;
    d.date = date;
    d.crawled_at = "2024-06-01T00:00:00";
    d.field(Field::title) = name;
    d.field(Field::text) = text;
    return d;
}

class StoreTest : public ::testing::Test {
protected:
    // Nothing exists here until a test's first Writer makes it, which is why created() is true
    // once and false on later openings.
    std::string path() const { return dir_ / "index"; }

    // Tests close one Writer of the whole index, by ending its block, before they open the next; a
    // Writer that goes without commit() loses what it put.
    Writer writer() { return Writer::open(path(), Writer::Options{}); }

    // Opens a new Reader for each call, so the result shows the last commit and not an older view.
    // The hits' order is kept, which the sorting and paging cases depend on. With no paths given
    // it searches the test's own index.
    std::vector<std::string> ids(const Query &q, const std::vector<std::string> &paths = {}) {
        std::vector<std::string> out;
        for (const auto &h : Reader::open(paths.empty() ? std::vector{path()} : paths).search(q).hits)
            out.push_back(h.id);
        return out;
    }
    // The limit is set high so that a page size cannot cut the result short. A set loses the order
    // and would also hide a document found twice; tests that care about duplicates count the hits
    // or the documents as well.
    std::set<std::string> id_set(const std::string &text) {
        Query q;
        q.text = text;
        q.limit = 1000;
        auto v = ids(q);
        return {v.begin(), v.end()};
    }

    // GoogleTest builds a new fixture object for each test, so no test sees another's index.
    kvxtest::TempDir dir_;
};

// Runs f and hands back the problem it was refused with. An exception of another type passes
// through and fails the test in the framework. The value returned after no exception equals a real
// problem, so for callers that expect Problem::failed it is ADD_FAILURE alone that makes the test
// fail.
Problem problem_of(const std::function<void()> &f) {
    try {
        f();
    } catch (const Error &e) {
        return e.problem();
    }
    ADD_FAILURE() << "no store::Error";
    return Problem::failed;
}

TEST_F(StoreTest, PutReplacesByIdentifierAndRemovesAndKeepsTheCrawlState) {
    {
        Writer w = writer();
        EXPECT_TRUE(w.created());
        w.put(doc("C:\\docs\\", "a.txt", "albatross and badger"));
        w.put(doc("C:\\docs\\", "b.txt", "badger only"));
        // A document that could not be read is put all the same, with rc set and no text. It
        // counts in its group and comes back with indexed false.
        Document failed = doc("C:\\docs\\", "c.txt", "");
        failed.rc = 104;
        failed.failed_in = "access";
        failed.diag = "fopen failed";
        w.put(failed);
        w.put(doc("C:\\mail\\in.rmail\\", "m1", "badger mail"));
        w.set_group_start("C:\\docs\\", "2024-06-01T09:59:00");
        // A Writer reads what it has put before the commit.
        EXPECT_EQ(w.group_documents("C:\\docs\\").size(), 3u);
        w.commit();
    }
    EXPECT_EQ(id_set("badger"), (std::set<std::string>{"C:\\docs\\a.txt", "C:\\docs\\b.txt",
                                                      "C:\\mail\\in.rmail\\m1"}));
    {
        Writer w = writer();
        // A second opening finds the index there, and everything checked below was read back from
        // disk.
        EXPECT_FALSE(w.created());
        EXPECT_EQ(w.group_start("C:\\docs\\"), std::optional<std::string>("2024-06-01T09:59:00"));
        EXPECT_EQ(w.group_start("C:\\other\\"), std::nullopt);
        auto known = w.group_documents("C:\\docs\\");
        // ASSERT, because operator[] below would quietly add an empty entry for a missing
        // identifier.
        ASSERT_EQ(known.size(), 3u);
        EXPECT_TRUE(known["C:\\docs\\a.txt"].indexed);
        EXPECT_EQ(known["C:\\docs\\a.txt"].modified, "2024-05-01T10:00:00");
        EXPECT_FALSE(known["C:\\docs\\c.txt"].indexed);
        EXPECT_EQ(w.groups(), (std::vector<std::string>{"C:\\docs\\", "C:\\mail\\in.rmail\\"}));

        // The same identifier again replaces: its old words are gone.
        w.put(doc("C:\\docs\\", "a.txt", "albatross and cormorant", "2024-05-02T10:00:00"));
        // A document that fails now is found by no word it once held.
        Document b = doc("C:\\docs\\", "b.txt", "");
        b.rc = 8;
        w.put(b);
        // The result of remove tells whether there was such a document; an unknown identifier is
        // no error.
        EXPECT_TRUE(w.remove("C:\\mail\\in.rmail\\m1"));
        EXPECT_FALSE(w.remove("C:\\mail\\in.rmail\\never"));
        w.commit();
    }
    // Each of the three earlier matches is gone for its own reason: a.txt was replaced by other
    // words, b.txt failed, and m1 was removed.
    EXPECT_EQ(id_set("badger"), std::set<std::string>{});
    EXPECT_EQ(id_set("cormorant"), std::set<std::string>{"C:\\docs\\a.txt"});
    {
        Writer w = writer();
        EXPECT_EQ(w.group_documents("C:\\docs\\")["C:\\docs\\a.txt"].modified,
                  "2024-05-02T10:00:00");
        // Counts a.txt, b.txt and c.txt: failed documents are removed with their group, and so is
        // the group's start time, as the next line shows.
        EXPECT_EQ(w.remove_group("C:\\docs\\"), 3u);
        EXPECT_EQ(w.group_start("C:\\docs\\"), std::nullopt);
        w.commit();
        // The mail group is gone too, although remove_group was not called for it: its single
        // document was removed earlier and it never had a start time.
        EXPECT_TRUE(w.groups().empty());
    }
    EXPECT_EQ(id_set("albatross"), std::set<std::string>{});
}

// Covers both things a Writer holds back until commit(), documents and group start times. If the
// start time were stored at once, a later run would take the group as crawled at a time whose
// documents were lost.
TEST_F(StoreTest, WhatIsNotCommittedIsDiscarded) {
    {
        Writer w = writer();
        w.put(doc("C:\\", "kept.txt", "heron"));
        w.commit();
        w.put(doc("C:\\", "lost.txt", "heron"));
        w.set_group_start("C:\\", "2024-06-01T00:00:00");
    }  // destroyed without a commit
    EXPECT_EQ(id_set("heron"), std::set<std::string>{"C:\\kept.txt"});
    Writer w = writer();
    EXPECT_EQ(w.group_start("C:\\"), std::nullopt);
}

TEST_F(StoreTest, IdentifiersAndGroupsLongerThanATermStayApart) {
    // Two groups and identifiers that agree in their first 250 bytes.
    std::string common = "C:\\" + std::string(250, 'x');
    std::string g1 = common + "\\one\\", g2 = common + "\\two\\";
    {
        Writer w = writer();
        w.put(doc(g1, "a.txt", "shared ibis one"));
        w.put(doc(g1, "b.txt", "shared ibis two"));
        w.put(doc(g2, "a.txt", "shared ibis three"));
        w.set_group_start(g1, "2024-06-01T00:00:00");
        w.commit();
        // Must replace g1's a.txt and nothing else. A mix-up over the shared beginning would
        // overwrite b.txt or g2's a.txt, and the counts and sets below would come out short.
        w.put(doc(g1, "a.txt", "shared ibis replaced"));
        w.commit();
        EXPECT_EQ(w.groups(), (std::vector<std::string>{g1, g2}));
        auto known = w.group_documents(g1);
        EXPECT_EQ(known.size(), 2u);
        EXPECT_TRUE(known.count(g1 + "a.txt"));
        EXPECT_EQ(w.group_start(g1), std::optional<std::string>("2024-06-01T00:00:00"));
        EXPECT_EQ(w.group_start(g2), std::nullopt);
    }
    EXPECT_EQ(id_set("ibis"), (std::set<std::string>{g1 + "a.txt", g1 + "b.txt", g2 + "a.txt"}));
    EXPECT_EQ(id_set("replaced"), std::set<std::string>{g1 + "a.txt"});
    Query in;
    in.text = "ibis";
    // The filter has to keep the long groups apart as well: g1 holds a document of the same name
    // and with the same word.
    in.within = {g2};
    EXPECT_EQ(ids(in), std::vector<std::string>{g2 + "a.txt"});
}

TEST_F(StoreTest, FiltersSortingAndPaging) {
    {
        Writer w = writer();
        // The four dates all differ, so sorting by date gives one possible order and the cases can
        // compare lists. The mail and d.txt get no language, which makes them the two hits for
        // Language::unknown.
        Document a = doc("C:\\docs\\", "a.txt", "otter report", "2024-01-10T08:00:00");
        a.language = Language::english;
        Document b = doc("C:\\docs\\sub\\", "b.txt", "otter bericht", "2024-02-10T08:00:00");
        b.language = Language::german;
        Document m = doc("C:\\mail\\in.rmail\\", "m1", "otter mail", "2024-03-10T08:00:00");
        m.kind = Kind::mail;
        Document d = doc("D:\\", "d.txt", "otter otter otter otter", "2023-12-31T23:59:59");
        for (const auto &x : {a, b, m, d}) w.put(x);
        w.commit();
    }
    struct Case {
        const char *what;
        Query q;
        std::vector<std::string> expected;  // in order where the sort is by date
    };
    // Builds a case's query from a common base, all "otter" documents by date, and lets the case
    // change just what it tests.
    auto q = [](auto set) {
        Query x;
        x.text = "otter";
        x.sort = Sort::date;
        set(x);
        return x;
    };
    // The full order is m1 (March), b.txt (February), a.txt (January), d.txt (the year before),
    // and each case is a part of it. A group filter works with or without the closing backslash
    // and takes in the groups below. A bare day as until reaches to its end, so 2023-12-31 still
    // includes d.txt at 23:59:59.
    std::vector<Case> cases = {
        {"every one, newest first", q([](Query &) {}),
         {"C:\\mail\\in.rmail\\m1", "C:\\docs\\sub\\b.txt", "C:\\docs\\a.txt", "D:\\d.txt"}},
        {"a group and below", q([](Query &x) { x.within = {"C:\\docs"}; }),
         {"C:\\docs\\sub\\b.txt", "C:\\docs\\a.txt"}},
        {"a drive", q([](Query &x) { x.within = {"D:\\"}; }), {"D:\\d.txt"}},
        {"two groups", q([](Query &x) { x.within = {"D:\\", "C:\\mail\\in.rmail\\"}; }),
         {"C:\\mail\\in.rmail\\m1", "D:\\d.txt"}},
        {"mail", q([](Query &x) { x.kinds = {Kind::mail}; }), {"C:\\mail\\in.rmail\\m1"}},
        {"german", q([](Query &x) { x.languages = {Language::german}; }),
         {"C:\\docs\\sub\\b.txt"}},
        {"unknown language", q([](Query &x) { x.languages = {Language::unknown}; }),
         {"C:\\mail\\in.rmail\\m1", "D:\\d.txt"}},
        {"since a day", q([](Query &x) { x.since = "2024-02-10"; }),
         {"C:\\mail\\in.rmail\\m1", "C:\\docs\\sub\\b.txt"}},
        {"until a day, all of it", q([](Query &x) { x.until = "2023-12-31"; }), {"D:\\d.txt"}},
        {"a span of date-times",
         q([](Query &x) {
             // Both bounds are tight: since is a.txt's own time, which shows that the bound is
             // inclusive, and until is one second before b.txt's.
             x.since = "2024-01-10T08:00:00";
             x.until = "2024-02-10T07:59:59";
         }),
         {"C:\\docs\\a.txt"}},
        {"paging", q([](Query &x) {
             // Skips m1 and takes the next two of the four, which leaves out d.txt as well.
             x.offset = 1;
             x.limit = 2;
         }),
         {"C:\\docs\\sub\\b.txt", "C:\\docs\\a.txt"}},
        {"filters alone, no words", q([](Query &x) {
             // With no words the filters alone choose: the kind drops the mail and the group drops
             // d.txt on the other drive.
             x.text = "";
             x.kinds = {Kind::file};
             x.within = {"C:\\"};
         }),
         {"C:\\docs\\sub\\b.txt", "C:\\docs\\a.txt"}},
    };
    for (const auto &c : cases) EXPECT_EQ(ids(c.q), c.expected) << c.what;

    // Relevance: the document that holds the word most often first.
    Query r;
    // The sort is left at its default here, unlike in the cases above; d.txt is the oldest, so a
    // sort by date could not put it first.
    r.text = "otter";
    EXPECT_EQ(ids(r).front(), "D:\\d.txt");
    Result res = Reader::open({path()}).search(r);
    EXPECT_EQ(res.estimated, 4u);
    EXPECT_GT(res.hits[0].score, res.hits[1].score);
}

// The three documents are laid out so that "budget" is in the text of one and in the title of
// another, and only as the start of a longer word in the third. Each case then tells fields,
// phrases, prefixes and operators apart by which identifiers come back.
TEST_F(StoreTest, QuerySyntaxAndFieldsAndItsErrors) {
    {
        Writer w = writer();
        Document a = doc("C:\\", "minutes.txt", "the quarterly budget meeting");
        Document b = doc("C:\\", "budget.txt", "notes of a meeting about the year");
        Document c = doc("C:\\", "c.txt", "budgetary questions");
        for (const auto &x : {a, b, c}) w.put(x);
        w.commit();
    }
    struct Case {
        const char *text;
        std::set<std::string> expected;
    };
    // In the first case budget.txt matches across fields, with "budget" from its title and
    // "meeting" from its text. The phrase needs both words next to each other, so only minutes.txt
    // is left. "budgetary" is reached by the wildcard but not by the plain word.
    std::vector<Case> cases = {
        {"budget meeting", {"C:\\minutes.txt", "C:\\budget.txt"}},  // all words, any field
        {"\"budget meeting\"", {"C:\\minutes.txt"}},
        {"budget*", {"C:\\minutes.txt", "C:\\budget.txt", "C:\\c.txt"}},
        {"title:budget", {"C:\\budget.txt"}},
        {"text:budget", {"C:\\minutes.txt"}},
        {"budget NOT quarterly", {"C:\\budget.txt"}},
        {"budget -quarterly", {"C:\\budget.txt"}},
        {"quarterly OR budgetary", {"C:\\minutes.txt", "C:\\c.txt"}},
    };
    for (const auto &c : cases) EXPECT_EQ(id_set(c.text), c.expected) << c.text;

    Reader r = Reader::open({path()});
    // What the parser refuses is searched for as plain words.
    Query refused;
    refused.text = "budget AND (";
    Result plain = r.search(refused);
    // The flag tells the caller that the query was not read as written. The words are still all
    // required; if one were enough, "budget" would find two documents here.
    EXPECT_TRUE(plain.plain_words);
    EXPECT_TRUE(plain.hits.empty());  // no document holds "and"
    Query bad_date;
    bad_date.text = "budget";
    // A date that cannot be read is an error, not a filter left out, since without it the search
    // would return more than was asked for.
    bad_date.since = "last week";
    EXPECT_EQ(problem_of([&] { r.search(bad_date); }), Problem::bad_query);
}

TEST_F(StoreTest, SnippetsMarkTheMatchesInPlainText) {
    std::string filler;
    // Numbered words on both sides put the match nearly 1,900 bytes into a text of about twice
    // that, so a snippet taken from the beginning would miss it.
    for (int i = 0; i < 200; ++i) filler += "filler" + std::to_string(i) + " ";
    {
        Writer w = writer();
        w.put(doc("C:\\", "a.txt", filler + "a puffin & <two> \"gulls\" " + filler));
        w.put(doc("C:\\", "puffin notes.txt", "nothing of interest here"));
        w.commit();
    }
    Query q;
    q.text = "puffin";
    auto hits = Reader::open({path()}).search(q).hits;
    ASSERT_EQ(hits.size(), 2u);
    for (const auto &h : hits) {
        std::string marked;
        // Brackets stand for the match flag, so that one string shows both the text and where the
        // marks begin and end.
        for (const auto &p : h.snippet) marked += p.match ? "[" + p.text + "]" : p.text;
        SCOPED_TRACE(marked);
        if (h.id == "C:\\a.txt") {
            // The match far into the text, with the text's own characters.
            EXPECT_NE(marked.find("[puffin] & <two> \"gulls\""), std::string::npos);
            // rfind with position 0 can match only at the start, so this asks whether the snippet
            // begins with the dots.
            EXPECT_EQ(marked.rfind("...", 0), 0u) << "not the beginning of the text";
            EXPECT_LT(marked.size(), 200u);
        } else {
            // A match in the title alone: the snippet comes from the title.
            EXPECT_NE(marked.find("[puffin]"), std::string::npos);
        }
    }
}

TEST_F(StoreTest, FacetsCountEveryMatchByGroupKindLanguageAndYear) {
    {
        Writer w = writer();
        for (int i = 0; i < 3; ++i)
            w.put(doc("C:\\docs\\", "d" + std::to_string(i), "kestrel", "2023-02-01T00:00:00"));
        Document m = doc("C:\\mail\\in.rmail\\", "m1", "kestrel", "2024-07-01T00:00:00");
        m.kind = Kind::mail;
        m.language = Language::german;
        w.put(m);
        w.put(doc("C:\\docs\\old\\", "o1", "kestrel", ""));  // no date: in no year
        w.put(doc("C:\\docs\\", "x", "no such bird"));        // no match: counted nowhere
        w.commit();
    }
    Query q;
    q.text = "kestrel";
    // One hit is returned, yet the counts below add up to five.
    q.limit = 1;  // the facets count all matches, not just those shown
    kvxhost::store::Facets f;
    Result r = Reader::open({path()}).search(q, &f);
    EXPECT_EQ(r.estimated, 5u);
    EXPECT_TRUE(f.exact);
    using Counts = std::vector<std::pair<std::string, uint64_t>>;
    // Groups count only documents directly in them: the one in the "old" folder is not added to
    // the folder above it.
    EXPECT_EQ(f.groups, (Counts{{"C:\\docs\\", 3}, {"C:\\docs\\old\\", 1},
                                {"C:\\mail\\in.rmail\\", 1}}));
    // The newest year comes first, even though 2023 has the higher count. The years add up to 4
    // and not 5 because of the document without a date.
    EXPECT_EQ(f.years, (Counts{{"2024", 1}, {"2023", 3}}));
    EXPECT_EQ(f.kinds, (std::vector<std::pair<Kind, uint64_t>>{{Kind::file, 4}, {Kind::mail, 1}}));
    EXPECT_EQ(f.languages, (std::vector<std::pair<Language, uint64_t>>{{Language::german, 1},
                                                                       {Language::unknown, 4}}));
    // A filter narrows the facets with the hits.
    q.kinds = {Kind::mail};
    // The same Facets object is passed again. Comparing the whole list shows that a search
    // replaces what it held and does not add to it.
    Reader::open({path()}).search(q, &f);
    EXPECT_EQ(f.groups, (Counts{{"C:\\mail\\in.rmail\\", 1}}));
}

TEST_F(StoreTest, FacetsPastTheirSampleAreScaledToTheEstimate) {
    // Twice the sample, so that the counts have to be estimated.
    const size_t n = kvxhost::store::kFacetSample * 2;
    {
        Writer w = writer();
        // Texts of many lengths, so that the hits' weights differ and the
        // engine stops looking once it has the best ones.
        for (size_t i = 0; i < n; ++i) {
            std::string text = "plover";
            for (size_t k = 0; k < i % 40; ++k) text += " filler";
            // Every fourth document goes to the second group, which gives the ratio of three to
            // one.
            w.put(doc(i % 4 ? "C:\\a\\" : "C:\\b\\", std::to_string(i), text));
        }
        w.commit();
    }
    Query q;
    q.text = "plover";
    kvxhost::store::Facets f;
    Result r = Reader::open({path()}).search(q, &f);
    EXPECT_EQ(r.estimated, n);
    EXPECT_FALSE(f.exact);
    // Stops here if a group is missing, because the lines below index both entries and divide by
    // the second.
    ASSERT_EQ(f.groups.size(), 2u);
    // Scaled: the estimate in all, three to one between the groups.
    EXPECT_NEAR(static_cast<double>(f.groups[0].second + f.groups[1].second),
                static_cast<double>(n), 2.0);
    EXPECT_NEAR(static_cast<double>(f.groups[0].second) / static_cast<double>(f.groups[1].second),
                3.0, 0.3);
    // Sorted by date the engine looks at every match.
    q.sort = Sort::date;
    Reader::open({path()}).search(q, &f);
    EXPECT_TRUE(f.exact);
    // These are exact counts, so n has to be a multiple of 4. For n = 400 they would be 300 and
    // 100.
    EXPECT_EQ(f.groups, (std::vector<std::pair<std::string, uint64_t>>{{"C:\\a\\", n / 4 * 3},
                                                                       {"C:\\b\\", n / 4}}));
}

TEST_F(StoreTest, FindsAStoredDocumentByItsIdentifierOnly) {
    // With "C:\docs\" in front and one digit behind, the identifiers are 409 bytes long and differ
    // in the last byte alone.
    std::string long_name(400, 'n');
    {
        Writer w = writer();
        Document d = doc("C:\\mail\\in.rmail\\", "key@x", "avocet", "2024-03-04T05:06:07");
        d.kind = Kind::mail;
        // The markup in the title must come back as it was put: find returns the stored text, not
        // an escaped one.
        d.field(Field::title) = "Avocets <b>today</b>";
        w.put(d);
        w.put(doc("C:\\docs\\", long_name + "1", "avocet"));
        w.put(doc("C:\\docs\\", long_name + "2", "avocet"));
        w.commit();
    }
    Reader r = Reader::open({path()});
    auto h = r.find("C:\\mail\\in.rmail\\key@x");
    ASSERT_TRUE(h);
    EXPECT_EQ(h->group, "C:\\mail\\in.rmail\\");
    EXPECT_EQ(h->title, "Avocets <b>today</b>");
    EXPECT_EQ(h->kind, Kind::mail);
    EXPECT_EQ(h->date, "2024-03-04T05:06:07");
    // Identifiers that share the first bytes of a long term are told apart.
    for (const char *suffix : {"1", "2"}) {
        auto l = r.find("C:\\docs\\" + long_name + suffix);
        ASSERT_TRUE(l);
        EXPECT_EQ(l->id, "C:\\docs\\" + long_name + suffix);
    }
    // Near misses that must find nothing: the beginning of a stored identifier, an empty one, a
    // third long one that shares all but its last byte with two stored ones, and a path with dots,
    // which is compared as it stands.
    for (const std::string &absent : {std::string("C:\\mail\\in.rmail\\key"), std::string(""),
                                      "C:\\docs\\" + long_name + "3",
                                      std::string("C:\\docs\\..\\..\\etc\\passwd")})
        EXPECT_FALSE(r.find(absent)) << absent;
}

TEST_F(StoreTest, MarksTheQuerysMatchesInAWholeText) {
    {
        Writer w = writer();
        w.put(doc("C:\\", "a.txt", "godwit"));
        w.commit();
    }
    Reader r = Reader::open({path()});
    // The text is handed in by the caller and is not the stored one, which is just "godwit". Its
    // \x01 comes back as a space, hence the two spaces before "here" in the expected strings.
    std::string text = " \n A Godwit\n\tand <godwits> & godwit.\nNone\x01 here\n";
    auto join = [](const std::vector<kvxhost::store::SnippetPart> &parts) {
        std::string s;
        for (const auto &p : parts) s += p.match ? "[" + p.text + "]" : p.text;
        return s;
    };
    // Every match, stemmed ones of the language included, the text's own
    // characters and line breaks kept; the store's marker bytes in the text
    // are no marks.
    EXPECT_EQ(join(r.mark_matches("godwit", text, Language::english)),
              " \n A [Godwit]\n\tand <[godwits]> & [godwit].\nNone  here\n");
    // Operators and field names are understood and not marked as words. The title prefix does not
    // stop the word from being marked in this text.
    EXPECT_EQ(join(r.mark_matches("title:godwit OR nothing", text, Language::english)),
              " \n A [Godwit]\n\tand <[godwits]> & [godwit].\nNone  here\n");
    // An empty query gives the whole text without marks, with the control byte still replaced.
    EXPECT_EQ(join(r.mark_matches("", text, Language::english)), " \n A Godwit\n\tand <godwits> & godwit.\nNone  here\n");
}

TEST_F(StoreTest, SeveralIndexesAreSearchedAsOne) {
    // Indexes of different numbers of shards: each hit is told by the index
    // that holds it, and read from there.
    std::string p1 = dir_ / "one", p2 = dir_ / "two", p3 = dir_ / "three";
    // Uneven shard counts make a mix-up visible. In one list of all six shards, 0 to 2 belong to
    // the first index, 3 to the second, and 4 and 5 to the third, so a shard's number cannot pass
    // for the index's.
    const std::vector<std::pair<std::string, unsigned>> indexes = {{p1, 3}, {p2, 1}, {p3, 2}};
    std::set<std::pair<std::string, size_t>> expected;
    for (size_t i = 0; i < indexes.size(); ++i) {
        Writer::Options o;
        o.shards = indexes[i].second;
        Writer w = Writer::open(indexes[i].first, o);
        for (int k = 0; k < 7; ++k) {
            std::string name = "f" + std::to_string(i) + "-" + std::to_string(k) + ".txt";
            // The name is in the title, the text and the identifier, so fields read from the wrong
            // document would not fit the hit's identifier.
            w.put(doc("C:\\", name, "grebe " + name));
            expected.insert({"C:\\" + name, i});
        }
        w.commit();
    }
    Query q;
    q.text = "grebe";
    q.limit = 100;
    auto hits = Reader::open({p1, p2, p3}).search(q).hits;
    std::set<std::pair<std::string, size_t>> got;
    for (const auto &h : hits) {
        got.insert({h.id, h.database});
        // The stored fields are read from the hit's own document.
        EXPECT_EQ("C:\\" + h.title, h.id);
    }
    EXPECT_EQ(got, expected);
    // The set above would hide a hit returned twice; the plain count of 21 would not.
    EXPECT_EQ(hits.size(), expected.size());
}

TEST_F(StoreTest, ShardsHoldEachDocumentOnceAndVouchForTheirOwnDocuments) {
    const std::string group = "C:\\docs\\";
    std::vector<std::string> all;
    {
        Writer::Options o;
        o.shards = 3;
        Writer w = Writer::open(path(), o);
        EXPECT_EQ(w.shard_count(), 3u);
        for (int i = 0; i < 30; ++i) {
            Document d = doc(group, "f" + std::to_string(i) + ".txt", "sandpiper");
            all.push_back(d.id);
            w.put(d);
        }
        w.set_group_start(group, "2024-06-01T09:00:00");
        w.commit();
        // Replaced in the shard that holds it, never added to another.
        w.put(doc(group, "f0.txt", "sandpiper again"));
        w.commit();
    }
    EXPECT_EQ(id_set("sandpiper"), std::set<std::string>(all.begin(), all.end()));
    std::vector<unsigned> per_shard(3);
    // shard_of works from the identifier and the number of shards alone, so the test can work out
    // where each document lies without asking the index.
    for (const auto &id : all) ++per_shard[kvxhost::store::shard_of(id, 3)];
    for (unsigned n : per_shard) EXPECT_GT(n, 0u) << "every shard holds some";
    // The engine opens the folder as one through the stub.
    EXPECT_EQ(Xapian::Database(path()).get_doccount(), 30u);

    {
        // A crawl that holds the index and reads its state, while two
        // workers write the shards: 1 alone, and 0 and 2.
        Writer::Options o;
        o.write = false;
        Writer reader = Writer::open(path(), o);
        Writer one = Writer::open_shards(path(), {1}, true);
        Writer rest = Writer::open_shards(path(), {0, 2}, true);
        std::string in_one, in_rest;
        // Keeps the last identifier of each side. Both are filled because each shard was shown
        // above to hold some.
        for (const auto &id : all) (kvxhost::store::shard_of(id, 3) == 1 ? in_one : in_rest) = id;
        // A Writer of some shards refuses a document that belongs to another. Taking it would
        // leave the same identifier in two shards. The substr cuts the group off again because
        // doc() puts it in front.
        EXPECT_EQ(problem_of([&] { one.put(doc(group, in_rest.substr(group.size()), "x")); }),
                  Problem::failed);
        EXPECT_EQ(problem_of([&] { reader.put(doc(group, "f1.txt", "x")); }), Problem::failed);

        // Goes into shard 1 alone, as this Writer holds no other.
        one.set_group_start(group, "2024-06-02T09:00:00");
        EXPECT_TRUE(one.remove(in_one));
        one.commit();
        // Each document is judged by the time its own shard recorded.
        auto known = reader.group_documents(group);
        EXPECT_EQ(known.size(), 29u);
        for (const auto &[id, k] : known)
            EXPECT_EQ(k.since, kvxhost::store::shard_of(id, 3) == 1 ? "2024-06-02T09:00:00"
                                                                    : "2024-06-01T09:00:00")
                << id;
        // For the group as a whole the earlier of the two times counts, the one that shards 0 and
        // 2 still hold.
        EXPECT_EQ(reader.group_start(group), std::optional<std::string>("2024-06-01T09:00:00"));
        EXPECT_EQ(reader.documents_within("C:\\"), 29u);

        // A group's removal in some shards leaves the others' documents.
        EXPECT_EQ(rest.remove_group(group), static_cast<uint64_t>(per_shard[0] + per_shard[2]));
        rest.commit();
        // Shard 1 keeps its documents but for the one removed through its own Writer. They are
        // also why the group is still listed.
        EXPECT_EQ(reader.documents_within(group), per_shard[1] - 1u);
        EXPECT_EQ(reader.groups(), std::vector<std::string>{group});
    }

    // Two indexes of different shard counts searched as one: each hit
    // names the index that holds it.
    std::string single = dir_ / "single";
    {
        Writer w = Writer::open(single, Writer::Options{});
        w.put(doc("D:\\", "d.txt", "sandpiper"));
        w.commit();
    }
    Query q;
    q.text = "sandpiper";
    q.limit = 100;
    std::map<std::string, size_t> where;
    for (const auto &h : Reader::open({path(), single}).search(q).hits) where[h.id] = h.database;
    // Shard 1 has per_shard[1] - 1 documents left and the second index adds one, so the two cancel
    // out.
    EXPECT_EQ(where.size(), per_shard[1]);
    for (const auto &[id, database] : where) EXPECT_EQ(database, id == "D:\\d.txt" ? 1u : 0u) << id;
}

TEST_F(StoreTest, AnIndexOfTheFirstLayoutIsOneShard) {
    // One database in the folder itself, as the first indexes were made.
    {
        // Made with the engine directly, not through a Writer, so the folder holds the database
        // itself and no stub. The block closes it before the Writer opens the same folder.
        Xapian::WritableDatabase db(path(), Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
        db.set_metadata("kvxhost:format", "1");
        db.commit();
    }
    {
        Writer::Options o;
        o.shards = 4;  // for a new index only
        Writer w = Writer::open(path(), o);
        EXPECT_FALSE(w.created());
        EXPECT_EQ(w.shard_count(), 1u);
        w.put(doc("C:\\", "old.txt", "shoveler"));
        w.commit();
    }
    EXPECT_EQ(id_set("shoveler"), std::set<std::string>{"C:\\old.txt"});
    // The single shard is number 0, so a worker opens an index of this layout the same way as one
    // in several shards.
    Writer w = Writer::open_shards(path(), {0}, true);
    w.put(doc("C:\\", "new.txt", "shoveler"));
    w.commit();
    EXPECT_EQ(id_set("shoveler"), (std::set<std::string>{"C:\\old.txt", "C:\\new.txt"}));
}

// Merging must keep more than the documents: the group's list and start time have to survive, and
// the result must still take new documents.
TEST_F(StoreTest, AnIndexInShardsMergedByTheEnginesCompactionIsOneShard) {
    {
        Writer::Options o;
        o.shards = 3;
        Writer w = Writer::open(path(), o);
        for (int k = 0; k < 9; ++k) w.put(doc("C:\\", "f" + std::to_string(k) + ".txt", "smew"));
        w.set_group_start("C:\\", "2024-06-01T00:00:00");
        w.commit();
    }
    std::string merged = dir_ / "merged";
    // Runs the installed tool on the folder, so the test needs it at this path. The Writer's block
    // has ended by now, and its commit is what the tool reads.
    auto r = kvxtest::run_program({"/usr/bin/xapian-compact", path(), merged});
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    Query q;
    q.text = "smew";
    q.limit = 100;
    EXPECT_EQ(Reader::open({merged}).search(q).hits.size(), 9u);
    Writer w = Writer::open(merged, Writer::Options{});
    EXPECT_EQ(w.shard_count(), 1u);
    EXPECT_EQ(w.group_documents("C:\\").size(), 9u);
    EXPECT_EQ(w.group_start("C:\\"), std::optional<std::string>("2024-06-01T00:00:00"));
    w.put(doc("C:\\", "new.txt", "smew"));
    w.commit();
    EXPECT_EQ(Reader::open({merged}).search(q).hits.size(), 10u);
}

TEST_F(StoreTest, PathsThatHoldNoIndexAreRefusedAndLeftAlone) {
    // The length is given because the header ends in a zero byte, at which a plain C string would
    // stop: 15 characters and the zero make 16.
    std::string sqlite = kvxtest::write_file(dir_ / "old.db",
                                             std::string("SQLite format 3\0", 16) + "rest");
    std::string text = kvxtest::write_file(dir_ / "notes.txt", "just notes\n");
    kvxtest::make_dirs(dir_ / "folder");
    kvxtest::write_file(dir_ / "folder/file", "x");
    struct Case {
        std::string path;
        Problem problem;
    };
    // A Writer may make the last folder of a path but not its parents, so "missing/index" is
    // refused to it as well as to a Reader.
    std::vector<Case> cases = {
        {sqlite, Problem::earlier_format},
        {text, Problem::not_index},
        {dir_ / "folder", Problem::not_index},
        {dir_ / "missing/index", Problem::missing},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(problem_of([&] { Writer::open(c.path, Writer::Options{}); }), c.problem);
        EXPECT_EQ(problem_of([&] { Reader::open({c.path}); }), c.problem);
    }
    // Asked of the Reader alone, since a Writer would make a new index at this path.
    EXPECT_EQ(problem_of([&] { Reader::open({dir_ / "nothing"}); }), Problem::missing);
    // Being refused must change nothing: the files keep their bytes, and the folder gets no new
    // entries beside its own.
    EXPECT_EQ(kvxtest::read_file(sqlite), std::string("SQLite format 3\0", 16) + "rest");
    EXPECT_EQ(kvxtest::read_file(text), "just notes\n");
    EXPECT_EQ(kvxtest::list_dir(dir_ / "folder"), std::vector<std::string>{"file"});
}

TEST_F(StoreTest, ANewIndexHasTheModeAskedForAndNoTemporaryFolderIsLeft) {
    for (mode_t mode : {0700, 0750}) {
        // to_string writes the mode in decimal, so the folders are "index448" and "index488".
        std::string p = dir_ / ("index" + std::to_string(mode));
        Writer::Options o;
        o.mode = mode;
        // The Writer is dropped at once, without a commit, and the index folder must be there all
        // the same.
        Writer::open(p, o);
        struct stat st {};
        ASSERT_EQ(stat(p.c_str(), &st), 0);
        // The mask covers all twelve mode bits, so a set-id or sticky bit that was not asked for
        // would fail too.
        EXPECT_EQ(st.st_mode & 07777, mode);
    }
    // Anything that a Writer made beside the index under another name, and did not rename or
    // remove, would show up here.
    for (const auto &name : kvxtest::list_dir(dir_.path()))
        EXPECT_EQ(name.rfind("index", 0), 0u) << name;
}

}  // namespace
