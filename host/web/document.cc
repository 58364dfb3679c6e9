// Reading one document for the page (host/web/document.h).
#include "host/web/document.h"

#include "host/read.h"
#include "host/text/library.h"

namespace kvxhost::web {

namespace {

// Takes a document from the index to displayable text in stages: index lookup, attributes from the
// module, content, extraction, and marking of the search words. A stage that cannot finish returns
// the view as filled so far, with the outcome telling why, so the stored fields can still be
// shown. One deadline bounds both the wait for a turn at the module and the later read.
constexpr uint32_t kReadPiece = 65535;  // bytes each read call asks for

std::vector<store::SnippetPart> mark(store::Reader &index, const std::string &query_text,
                                     const std::string &text, store::Language language) {
    // With nothing to mark, the text goes back as one unmatched run, so callers handle both cases
    // alike.
    if (query_text.empty() || text.empty()) return {{text, false}};
    return index.mark_matches(query_text, text, language);
}

}  // namespace

DocumentView view_document(store::Reader &index, SharedModule &module, const std::string &id,
                           const std::string &server,
                           const std::string &query_text,
                           std::chrono::steady_clock::time_point deadline) {
    DocumentView v;
    std::optional<store::Hit> stored = index.find(id, server);
    if (!stored) return v;
    v.hit.db = std::move(*stored);
    const std::string &known = v.hit.db.id;  // the index's bytes, not the request's
    if (!v.hit.db.own) {
        // Another file server's document: its identifier names nothing
        // here, so it is never read through this machine's module.
        v.outcome = DocumentOutcome::unreadable;
        v.problem = "the document is kept on file server " + v.hit.db.server +
                    "; only what its index holds is known here";
        return v;
    }

    {
        // Held only inside this block: read_document gets the shared module itself and takes its
        // own turns, so this one has to be given back first.
        SharedModule::Turn turn = module.take_until(deadline);
        if (!turn) {
            v.outcome = DocumentOutcome::busy;
            v.problem = "the client module stayed busy with other requests";
            return v;
        }
        std::vector<search::Hit> one(1, v.hit);
        CallError err;
        search::ask_hit_attributes(module.module(), one, 65536, &err);
        v.hit = std::move(one[0]);
    }
    if (search::is_gone(v.hit)) {
        v.outcome = DocumentOutcome::gone;
        v.problem = v.hit.status == AttrStatus::not_found
                        ? "the document no longer exists"
                        : "the document can no longer be looked up";
        return v;
    }

    std::string content;
    ReadOptions o;
    o.count = kReadPiece;
    o.deadline = deadline;
    o.sink = [&](std::string_view piece) {
        // content never grows beyond kMaxShownBytes, so this cannot wrap below zero. With 100
        // bytes of room, a piece of 100 or more fills it and returns false; one of 99 returns
        // true.
        size_t room = kMaxShownBytes - content.size();
        content.append(piece.substr(0, room));
        return piece.size() < room;
    };
    DocumentRead r = read_document(module, known, o);
    v.bytes = r.bytes;
    v.cut = r.stopped;
    if (!r.ok) {
        // The timeout is tested before the code, as a late read says nothing about the document
        // itself. Not found is possible even after the attribute check, since the document may
        // vanish between the two calls.
        v.outcome = r.timed_out ? DocumentOutcome::busy
                    : r.error.code == LIB_RC_NOT_FOUND ? DocumentOutcome::gone
                                                       : DocumentOutcome::unreadable;
        v.problem = r.timed_out ? "the client module stayed busy with other requests"
                                : std::string(r.stage) + " failed with " + r.error.describe();
        return v;
    }

    DocumentFacts facts;
    facts.is_message = v.hit.db.kind == store::Kind::mail;
    // Here and below, -1 takes the place of values the read did not bring.
    facts.format = r.has_attributes ? r.format : -1;
    facts.code_page = r.has_attributes ? r.code_page : -1;
    facts.language = r.has_attributes ? r.language : -1;
    facts.identifier = known;
    facts.title = v.hit.db.title;
    ExtractLimits limits;
    limits.max_text_bytes = kMaxShownBytes;
    v.text = text_library().extract_document(content, facts, limits);
    // Either limit can shorten the text: the read may have stopped, or the extraction may have
    // reached max_text_bytes.
    v.cut = v.cut || v.text.truncated;
    v.title_marked = mark(index, query_text, v.text.title, v.hit.db.language);
    v.from_marked = mark(index, query_text, v.text.from, v.hit.db.language);
    v.to_marked = mark(index, query_text, v.text.to, v.hit.db.language);
    v.body_marked = mark(index, query_text, v.text.text, v.hit.db.language);
    v.outcome = DocumentOutcome::shown;
    return v;
}

}  // namespace kvxhost::web
