// The query language on real indexes, where the store shows it more plainly
// than kvxhost does: documents of unknown language (the modules report none
// such today), every field prefix, the weight of the fields, the marking of
// stemmed matches by the document's language, the switch that turns stems
// off, and what engine_query makes of hostile text.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "host/store/query.h"
#include "host/store/store.h"
#include "tests/support/fixtures.h"

namespace {

using kvxhost::store::Document;
using kvxhost::store::engine_query;
using kvxhost::store::EngineQuery;
using kvxhost::store::Field;
using kvxhost::store::Highlighter;
using kvxhost::store::Kind;
using kvxhost::store::Language;
using kvxhost::store::Query;
using kvxhost::store::Reader;
using kvxhost::store::SnippetPart;
using kvxhost::store::Writer;

// The defaults let a test name only the fields it cares about. Designated initialisers must follow
// the order of declaration, so moving a member breaks the calls below.
struct Fields {
    std::string title = "";
    std::string from = "";
    std::string to = "";
    std::string cc = "";
    std::string attachment = "";
    std::string text = "";
};

// All documents share one group and one date, so the tests tell them apart by name, language and
// words alone.
Document doc(const std::string &name, Language language, const Fields &f) {
    Document d;
    d.group = "C:\\docs\\";
    d.id = d.group + name;
    d.language = language;
    d.date = d.modified = "2024-05-01T10:00:00";
    // Without a title the name stands in and is indexed as title text. Mind this when a document's
    // name holds a word that the test searches for.
    d.field(Field::title) = f.title.empty() ? name : f.title;
    d.field(Field::from) = f.from;
    d.field(Field::to) = f.to;
    d.field(Field::cc) = f.cc;
    d.field(Field::attachment) = f.attachment;
    d.field(Field::text) = f.text;
    return d;
}

// Joins the parts back into the whole text with the matches in brackets, so one comparison covers
// both the text and the places marked.
std::string marked(const std::vector<SnippetPart> &parts) {
    std::string s;
    for (const auto &p : parts) s += p.match ? "[" + p.text + "]" : p.text;
    return s;
}

class QueryTest : public ::testing::Test {
protected:
    std::string path() const { return dir_ / "index"; }

    // Commits before it returns, since each search opens a Reader of its own on the stored index.
    // `stemming` here concerns what is written; the search has its own switch, and a test may set
    // the two differently.
    void put(const std::vector<Document> &docs, bool stemming = true) {
        Writer::Options o;
        o.stemming = stemming;
        Writer w = Writer::open(path(), o);
        for (const auto &d : docs) w.put(d);
        w.commit();
    }
    // The names of the hits, best first.
    std::vector<std::string> ranked(const std::string &text, bool stemming = true) {
        Query q;
        q.text = text;
        // Above the number of documents in any test here, so no hit is cut off.
        q.limit = 100;
        q.stemming = stemming;
        std::vector<std::string> out;
        // Cuts the id after its last backslash: "C:\docs\en.txt" gives "en.txt".
        for (const auto &h : Reader::open({path()}).search(q).hits)
            out.push_back(h.id.substr(h.id.rfind('\\') + 1));
        return out;
    }
    // For tests in which the order of the hits does not matter.
    std::set<std::string> found(const std::string &text, bool stemming = true) {
        auto v = ranked(text, stemming);
        return {v.begin(), v.end()};
    }

    kvxtest::TempDir dir_;
};

TEST_F(QueryTest, ADocumentIsStemmedInItsLanguageAndOneOfUnknownLanguageInBoth) {
    // Each document holds the same two words, invoices and Rechnungen, so a difference in the
    // results comes from the language alone.
    put({
        doc("en.txt", Language::english, {.text = "the invoices and the Rechnungen"}),
        doc("de.txt", Language::german, {.text = "die Rechnungen und die invoices"}),
        doc("unknown.txt", Language::unknown, {.text = "invoices und Rechnungen"}),
    });
    struct Case {
        const char *query;
        std::set<std::string> expected;
    };
    const Case cases[] = {
        // Written as in every document.
        {"invoices", {"en.txt", "de.txt", "unknown.txt"}},
        {"Rechnungen", {"en.txt", "de.txt", "unknown.txt"}},
        // Inflected: only where the document's language makes it that word.
        {"invoice", {"en.txt", "de.txt", "unknown.txt"}},  // the German stem is "invoic" too
        {"Rechnung", {"de.txt", "unknown.txt"}},          // English keeps "rechnungen"
    };
    for (const auto &c : cases) EXPECT_EQ(found(c.query), c.expected) << c.query;
}

TEST_F(QueryTest, EachFieldPrefixSearchesItsFieldWithStemsAndNoOther) {
    // The same words sit in different fields of the two messages: Ann sends a.eml and receives
    // b.eml, and carol is copied on a.eml but is only a word of the text in b.eml. A prefix that
    // searched beyond its field would find both.
    put({
        doc("a.eml", Language::english,
            {.title = "Quarterly reports", .from = "Ann Name <a.name@example.org>",
             .to = "Bob <bob@example.org>", .cc = "Carol <carol@example.org>",
             .attachment = "invoices-march.pdf", .text = "the meetings of the board"}),
        doc("b.eml", Language::english,
            {.title = "Lunch", .from = "Bob <bob@example.org>", .to = "Ann <a.name@example.org>",
             .text = "a report on invoice numbers, for carol"}),
    });
    struct Case {
        const char *query;
        std::set<std::string> expected;
    };
    // "title:meeting" must find nothing although a.eml has "meetings" in its text, while
    // "text:meeting" finds it through the stem.
    const Case cases[] = {
        {"title:report", {"a.eml"}},    // "reports" in the title
        {"subject:report", {"a.eml"}},  // the same field
        {"text:report", {"b.eml"}},
        {"report", {"a.eml", "b.eml"}},
        {"from:ann", {"a.eml"}},
        {"from:a.name@example.org", {"a.eml"}},
        {"to:a.name@example.org", {"b.eml"}},
        {"a.name@example.org", {"a.eml", "b.eml"}},
        {"to:carol", {"a.eml"}},  // To takes Cc in
        {"cc:carol", {"a.eml"}},
        {"carol", {"a.eml", "b.eml"}},
        {"attachment:invoice", {"a.eml"}},
        {"text:invoices", {"b.eml"}},
        {"text:meeting", {"a.eml"}},
        {"title:meeting", {}},
        {"from:\"ann name\"", {"a.eml"}},
    };
    for (const auto &c : cases) EXPECT_EQ(found(c.query), c.expected) << c.query;
}

TEST_F(QueryTest, TheTitleWeighsMoreThanANameAndANameMoreThanTheText) {
    // The same filler in each text keeps the lengths nearly equal, and "otter" occurs once per
    // document, so the field it stands in decides the rank.
    std::string filler = "alpha beta gamma delta epsilon zeta eta theta";
    put({
        doc("text.txt", Language::english, {.title = "one", .from = "x", .text = "otter " + filler}),
        doc("name.txt", Language::english, {.title = "two", .from = "otter", .text = filler}),
        doc("title.txt", Language::english, {.title = "otter", .from = "x", .text = filler}),
    });
    EXPECT_EQ(ranked("otter"), (std::vector<std::string>{"title.txt", "name.txt", "text.txt"}));
}

TEST_F(QueryTest, TheWordAsWrittenRanksAboveItsInflections) {
    // Within each pair the texts differ only in the form of the word. No titles are given, so the
    // names become titles and carry the same form as the text.
    put({
        doc("invoice.txt", Language::english, {.text = "the invoice of May"}),
        doc("invoices.txt", Language::english, {.text = "the invoices of May"}),
        doc("rechnung.txt", Language::german, {.text = "die Rechnung vom Mai"}),
        doc("rechnungen.txt", Language::german, {.text = "die Rechnungen vom Mai"}),
    });
    // Here the order is compared, not just the set: both forms are found, and the form typed comes
    // first, whatever its case.
    struct Case {
        const char *query;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"invoice", {"invoice.txt", "invoices.txt"}},
        {"invoices", {"invoices.txt", "invoice.txt"}},
        {"Rechnung", {"rechnung.txt", "rechnungen.txt"}},
        {"rechnungen", {"rechnungen.txt", "rechnung.txt"}},
    };
    for (const auto &c : cases) EXPECT_EQ(ranked(c.query), c.expected) << c.query;
}

TEST_F(QueryTest, WithoutStemsOnlyTheWordAsWrittenIsFoundAndTheNextCrawlReadsItAgain) {
    // The index is written without stems, and the first two searches go without them as well.
    put({doc("invoices.txt", Language::english, {.text = "the invoices of May"})}, false);
    EXPECT_EQ(found("invoices", false), std::set<std::string>{"invoices.txt"});
    EXPECT_TRUE(found("invoice", false).empty());
    EXPECT_TRUE(found("invoice").empty());  // the index holds no stems of it
    // The default options stem, as the last search of this test shows. The document stored without
    // stems then counts as not indexed, although its text is there.
    Writer w = Writer::open(path(), Writer::Options{});
    EXPECT_FALSE(w.group_documents("C:\\docs\\")["C:\\docs\\invoices.txt"].indexed);
    // Putting the same id again with stems replaces the stored document, and after the commit it
    // counts as indexed.
    w.put(doc("invoices.txt", Language::english, {.text = "the invoices of May"}));
    w.commit();
    EXPECT_TRUE(w.group_documents("C:\\docs\\")["C:\\docs\\invoices.txt"].indexed);
    EXPECT_EQ(found("invoice"), std::set<std::string>{"invoices.txt"});
}

TEST_F(QueryTest, SnippetsMarkStemmedMatchesInTheTextsLanguage) {
    struct Case {
        const char *query;
        Language language;
        const char *text;
        const char *expected;  // the whole text, matches in [brackets]
    };
    // Marking needs no index, only the query and a text with its language. The last row shows that
    // a field prefix does not limit it: "title:budget" marks "budgets" in a text as well.
    const Case cases[] = {
        {"run invoice", Language::english, "Running late with the invoices.",
         "[Running] late with the [invoices]."},
        {"Haus Rechnung", Language::german, "Die Häuser und die Rechnungen.",
         "Die [Häuser] und die [Rechnungen]."},
        // Rechnungen is no inflection of Rechnung in English.
        {"Rechnung", Language::english, "Die Rechnungen.", "Die Rechnungen."},
        {"Rechnung invoice", Language::unknown, "Rechnungen and invoices.",
         "[Rechnungen] and [invoices]."},
        // A negated word is no match, nor is a word only inside a phrase
        // inflected.
        {"invoice -late", Language::english, "invoices late", "[invoices] late"},
        {"\"the invoice\"", Language::english, "the invoices, the invoice",
         "the invoices, [the invoice]"},
        {"invoic*", Language::english, "Invoices and invoicing.", "[Invoices] and [invoicing]."},
        {"title:budget", Language::english, "the budgets", "the [budgets]"},
    };
    for (const auto &c : cases) {
        Query q;
        q.text = c.query;
        Highlighter marks(engine_query(q));
        EXPECT_EQ(marked(marks.mark(c.text, c.language, 0, false)), c.expected) << c.query;
    }
    // Without stemming only the words as written.
    Query plain;
    // "Running" stays unmarked because only its stem is "run"; "invoice" stands in the text as
    // typed.
    plain.text = "run invoice";
    plain.stemming = false;
    Highlighter marks(engine_query(plain));
    EXPECT_EQ(marked(marks.mark("Running late with the invoice.", Language::english, 0, false)),
              "Running late with the [invoice].");
}

TEST_F(QueryTest, AnyTextGivesAQueryAndOnlyOneTooLongIsRefused) {
    // A single word of 1048576 characters, which is refused, while the word of 300 characters
    // below passes.
    std::string megabyte(1 << 20, 'a');
    std::string many_words;
    // w0 to w100, so 101 words; the pattern loop below makes 17, p0* to p16*. The rows show that
    // these counts are refused, not where the limits lie.
    for (int i = 0; i < 101; ++i) many_words += "w" + std::to_string(i) + " ";
    std::string many_patterns;
    for (int i = 0; i < 17; ++i) many_patterns += "p" + std::to_string(i) + "* ";
    struct Case {
        std::string text;
        bool refused;
        bool plain_words;
    };
    // plain_words is expected only for the two rows made of operators with nothing to join. The
    // row with a zero byte passes its length of 3, since the string would otherwise end at the
    // "a".
    const Case cases[] = {
        {"", false, false},
        {"invoice", false, false},
        {"AND (", false, true},
        {"AND OR NOT", false, true},
        {"NOT invoice", false, false},
        {"-invoice", false, false},
        {"(((", false, false},
        {"\"", false, false},
        {"*", false, false},
        {"nosuch:field", false, false},
        {"\x01\x02\x7f\x1b[31m", false, false},
        {"\xff\xfe\xc3(", false, false},
        {std::string(300, 'x'), false, false},
        {std::string("a\0b", 3), false, false},
        {many_words, true, false},
        {many_patterns, true, false},
        {megabyte, true, false},
    };
    for (const auto &c : cases) {
        // Cut to 40 characters, or a failure would print the whole megabyte.
        SCOPED_TRACE(c.text.substr(0, 40));
        Query q;
        q.text = c.text;
        EngineQuery e = engine_query(q);
        // A query is refused exactly when `error` holds text.
        EXPECT_EQ(!e.error.empty(), c.refused) << e.error;
        EXPECT_EQ(e.plain_words, c.plain_words);
        // The message is meant for users, so the name of the search library must not show in it.
        EXPECT_EQ(e.error.find("Xapian"), std::string::npos);
    }
    // The query text stays empty, which the first row above accepts, so the error can only come
    // from the date.
    Query bad_date;
    bad_date.since = "last\x1b week";
    EngineQuery e = engine_query(bad_date);
    // The escape character comes back as "?", which keeps control characters from the input out of
    // the message.
    EXPECT_EQ(e.error, "'last? week' is not a date (YYYY-MM-DD, YYYY-MM-DDTHH:MM or "
                       "YYYY-MM-DDTHH:MM:SS)");
}

}  // namespace
