// kvxshardbench: the latency of searches over one local index against the
// same documents in several indexes that servers serve over the engine's
// remote protocol, as kvxhost search runs them (the query, the match, the
// stored fields and snippets of the hits shown; not the process start and
// the client module's attribute request), each query on both in turn.
//
//   kvxshardbench --local PATH --shards SOURCE [--shards SOURCE]... [--reps N]
//                 [--limit N] QUERY...
//
// SOURCE is anything kvxhost search takes as --db (a stub file, tcp://...).
// Each repetition times a search on a Reader kept open (as a search service
// holds it) and the open of a new Reader with its first search (as each run
// of kvxhost search does), on the local index and on the shards. One JSON
// object a line per query: the times in microseconds of each repetition,
// and whether both sides ranked alike (the same scores for the hits shown:
// the shards' statistics merged as those of one index).
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/json.h"
#include "host/store/sources.h"
#include "host/store/store.h"

namespace {

namespace store = kvxhost::store;
using Clock = std::chrono::steady_clock;

struct Side {
    std::vector<store::Source> sources;
    std::vector<double> kept_us, opened_us;
    std::vector<double> scores;
    size_t missing = 0;
};

double micros(Clock::time_point since) {
    return std::chrono::duration<double, std::micro>(Clock::now() - since).count();
}

std::string list(const std::vector<double> &v) {
    std::string s = "[";
    for (double x : v) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%s%.1f", s.size() > 1 ? "," : "", x);
        s += buf;
    }
    return s + "]";
}

int usage() {
    std::fprintf(stderr, "usage: kvxshardbench --local PATH --shards SOURCE [--shards SOURCE]... "
                         "[--reps N] [--limit N] QUERY...\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::vector<std::string> local, shards, queries;
    int reps = 21;
    size_t limit = 10;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        bool value = i + 1 < argc;
        if (a == "--local" && value) {
            local.push_back(argv[++i]);
        } else if (a == "--shards" && value) {
            shards.push_back(argv[++i]);
        } else if (a == "--reps" && value) {
            reps = std::atoi(argv[++i]);
        } else if (a == "--limit" && value) {
            limit = static_cast<size_t>(std::atol(argv[++i]));
        } else {
            queries.push_back(a);
        }
    }
    if (local.size() != 1 || shards.empty() || queries.empty() || reps < 1) return usage();

    try {
        Side sides[2];
        sides[0].sources = store::read_sources(local);
        sides[1].sources = store::read_sources(shards);
        store::ReadOptions options;
        store::Reader kept[2] = {store::Reader::open(sides[0].sources, options),
                                 store::Reader::open(sides[1].sources, options)};
        for (const auto &text : queries) {
            store::Query q;
            q.text = text;
            q.limit = limit;
            for (auto &s : sides) {
                s.kept_us.clear();
                s.opened_us.clear();
                s.missing = 0;
            }
            for (int k = 0; k < 2; ++k) {  // a first search of each, untimed
                sides[k].scores.clear();
                for (const auto &h : kept[k].search(q).hits) sides[k].scores.push_back(h.score);
                std::sort(sides[k].scores.begin(), sides[k].scores.end());
            }
            bool alike = sides[0].scores.size() == sides[1].scores.size();
            for (size_t i = 0; alike && i < sides[0].scores.size(); ++i)
                alike = std::fabs(sides[0].scores[i] - sides[1].scores[i]) <=
                        1e-9 * std::max(1.0, std::fabs(sides[0].scores[i]));
            for (int r = 0; r < reps; ++r) {
                // The order alternates, so neither side always runs first.
                for (int n = 0; n < 2; ++n) {
                    int k = (r + n) % 2;
                    Side &s = sides[k];
                    auto start = Clock::now();
                    store::Result res = kept[k].search(q);
                    s.kept_us.push_back(micros(start));
                    s.missing += res.missing.size();
                    start = Clock::now();
                    store::Reader fresh = store::Reader::open(s.sources, options);
                    res = fresh.search(q);
                    s.opened_us.push_back(micros(start));
                    s.missing += res.missing.size();
                }
            }
            kvxhost::JsonObject o;
            o.add("query", text)
                .add_raw("local_kept_us", list(sides[0].kept_us))
                .add_raw("shards_kept_us", list(sides[1].kept_us))
                .add_raw("local_opened_us", list(sides[0].opened_us))
                .add_raw("shards_opened_us", list(sides[1].opened_us))
                .add("hits", static_cast<uint64_t>(sides[0].scores.size()))
                .add("ranked_alike", alike)
                .add("missing", static_cast<uint64_t>(sides[1].missing));
            std::printf("%s\n", o.str().c_str());
        }
    } catch (const store::Error &e) {
        std::fprintf(stderr, "kvxshardbench: %s\n", e.what());
        return 1;
    }
    return 0;
}
