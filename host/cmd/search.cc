// kvxhost search: the search client. It runs the query on the index
// (host/store/: the best hits by BM25, a snippet for each hit shown), then
// asks the client module for the name, location and date of the hits shown
// in one LIB_GET_DOC_ATTR_VALUES request, continued until every hit is
// answered, and prints them. A hit whose document is gone is shown as such.
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "host/attrs_request.h"
#include "host/cli.h"
#include "host/cmd/index_errors.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/json.h"
#include "host/module.h"
#include "host/search/search.h"
#include "host/store/store.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

const char kSearchHelp[] =
    "usage: kvxhost search --db PATH QUERY... [--limit N] [--json] [--capacity N]\n"
    "                      [--module PATH]\n\n"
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
    "  --limit N      at most N hits (default 10)\n"
    "  --json         one JSON object a line: id, title, name, location, date,\n"
    "                 from and to (of a message), charset (what the text was\n"
    "                 read as), snippet, score (higher is better), status\n"
    "                 (found, not found, error) and gone\n"
    "  --capacity N   output buffer of each attribute call in bytes (default 65536)\n"
    "  --module PATH  the module to load (default: the client module beside kvxhost)\n\n"
    "Exit status: 0 done (also with no hits), 1 the attribute request failed,\n"
    "2 bad usage or query, or the module or the index cannot be opened.\n";

using search::Hit;
using search::shown_name;
using search::snippet_line;

void print_hit(size_t rank, const Hit &h, bool json) {
    if (json) {
        std::printf("%s\n", search::hit_json(rank, h).c_str());
        return;
    }
    switch (h.status) {
    case AttrStatus::found:
        std::printf("%zu. %s  %s  %s  (score %.3f)\n", rank, shown_name(h).c_str(),
                    h.location.c_str(), h.date.c_str(), h.db.score);
        break;
    case AttrStatus::not_found:
        std::printf("%zu. %s  (gone: the document no longer exists; score %.3f)\n", rank,
                    h.db.id.c_str(), h.db.score);
        break;
    case AttrStatus::error:
        std::printf("%zu. %s  (gone: the document cannot be looked up; score %.3f)\n", rank,
                    h.db.id.c_str(), h.db.score);
        break;
    case AttrStatus::unasked:
        std::printf("%zu. %s  (no attributes; score %.3f)\n", rank, h.db.id.c_str(),
                    h.db.score);
        break;
    }
    std::printf("   %s\n", snippet_line(h.db.snippet).c_str());
}


}  // namespace

int run_search(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kSearchHelp, stdout);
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
    std::string db_path;
    if (!args.option("--db", &db_path) || db_path.empty())
        return usage_error("search", "--db PATH is required");
    std::string module_path = default_module_path(false);
    args.option("--module", &module_path);
    if (!args.unknown_option().empty())
        return usage_error("search", "unknown option " + args.unknown_option());
    std::string query;
    for (const auto &word : args.rest()) query += (query.empty() ? "" : " ") + word;
    if (query.empty()) return usage_error("search", "give a QUERY");

    std::optional<store::Reader> index;
    try {
        index.emplace(store::Reader::open({db_path}));
    } catch (const store::Error &e) {
        std::fprintf(stderr, "kvxhost search: %s\n", index_open_failure(db_path, e, false).c_str());
        return kExitUsage;
    }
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
    search::Request request;
    request.query = q;
    request.capacity = static_cast<uint32_t>(capacity);
    SharedModule shared(m);
    search::Response found;
    try {
        found = search::run(*index, shared, request);
    } catch (const store::Error &e) {
        if (e.problem() == store::Problem::bad_query)
            std::fprintf(stderr, "kvxhost search: the query '%s' cannot be run: %s\n",
                         query.c_str(), e.what());
        else
            std::fprintf(stderr, "kvxhost search: the index %s cannot be searched: %s\n",
                         db_path.c_str(), e.what());
        return kExitUsage;
    }
    const std::vector<Hit> &hits = found.hits;

    int status = kExitOk;
    if (found.attributes_failed) {
        std::fprintf(stderr, "kvxhost search: LIB_GET_DOC_ATTR_VALUES failed: %s\n",
                     found.attributes_error.describe().c_str());
        status = kExitFailures;
    }
    for (size_t i = 0; i < hits.size(); ++i) print_hit(i + 1, hits[i], json);
    if (hits.empty() && !json) std::printf("no hits\n");
    return status;
}

}  // namespace kvxhost
