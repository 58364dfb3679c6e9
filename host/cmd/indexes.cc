// The indexes of a search: options, opening, the ones left out.
#include "host/cmd/indexes.h"

#include "host/cmd/index_errors.h"
#include "host/json.h"
#include "host/store/sources.h"

namespace kvxhost {

// Takes a search command from its index options to an open reader, then tells the user which
// indexes were left out. take_index_options fills the IndexChoice that open_indexes reads, so it
// has to succeed first. Failures to open end as one line on stderr and an empty result, whereas
// left-out indexes are warnings, with an optional JSON line.
const char kIndexOptionsHelp[] =
    "  --db PATH      the index to search: a folder 'kvxhost crawl' wrote, a file\n"
    "                 server's index tcp://HOST:PORT (served by xapian-tcpsrv), or a\n"
    "                 stub file listing indexes a line each (auto PATH,\n"
    "                 remote HOST:PORT, remote :PROGRAM ARGS); given more than once,\n"
    "                 every index is searched and the hits ranked together\n"
    "  --shard-timeout SECONDS\n"
    "                 the longest a remote index may take to connect and for each\n"
    "                 answer (default 5); one that takes longer, or cannot be\n"
    "                 reached, is left out of the search with a warning\n"
    "  --host-name NAME\n"
    "                 this machine's name, as its own indexes record it (default:\n"
    "                 the system's host name)\n";

// On false, *error holds the reason and *choice may already be partly filled, so use the choice
// only after true.
bool take_index_options(Args &args, IndexChoice *choice, std::string *error) {
    std::string db;
    // Each pass takes one --db, so repeated options add up in the order they are taken.
    while (args.option("--db", &db)) {
        if (db.empty()) {
            *error = "--db needs a PATH";
            return false;
        }
        choice->dbs.push_back(db);
    }
    if (choice->dbs.empty()) {
        *error = "--db PATH is required";
        return false;
    }
    // Stays 5 when the option is absent; the range check below then passes it unchanged.
    uint64_t seconds = 5;
    if (!args.number("--shard-timeout", &seconds, error)) return false;
    if (seconds < 1 || seconds > 3600) {
        *error = "--shard-timeout must be between 1 and 3600 seconds";
        return false;
    }
    choice->read.remote_timeout = std::chrono::seconds(seconds);
    std::string name;
    if (args.option("--host-name", &name)) {
        std::string why;
        if (!store::valid_host_name(name, &why)) {
            *error = "--host-name '" + name + "': " + why;
            return false;
        }
        choice->read.this_host = name;
    }
    return true;
}

std::optional<store::Reader> open_indexes(const char *command, const IndexChoice &choice) {
    try {
        return store::Reader::open(store::read_sources(choice.dbs), choice.read);
    } catch (const store::SourceError &e) {
        // This handler must precede the one for store::Error, which would otherwise catch a
        // SourceError too and lose the source that the advice is built around.
        std::fprintf(stderr, "kvxhost %s: %s\n", command,
                     index_open_failure(e.source(), e, false).c_str());
    } catch (const store::Error &e) {
        std::fprintf(stderr, "kvxhost %s: %s\n", command, e.what());
    }
    return std::nullopt;
}

void report_missing(const char *command, const std::vector<store::Missing> &missing, FILE *json) {
    if (missing.empty()) return;
    std::string list = "[";
    for (const auto &m : missing) {
        std::string who = m.server.empty() ? m.source : m.server + " (" + m.source + ")";
        std::fprintf(stderr, "kvxhost %s: the index of %s is left out of this search: %s\n",
                     command, who.c_str(), m.reason.c_str());
        JsonObject o;
        if (m.server.empty())
            o.add_null("server");
        else
            o.add("server", m.server);
        o.add("source", m.source).add("reason", m.reason);
        // A list of size 1 is just the opening bracket, so the first object gets no comma.
        list += (list.size() > 1 ? "," : "") + o.str();
    }
    // A null json drops only the JSON line; the warnings are already on stderr.
    if (!json) return;
    JsonObject line;
    line.add("type", "missing").add_raw("missing", list + "]");
    std::fprintf(json, "%s\n", line.str().c_str());
}

}  // namespace kvxhost
