// kvxhost search: the search client. It runs the query on the index
// (host/store/: the best hits by BM25, a snippet for each hit shown), then
// asks the client module for the name, location and date of the hits shown
// in one LIB_GET_DOC_ATTR_VALUES request, continued until every hit is
// answered, and prints them. A hit whose document is gone is shown as such.
// A hit of another file server's index (host/cmd/indexes.h) is shown with
// the values its index holds, since the module here cannot see its files.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/attrs_request.h"
#include "host/cli.h"
#include "host/cmd/indexes.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/json.h"
#include "host/module.h"
#include "host/store/sources.h"
#include "host/store/store.h"
#include "host/text/extract.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

const char kSearchUsage[] =
    "usage: kvxhost search --db PATH... QUERY... [--limit N] [--json] [--capacity N]\n"
    "                      [--module PATH] [--shard-timeout SECONDS] [--host-name NAME]\n\n"
    "Searches the index that 'kvxhost crawl' wrote (read access is enough, also\n"
    "while a crawl writes it). QUERY holds words (a document must hold them all),\n"
    "\"a phrase\", prefix*, AND, OR, NOT and -word; several QUERY arguments are\n"
    "joined with blanks. A word searches every field of a document; a field name\n"
    "before it searches one: title:word (subject:word is the same), from:name,\n"
    "to:name (To and Cc of a message), cc:name, attachment:name, text:word. The\n"
    "best hits by BM25 come first; for each the client module tells its name,\n"
    "location and date (ISO local time), a message is shown by its decoded\n"
    "subject, and a snippet shows the matching words in [brackets]. A hit whose\n"
    "document no longer exists is shown as gone.\n\n"
    "Several indexes are searched as one: the hits of all are ranked together.\n"
    "Each index records the file server whose documents it holds; the client\n"
    "module tells the attributes of a hit of this machine's own index (a local\n"
    "one that records this machine's name), the index those of another\n"
    "server's hit (its name, location and crawled date, shown as stored). When\n"
    "the indexes belong to more than one server, each location and identifier\n"
    "is shown as SERVER:IDENTIFIER.\n\n"
    "  --limit N      at most N hits (default 10)\n"
    "  --json         one JSON object a line: id, title, name, location, date,\n"
    "                 from and to (of a message), charset (what the text was\n"
    "                 read as), snippet, score (higher is better), status\n"
    "                 (found, not found, error; unknown for a hit of another\n"
    "                 server), gone, server and attributes (module, or stored);\n"
    "                 before them a {\"type\":\"missing\",\"missing\":[...]} line when\n"
    "                 indexes were left out\n"
    "  --capacity N   output buffer of each attribute call in bytes (default 65536)\n"
    "  --module PATH  the module to load (default: the client module beside kvxhost)\n";

const char kSearchExit[] =
    "\nExit status: 0 done (also with no hits), 1 the attribute request failed or\n"
    "a remote index was left out, 2 bad usage or query, or the module or an\n"
    "index cannot be opened.\n";

constexpr size_t kMaxIdentifier = 260;  // longer ones the module refuses

struct Hit {
    store::Hit db;
    AttrStatus status = AttrStatus::unasked;
    std::string name;
    std::string location;
    std::string date;  // ISO local time
};

// Every hit whose identifier the module can take, in as few requests as the
// 16-bit input length allows (one, for any ordinary number of hits).
bool ask_hit_attributes(Module &m, std::vector<Hit> &hits, uint32_t capacity, CallError *err) {
    std::vector<std::string> ids;
    std::vector<Hit *> asked;
    for (Hit &h : hits) {
        if (!h.db.own || h.db.id.empty() || h.db.id.size() > kMaxIdentifier) continue;
        ids.push_back(h.db.id);
        asked.push_back(&h);
    }
    size_t next = 0;
    std::vector<AttrAnswer> answers;
    bool ok = ask_attributes(m, ids, &next, capacity, &answers, err);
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

const char *status_text(AttrStatus s) {
    switch (s) {
    case AttrStatus::found: return "found";
    case AttrStatus::not_found: return "not found";
    case AttrStatus::error: return "error";
    case AttrStatus::unasked: break;
    }
    return "unknown";
}

// A snippet for display: line breaks, tabs and runs of blanks become one blank.
std::string one_line(const std::string &s) {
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

// The snippet with its matched words in [brackets], on one line.
std::string snippet_line(const std::vector<store::SnippetPart> &parts) {
    std::string s;
    for (const auto &p : parts) s += p.match ? "[" + p.text + "]" : p.text;
    return one_line(s);
}

// What a hit is called: a message by the subject the index holds decoded
// (the module names it by its raw subject), a file by the module's name.
std::string shown_name(const Hit &h) {
    if (h.db.kind != store::Kind::mail) return h.name;
    return h.db.title.empty() ? decode_header_text(h.name) : h.db.title;
}

// To and Cc, as one list.
std::string recipients(const store::Hit &h) {
    if (h.to.empty() || h.cc.empty()) return h.to + h.cc;
    return h.to + ", " + h.cc;
}

// A hit of another file server: what its index holds stands in for the
// module's attributes.
void take_stored_attributes(Hit &h) {
    h.name = store::stored_name(h.db);
    h.location = store::stored_location(h.db);
    h.date = h.db.date;
}

// `server`: "" or the prefix that says whose identifier follows.
void print_hit(size_t rank, const Hit &h, bool json, const std::string &server) {
    if (json) {
        JsonObject o;
        o.add("rank", static_cast<uint64_t>(rank)).add("id", h.db.id).add("title", h.db.title);
        if (h.status == AttrStatus::found || !h.db.own)
            o.add("name", shown_name(h)).add("location", h.location).add("date", h.date);
        else
            o.add_null("name").add_null("location").add_null("date");
        if (h.db.kind == store::Kind::mail) o.add("from", h.db.from).add("to", recipients(h.db));
        o.add("charset", h.db.charset)
            .add("snippet", snippet_line(h.db.snippet))
            .add("score", h.db.score)
            .add("status", status_text(h.status))
            .add("gone", h.status == AttrStatus::not_found || h.status == AttrStatus::error)
            .add("server", h.db.server)
            .add("attributes", h.db.own ? "module" : "stored");
        std::printf("%s\n", o.str().c_str());
        return;
    }
    const char *id = h.db.id.c_str();
    const char *prefix = server.c_str();
    switch (h.db.own ? h.status : AttrStatus::found) {
    case AttrStatus::found:
        std::printf("%zu. %s  %s%s  %s  (score %.3f%s)\n", rank, shown_name(h).c_str(), prefix,
                    h.location.c_str(), h.date.c_str(), h.db.score, h.db.own ? "" : ", stored");
        break;
    case AttrStatus::not_found:
        std::printf("%zu. %s%s  (gone: the document no longer exists; score %.3f)\n", rank,
                    prefix, id, h.db.score);
        break;
    case AttrStatus::error:
        std::printf("%zu. %s%s  (gone: the document cannot be looked up; score %.3f)\n", rank,
                    prefix, id, h.db.score);
        break;
    case AttrStatus::unasked:
        std::printf("%zu. %s%s  (no attributes; score %.3f)\n", rank, prefix, id, h.db.score);
        break;
    }
    std::printf("   %s\n", snippet_line(h.db.snippet).c_str());
}


}  // namespace

int run_search(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::printf("%s%s%s", kSearchUsage, kIndexOptionsHelp, kSearchExit);
        return kExitOk;
    }
    bool json = args.flag("--json");
    std::string error;
    uint64_t limit = 10, capacity = 65536;
    if (!args.number("--limit", &limit, &error) || !args.number("--capacity", &capacity, &error))
        return usage_error("search", error);
    if (limit == 0 || limit > 100000)
        return usage_error("search", "--limit must be between 1 and 100000");
    if (capacity < 1024 || capacity > 0xFFFFFFFFull)
        return usage_error("search", "--capacity must be between 1024 and 4294967295");
    IndexChoice indexes;
    if (!take_index_options(args, &indexes, &error)) return usage_error("search", error);
    std::string module_path = default_module_path(false);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("search", "unknown option " + args.unknown_option());
    std::string query;
    for (const auto &word : args.rest()) query += (query.empty() ? "" : " ") + word;
    if (query.empty()) return usage_error("search", "give a QUERY");

    std::optional<store::Reader> index = open_indexes("search", indexes);
    if (!index) return kExitUsage;
    Module m;
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost search: %s\n", error.c_str());
        return kExitUsage;
    }
    if (!m.get_doc_attr_values) {
        std::fprintf(stderr, "kvxhost search: %s does not answer attribute requests "
                     "(use the client module)\n", module_path.c_str());
        return kExitUsage;
    }

    store::Query q;
    q.text = query;
    q.limit = static_cast<size_t>(limit);
    store::Result result;
    try {
        result = index->search(q);
    } catch (const store::Error &e) {
        if (e.problem() == store::Problem::bad_query)
            std::fprintf(stderr, "kvxhost search: the query '%s' cannot be run: %s\n",
                         query.c_str(), e.what());
        else
            std::fprintf(stderr, "kvxhost search: the index cannot be searched: %s\n", e.what());
        return kExitUsage;
    }
    report_missing("search", result.missing, json ? stdout : nullptr);
    std::vector<store::Hit> &found = result.hits;
    std::vector<Hit> hits(found.size());
    for (size_t i = 0; i < found.size(); ++i) {
        hits[i].db = std::move(found[i]);
        if (!hits[i].db.own) take_stored_attributes(hits[i]);
    }

    int status = result.missing.empty() ? kExitOk : kExitFailures;
    CallError err;
    if (!hits.empty() && !ask_hit_attributes(m, hits, static_cast<uint32_t>(capacity), &err)) {
        std::fprintf(stderr, "kvxhost search: LIB_GET_DOC_ATTR_VALUES failed: %s\n",
                     err.describe().c_str());
        status = kExitFailures;
    }
    for (size_t i = 0; i < hits.size(); ++i)
        print_hit(i + 1, hits[i], json, result.servers > 1 ? hits[i].db.server + ":" : "");
    if (hits.empty() && !json) std::printf("no hits\n");
    return status;
}

}  // namespace kvxhost
