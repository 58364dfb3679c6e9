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
#include "host/search/search.h"
#include "host/store/sources.h"
#include "host/store/store.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

// Printed by --help ahead of kIndexOptionsHelp and kSearchExit. The defaults it names for --limit,
// --offset and --capacity are set in run_search, so a change there has to be made here too.
const char kSearchUsage[] =
    "usage: kvxhost search --db PATH... [QUERY...] [--in GROUP] [--since DATE] [--until DATE]\n"
    "                      [--lang LANGUAGE] [--kind KIND] [--sort relevance|date]\n"
    "                      [--offset N] [--limit N] [--json] [--capacity N] [--module PATH]\n"
    "                      [--shard-timeout SECONDS] [--host-name NAME]\n\n"
    "Searches the index that 'kvxhost crawl' wrote (read access is enough, also\n"
    "while a crawl writes it). Several QUERY arguments are joined with blanks:\n\n"
    "  invoice march      documents that hold every word; a word also finds its\n"
    "                     inflections in the document's language (invoices,\n"
    "                     Rechnungen for Rechnung, Häuser for Haus),\n"
    "                     the word as written ranking first\n"
    "  \"budget meeting\"   the words in this order, as written\n"
    "  backup OR restore  either word;  (a OR b) c  brackets group\n"
    "  report -draft      without the word (also: report NOT draft, NOT draft)\n"
    "  invoic*            words that begin so\n"
    "  a.name@example.org the messages from, to or about that address\n"
    "  subject:word  title:word  from:word  to:word  cc:word  attachment:word\n"
    "  text:word          the word in that field only (also before a \"phrase\")\n\n"
    "Case does not matter. A query whose syntax is not understood is searched\n"
    "for as plain words; one without any word lists what the filters let\n"
    "through, which may then stand alone. The best hits by BM25 come first\n"
    "(a title word counts more than a name, a name more than the body); for\n"
    "each the client module tells its name, location and date (ISO local\n"
    "time), a message is shown by its decoded subject, and a snippet shows the\n"
    "matching words in [brackets]. A hit whose\n"
    "document no longer exists is shown as gone.\n\n"
    "Several indexes are searched as one: the hits of all are ranked together.\n"
    "Each index records the file server whose documents it holds; the client\n"
    "module tells the attributes of a hit of this machine's own index (a local\n"
    "one that records this machine's name), the index those of another\n"
    "server's hit (its name, location and crawled date, shown as stored). When\n"
    "the indexes belong to more than one server, each location and identifier\n"
    "is shown as SERVER:IDENTIFIER.\n\n"
    "  --in GROUP      only GROUP and everything below it (a drive C:\\, a\n"
    "                  folder, a mailbox); given again, any of them\n"
    "  --since DATE    only documents of DATE or later: a message's date, a\n"
    "  --until DATE    file's time; YYYY-MM-DD (the whole day) or\n"
    "                  YYYY-MM-DDTHH:MM[:SS]\n"
    "  --lang L        english, german or unknown (several: english,unknown)\n"
    "  --kind K        mail or file\n"
    "  --sort S        relevance (default) or date (newest first)\n"
    "  --offset N      leave out the first N hits (paging; default 0)\n"
    "  --limit N       at most N hits (default 10)\n"
    "  --json          one JSON object a line: per hit {\"type\":\"hit\", rank, id,\n"
    "                  title, name, location, date, from and to (of a message),\n"
    "                  charset (what the text was read as), group, kind,\n"
    "                  language, snippet, score (higher is better), status\n"
    "                  (found, not found, error; unknown for a hit of another\n"
    "                  server), gone, server, attributes (module, or stored)},\n"
    "                  then {\"type\":\"summary\",\n"
    "                  \"estimated\": matches in all (an estimate), offset, hits}\n"
    "  --capacity N    output buffer of each attribute call in bytes (default 65536)\n"
    "  --module PATH   the module to load (default: the client module beside kvxhost)\n";

const char kSearchExit[] =
    "\nExit status: 0 done (also with no hits), 1 the attribute request failed or\n"
    "a remote index was left out, 2 bad usage (a query too long, a date that is\n"
    "none, ...), or the module or an index cannot be opened.\n";

using search::Hit;
using search::shown_name;
using search::snippet_line;

// `server`: "" or the prefix that says whose identifier follows.
void print_hit(size_t rank, const Hit &h, bool json, const std::string &server) {
    // The JSON form leaves `server` unused: hit_json gets only the rank and the hit, and the
    // SERVER: prefix belongs to the text form.
    if (json) {
        std::printf("%s\n", search::hit_json(rank, h).c_str());
        return;
    }
    const char *id = h.db.id.c_str();
    const char *prefix = server.c_str();
    // The status counts only for a hit of this machine's own index. A hit of another server is
    // printed through the found case whatever its status says, since the module is not asked about
    // it and its values come from the index.
    switch (h.db.own ? h.status : AttrStatus::found) {
    case AttrStatus::found:
        // This case prints the location, the other cases the identifier. A foreign hit at rank 3
        // with prefix "SRV:" and score 2.5 reads "3. name  SRV:location  date  (score 2.500,
        // stored)".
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
    // An own hit that is still unasked keeps its place in the list with its identifier, so the
    // ranks shown have no holes.
    case AttrStatus::unasked:
        std::printf("%zu. %s%s  (no attributes; score %.3f)\n", rank, prefix, id, h.db.score);
        break;
    }
    // Reached from each case of the switch: the snippet is part of what the index returned (h.db),
    // so a hit whose document is gone still shows one.
    std::printf("   %s\n", snippet_line(h.db.snippet).c_str());
}

// The filters and the order: --in, --since, --until, --lang, --kind,
// --sort; false with *error for a value that is none of those allowed.
bool read_filters(Args &args, store::Query *q, std::string *error) {
    std::string v;
    while (args.option("--in", &v)) {
        // An empty value is refused before normalize_group gets it; the crawler's function of that
        // name reads the last character, which an empty string does not have.
        if (v.empty()) {
            *error = "--in needs a GROUP";
            return false;
        }
        q->within.push_back(normalize_group(v));
    }
    // The dates are handed on as text and not checked here. When the search refuses the query as
    // bad_query, run_search turns that into a usage error.
    args.option("--since", &q->since);
    args.option("--until", &q->until);
    // Takes an option as often as it is given and splits each value at its commas, handing the
    // items to `take` one by one. Values add up: "--lang english,german --lang unknown" makes
    // three calls. The first item `take` refuses ends it with *error set.
    auto each = [&](const char *option, auto take) {
        std::string list;
        while (args.option(option, &list)) {
            size_t start = 0;
            for (;;) {
                size_t comma = list.find(',', start);
                // Without a further comma the length is npos - start, which substr cuts to the
                // rest of the string. "english,unknown" gives "english" (start 0, comma 7), then
                // "unknown" (start 8, no comma). A trailing comma gives an empty item, as start
                // may equal the size.
                std::string item = list.substr(start, comma - start);
                if (!take(item)) {
                    *error = std::string(option) + ": '" + item + "' is none of the values";
                    return false;
                }
                // Tested after the item was taken, so that the last one, which no comma follows,
                // is not lost.
                if (comma == std::string::npos) break;
                start = comma + 1;
            }
        }
        return true;
    };
    // The spelling allowed is what language_name returns. A new language must be added to this
    // list and to the message below. A value given twice is stored twice.
    bool ok = each("--lang", [&](const std::string &l) {
        for (auto lang : {store::Language::english, store::Language::german,
                          store::Language::unknown})
            if (l == store::language_name(lang)) {
                q->languages.push_back(lang);
                return true;
            }
        return false;
    });
    // Completes the message `each` began, for example "--lang: 'french' is none of the values
    // (english, german, unknown)".
    if (!ok) {
        *error += " (english, german, unknown)";
        return false;
    }
    // Works as --lang does, with kind_name giving the spelling; the list here and the message
    // below have to name the same kinds.
    ok = each("--kind", [&](const std::string &k) {
        for (auto kind : {store::Kind::mail, store::Kind::file})
            if (k == store::kind_name(kind)) {
                q->kinds.push_back(kind);
                return true;
            }
        return false;
    });
    if (!ok) {
        *error += " (mail, file)";
        return false;
    }
    // "relevance" is accepted but sets nothing: q->sort then keeps the default of store::Query.
    if (args.option("--sort", &v)) {
        if (v == "date") {
            q->sort = store::Sort::date;
        } else if (v != "relevance") {
            *error = "--sort is relevance or date, not '" + v + "'";
            return false;
        }
    }
    return true;
}


}  // namespace

// Checks the whole command line first, then opens the indexes, then the module, so a typing
// mistake costs no start-up. A problem up to and including the search ends the command without
// hits; after that the hits are printed, and a missing index or a failed attribute request only
// changes the exit status. Notes and errors go to stderr, so stdout holds results alone.
int run_search(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::printf("%s%s%s", kSearchUsage, kIndexOptionsHelp, kSearchExit);
        return kExitOk;
    }
    bool json = args.flag("--json");
    store::Query q;
    q.stemming = !args.flag("--no-stemming");  // to measure what stemming costs
    std::string error;
    uint64_t limit = 10, offset = 0, capacity = 65536;
    // The variables hold the defaults before the call and are 64 bits wide, so that the range
    // checks below see the number before it is narrowed.
    if (!args.number("--limit", &limit, &error) || !args.number("--offset", &offset, &error) ||
        !args.number("--capacity", &capacity, &error))
        return usage_error("search", error);
    if (limit == 0 || limit > 100000)
        return usage_error("search", "--limit must be between 1 and 100000");
    // With this bound and that of --limit the highest rank is 1000000000 + 100000 = 1000100000,
    // which fits even a 32-bit size_t.
    if (offset > 1000000000)
        return usage_error("search", "--offset must be at most 1000000000");
    // The upper bound protects the cast to uint32_t below: 4294967296 would become 0 there.
    if (capacity < 1024 || capacity > 0xFFFFFFFFull)
        return usage_error("search", "--capacity must be between 1024 and 4294967295");
    IndexChoice indexes;
    if (!take_index_options(args, &indexes, &error)) return usage_error("search", error);
    if (!read_filters(args, &q, &error)) return usage_error("search", error);
    std::string module_path = default_module_path(false);
    args.option("--module", &module_path);
    // Must follow the reading of all known options, because what was not taken out of `args` by
    // now counts as unknown. A new option has to be read above this line.
    if (!args.unknown_option().empty())
        return usage_error("search", "unknown option " + args.unknown_option());
    // The blank goes in only once there is text, so "invoice" and "march" become "invoice march"
    // without a leading blank. The query parser sees one string and no longer knows where an
    // argument ended.
    for (const auto &word : args.rest()) q.text += (q.text.empty() ? "" : " ") + word;
    // --sort is no filter: "--sort date" alone selects nothing and is refused below, while "--kind
    // mail" alone lists the mail.
    bool filtered = !q.within.empty() || !q.since.empty() || !q.until.empty() ||
                    !q.languages.empty() || !q.kinds.empty();
    if (args.rest().empty() && !filtered)
        return usage_error("search", "give a QUERY, or a filter (--in, --since, ...)");
    q.limit = static_cast<size_t>(limit);
    q.offset = static_cast<size_t>(offset);

    // open_indexes has already written the reason to stderr, so a failure needs only the exit
    // status.
    std::optional<store::Reader> index = open_indexes("search", indexes);
    if (!index) return kExitUsage;
    Module m;
    // start_module runs only when loading succeeded; whichever of the two fails leaves its reason
    // in `error`.
    if (!load_module(module_path, &m, &error) || !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost search: %s\n", error.c_str());
        return kExitUsage;
    }
    // A module can load and start and yet lack this entry point. Testing the pointer here gives a
    // clear message instead of a call through null later.
    if (!m.get_doc_attr_values) {
        std::fprintf(stderr, "kvxhost search: %s does not answer attribute requests "
                     "(use the client module)\n", module_path.c_str());
        return kExitUsage;
    }

    search::Request request;
    request.query = q;
    request.capacity = static_cast<uint32_t>(capacity);
    // Declared after `m` and so destroyed before it; keep that order, since it is built on the
    // module.
    SharedModule shared(m);
    search::Response found;
    try {
        // One call does the search and the attribute request. A store::Error leaves no hits to
        // show, whereas a failed attribute request comes back as a flag in the response, with the
        // hits.
        found = search::run(*index, shared, request);
    } catch (const store::Error &e) {
        // A query the store refuses is the user's mistake and is reported like a wrong option;
        // other problems are the index's and get their own message.
        if (e.problem() == store::Problem::bad_query) return usage_error("search", e.what());
        std::fprintf(stderr, "kvxhost search: the index cannot be searched: %s\n", e.what());
        return kExitUsage;
    }
    if (found.plain_words)
        std::fprintf(stderr, "kvxhost search: note: the query's syntax was not understood; "
                     "its words were searched for as plain words\n");
    // Comes before the hits, so with --json a reader learns from the first line that the result is
    // incomplete.
    report_missing("search", found.missing, json ? stdout : nullptr);
    const std::vector<Hit> &hits = found.hits;

    // Hits from the remaining indexes are still printed, but the exit status tells a script that
    // they are not the whole answer.
    int status = found.missing.empty() ? kExitOk : kExitFailures;
    if (found.attributes_failed) {
        std::fprintf(stderr, "kvxhost search: LIB_GET_DOC_ATTR_VALUES failed: %s\n",
                     found.attributes_error.describe().c_str());
        status = kExitFailures;
    }
    // Ranks count from the start of the full result: with --offset 20 the first line is 21. The
    // prefix depends on the number of servers, not on the hit, so own hits carry it too once there
    // are several.
    for (size_t i = 0; i < hits.size(); ++i) print_hit(q.offset + i + 1, hits[i], json,
                  found.servers > 1 ? hits[i].db.server + ":" : "");
    // The summary is the last line. "hits" counts those printed on this page, "estimated" the
    // matches in all.
    if (json) {
        JsonObject o;
        o.add("type", "summary")
            .add("estimated", found.estimated)
            .add("offset", static_cast<uint64_t>(q.offset))
            .add("hits", static_cast<uint64_t>(hits.size()));
        std::printf("%s\n", o.str().c_str());
    } else if (hits.empty() && q.offset == 0) {
        std::printf("no hits\n");
    } else if (hits.empty()) {
        // An empty page past the end is told apart from an empty result: --offset 50 with about 12
        // matches says "no hits after the first 50 (about 12 in all)".
        std::printf("no hits after the first %zu (about %llu in all)\n", q.offset,
                    static_cast<unsigned long long>(found.estimated));
    } else {
        // Counts from one: offset 20 with 10 hits prints "hits 21 to 30".
        std::printf("hits %zu to %zu of about %llu\n", q.offset + 1, q.offset + hits.size(),
                    static_cast<unsigned long long>(found.estimated));
    }
    return status;
}

}  // namespace kvxhost
