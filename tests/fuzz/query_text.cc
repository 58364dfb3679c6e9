// Fuzz target: the query language (kvxhost::store::engine_query) on any
// bytes of the text and the filters, the query run on a small index in
// memory, and the marking of the hits' texts and of the input itself.
//
// Input: a flags byte, then the text, then --in, --since and --until, each
// after a NUL byte when present. Flags: bit 0 stemming off, bit 1 sort by
// date, bit 2 only mail, bit 3 only German documents.
//
// Beyond not crashing, hanging or growing without bound, the target checks
// what the function promises: nothing thrown (a throw aborts the target),
// an error only for a text over the limits or a date that is none (never the
// engine's words), a query the engine runs without an error, and runs of
// marked text that are pieces of the text marked.
#include <xapian.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "host/store/query.h"
#include "host/store/schema.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

using namespace kvxhost::store;

Document doc(const char *id, const char *group, Kind kind, Language language,
             const char *title, const char *from, const char *text, const char *date) {
    Document d;
    d.id = id;
    d.group = group;
    d.kind = kind;
    d.language = language;
    d.date = date;
    d.field(Field::title) = title;
    d.field(Field::from) = from;
    d.field(Field::text) = text;
    return d;
}

// A few documents of each kind and language, in memory, made as the crawl
// makes them.
const std::vector<Document> &documents() {
    static const std::vector<Document> docs = {
        doc("C:\\docs\\a.txt", "C:\\docs\\", Kind::file, Language::english, "a.txt", "",
            "The invoices for March, running late; a gift.", "2024-03-01T10:00:00"),
        doc("C:\\de\\b.txt", "C:\\de\\", Kind::file, Language::german, "b.txt", "",
            "Die Rechnungen und die H\xc3\xa4user, das Gift der Kinder.", "2023-01-01T00:00:00"),
        doc("C:\\mail\\in.rmail\\m1", "C:\\mail\\in.rmail\\", Kind::mail, Language::unknown,
            "Budget meeting", "Ann Name <a.name@example.org>",
            "notes of the meeting about the budget \x01\x02 e-mail", "2024-06-10T14:03:51"),
    };
    return docs;
}

Xapian::Database &index() {
    static std::unique_ptr<Xapian::WritableDatabase> db = [] {
        auto w = std::make_unique<Xapian::WritableDatabase>(std::string(),
                                                            Xapian::DB_BACKEND_INMEMORY);
        for (const auto &d : documents()) w->replace_document(id_term(d.id), document_entry(d));
        w->commit();
        return w;
    }();
    return *db;
}

// A filter date as an error message shows it: control bytes as '?'.
std::string shown(const std::string &s) {
    std::string out;
    for (unsigned char c : s) out += c < 0x20 || c == 0x7F ? '?' : static_cast<char>(c);
    return out;
}

// The errors the function may give, and no other.
bool expected_error(const std::string &error, const Query &q) {
    const std::string not_date =
        "' is not a date (YYYY-MM-DD, YYYY-MM-DDTHH:MM or YYYY-MM-DDTHH:MM:SS)";
    if (error == "the query is longer than " + std::to_string(kMaxQueryBytes) + " bytes")
        return q.text.size() > kMaxQueryBytes;
    if (error == "the query holds more than " + std::to_string(kMaxQueryWords) + " words" ||
        error == "the query holds more than " + std::to_string(kMaxQueryPatterns) +
                     " patterns (word*)")
        return true;
    return (!q.since.empty() && error == "'" + shown(q.since) + not_date) ||
           (!q.until.empty() && error == "'" + shown(q.until) + not_date);
}

// Every run of marked text is a piece of `text` (whose bytes 01, 02 and 03
// are blanks to the Highlighter), or "..." where text was left out.
void check_parts(const std::vector<SnippetPart> &parts, std::string text) {
    for (char &c : text)
        if (c == '\x01' || c == '\x02' || c == '\x03') c = ' ';
    for (const auto &p : parts) {
        FUZZ_CHECK(!p.text.empty());
        if (p.match) FUZZ_CHECK(text.find(p.text) != std::string::npos);
        if (p.text.find("...") == std::string::npos) FUZZ_CHECK(text.find(p.text) != std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    uint8_t flags = data[0];
    std::string_view rest(reinterpret_cast<const char *>(data) + 1, size - 1);
    std::vector<std::string> pieces;
    for (;;) {
        size_t nul = rest.find('\0');
        pieces.emplace_back(rest.substr(0, nul));
        if (nul == std::string_view::npos || pieces.size() == 4) break;
        rest.remove_prefix(nul + 1);
    }
    Query q;
    q.text = pieces[0];
    if (pieces.size() > 1 && !pieces[1].empty()) q.within.push_back(pieces[1]);
    if (pieces.size() > 2) q.since = pieces[2];
    if (pieces.size() > 3) q.until = pieces[3];
    q.stemming = !(flags & 1);
    q.sort = flags & 2 ? Sort::date : Sort::relevance;
    if (flags & 4) q.kinds = {Kind::mail};
    if (flags & 8) q.languages = {Language::german};

    EngineQuery e = engine_query(q);
    if (!e.error.empty()) {
        FUZZ_CHECK(expected_error(e.error, q));
        return 0;
    }

    Xapian::Enquire enquire(index());
    enquire.set_query(e.match);
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    if (q.sort == Sort::date) enquire.set_sort_by_value_then_relevance(kSlotDate, true);
    Xapian::MSet mset;
    try {
        mset = enquire.get_mset(0, 10);
    } catch (const Xapian::Error &err) {
        std::fprintf(stderr, "engine refused the query: %s\n", err.get_description().c_str());
        kvxfuzz::fail(__FILE__, __LINE__, "the query runs");
    }
    FUZZ_CHECK(mset.size() <= documents().size());

    Highlighter marks(e);
    for (const auto &d : documents()) {
        const std::string &text = d.field(Field::text);
        check_parts(marks.mark(text, d.language, 40, true), text);
        check_parts(marks.mark(text, d.language, 0, false), text);
    }
    check_parts(marks.mark(q.text, Language::unknown, 60, false), q.text);
    return 0;
}
