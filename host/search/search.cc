// The query, the facets and the client module's attributes of the hits
// shown (host/search/search.h).
#include "host/search/search.h"

#include <map>
#include <stdexcept>
#include <utility>

#include "host/clock.h"
#include "host/json.h"
#include "host/store/sources.h"
#include "host/text/library.h"

namespace kvxhost::search {

namespace {

constexpr size_t kMaxIdentifier = 260;  // longer ones the module refuses

}  // namespace

bool ask_hit_attributes(Module &m, std::vector<Hit> &hits, uint32_t capacity, CallError *err) {
    // ids and asked grow together, so answers[i] belongs to *asked[i]. With hits A (own), B
    // (another server's) and C (own), ids is A, C and answers[1] goes to the third hit. The
    // pointers hold because `hits` is not resized here.
    std::vector<std::string> ids;
    std::vector<Hit *> asked;
    for (Hit &h : hits) {
        // A hit left out stays `unasked` and keeps the name, location and date it already has.
        if (!h.db.own || h.db.id.empty() || h.db.id.size() > kMaxIdentifier) continue;
        ids.push_back(h.db.id);
        asked.push_back(&h);
    }
    size_t next = 0;
    std::vector<AttrAnswer> answers;
    bool ok = ask_attributes(m, ids, &next, capacity, &answers, err);
    // Runs over the answers that came, even when ok is false, so a request that fails midway still
    // fills in the hits answered before.
    for (size_t i = 0; i < answers.size(); ++i) {
        const AttrAnswer &a = answers[i];
        Hit &h = *asked[i];
        h.status = a.status;
        h.name = a.name;
        h.location = a.location;
        if (a.date.size() == 8)
            h.date = timestamp_iso(reinterpret_cast<const uint8_t *>(a.date.data()));
    }
    return ok;
}

namespace {

// The direct groups' counts added up at every group above them too.
std::vector<GroupCount> group_tree(const std::vector<std::pair<std::string, uint64_t>> &direct) {
    std::map<std::string, uint64_t> all;
    for (const auto &[group, n] : direct) {
        // A backslash that ends the identifier is skipped in the loop below, since that prefix is
        // the group itself and would be counted twice.
        for (size_t i = group.find('\\'); i != std::string::npos; i = group.find('\\', i + 1))
            if (i + 1 < group.size()) all[group.substr(0, i + 1)] += n;
        all[group] += n;
    }
    std::vector<GroupCount> out;
    // The map is sorted and a prefix sorts before what it begins, so a group comes out ahead of
    // those below it.
    for (const auto &[group, n] : all) {
        int slashes = 0;
        for (char c : group) slashes += c == '\\';
        out.push_back({group, n, slashes > 0 ? slashes - 1 : 0});
    }
    return out;
}

// A snippet for display: line breaks, tabs and runs of blanks become one blank.
std::string one_line(const std::string &s) {
    // Leading blanks vanish, but one trailing blank can remain: two blanks, a, two line breaks, b,
    // blank becomes "a b ".
    std::string out;
    for (char c : s) {
        bool blank = c == '\n' || c == '\r' || c == '\t' || c == ' ';
        if (!blank)
            out += c;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    return out;
}

}  // namespace

Response run(store::Reader &index, SharedModule &module, const Request &request) {
    Response r;
    store::Facets facets;
    // The query runs before the module's turn is taken, so a slow search does not hold up other
    // threads' calls.
    store::Result found = index.search(request.query, request.facets ? &facets : nullptr);
    r.estimated = found.estimated;
    r.plain_words = found.plain_words;
    r.missing = std::move(found.missing);
    r.servers = found.servers;
    r.hits.resize(found.hits.size());
    for (size_t i = 0; i < found.hits.size(); ++i) {
        Hit &h = r.hits[i];
        h.db = std::move(found.hits[i]);
        // A hit of another file server: what its index holds stands in for
        // the module's attributes.
        if (!h.db.own) {
            h.name = store::stored_name(h.db);
            h.location = store::stored_location(h.db);
            h.date = h.db.date;
        }
    }
    if (request.facets) {
        r.facets.exact = facets.exact;
        r.facets.groups = group_tree(facets.groups);
        r.facets.kinds = std::move(facets.kinds);
        r.facets.languages = std::move(facets.languages);
        r.facets.years = std::move(facets.years);
    }
    // Without hits there is nothing to ask, so the module is not waited for. The facets are
    // already filled in.
    if (r.hits.empty()) return r;
    // Held until the return, so the request and its continuations run as one, with no other
    // thread's call between them.
    SharedModule::Turn turn = module.take(request.module_wait);
    if (!turn) {
        // The hits still go out. Own ones stay `unasked`, with empty name, location and date,
        // which hit_json writes as null.
        r.module_busy = true;
        return r;
    }
    if (!ask_hit_attributes(module.module(), r.hits, request.capacity, &r.attributes_error))
        r.attributes_failed = true;
    return r;
}

const char *status_text(AttrStatus s) {
    switch (s) {
    case AttrStatus::found: return "found";
    case AttrStatus::not_found: return "not found";
    case AttrStatus::error: return "error";
    // Leaves the switch for the text below. With no default label, a compiler can warn when a new
    // status lacks a case.
    case AttrStatus::unasked: break;
    }
    return "unknown";
}

std::string snippet_line(const std::vector<store::SnippetPart> &parts) {
    std::string s;
    // Joined before one_line runs, so blanks that meet where two parts touch shrink to one as
    // well.
    for (const auto &p : parts) s += p.match ? "[" + p.text + "]" : p.text;
    return one_line(s);
}

std::string shown_name(const Hit &h) {
    if (h.db.kind != store::Kind::mail) return h.name;
    if (!h.db.title.empty()) return h.db.title;
    try {
        return text_library().decode_header_text(h.name, 64u << 10);
    } catch (const std::runtime_error &) {
        return h.name;  // the text extraction cannot be loaded: the name as the module gave it
    }
}

std::string recipients(const store::Hit &h) {
    // With one side empty the plain concatenation is the other side, and no stray comma appears.
    if (h.to.empty() || h.cc.empty()) return h.to + h.cc;
    return h.to + ", " + h.cc;
}

std::string hit_json(size_t rank, const Hit &h) {
    JsonObject o;
    o.add("type", "hit")
        .add("rank", static_cast<uint64_t>(rank))
        .add("id", h.db.id)
        .add("title", h.db.title);
    // Another server's hit is never asked about, so its status stays `unasked`; the test of `own`
    // lets its stored values through. Null marks values the module did not give, as distinct from
    // empty ones.
    if (h.status == AttrStatus::found || !h.db.own)
        o.add("name", shown_name(h)).add("location", h.location).add("date", h.date);
    else
        o.add_null("name").add_null("location").add_null("date");
    if (h.db.kind == store::Kind::mail) o.add("from", h.db.from).add("to", recipients(h.db));
    // "attributes" names the source by ownership alone: an own hit says "module" even when no
    // answer came, and "status" tells that.
    o.add("charset", h.db.charset)
        .add("group", h.db.group)
        .add("kind", store::kind_name(h.db.kind))
        .add("language", store::language_name(h.db.language))
        .add("snippet", snippet_line(h.db.snippet))
        .add("score", h.db.score)
        .add("status", status_text(h.status))
        .add("gone", is_gone(h))
        .add("server", h.db.server)
        .add("attributes", h.db.own ? "module" : "stored");
    return o.str();
}

}  // namespace kvxhost::search
