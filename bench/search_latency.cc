// kvxsearchbench: the latency of searches on an index, as kvxhost search
// runs them (the query made from the text, the match, the stored fields and
// the snippets of the hits shown), without the process start and the client
// module's attribute request around them; with stemming against without.
//
//   kvxsearchbench --stemmed PATH --plain PATH [--reps N] [--limit N] QUERY...
//
// The stemmed index was crawled as usual, the plain one with stemming off
// and is searched without stems. Each query runs once untimed on each, then
// N times (default 15) on each in turn, so that a busy machine slows both
// alike; one JSON object a line per query: {"query":..., "stemmed_us":...,
// "plain_us":... (the medians), "stemmed_matches":..., "plain_matches":...}.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/json.h"
#include "host/store/store.h"

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kvxsearchbench --stemmed PATH --plain PATH [--reps N] [--limit N] "
                 "QUERY...\n");
    std::exit(2);
}

}  // namespace

namespace {

using kvxhost::store::Query;
using kvxhost::store::Reader;
using kvxhost::store::Result;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main(int argc, char **argv) {
    std::string stemmed_path, plain_path;
    int reps = 15;
    size_t limit = 10;
    std::vector<std::string> queries;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--stemmed" && i + 1 < argc) {
            stemmed_path = argv[++i];
        } else if (a == "--plain" && i + 1 < argc) {
            plain_path = argv[++i];
        } else if (a == "--reps" && i + 1 < argc) {
            reps = std::atoi(argv[++i]);
        } else if (a == "--limit" && i + 1 < argc) {
            limit = static_cast<size_t>(std::atoi(argv[++i]));
        } else if (a.rfind("--", 0) == 0) {
            usage();
        } else {
            queries.push_back(a);
        }
    }
    if (stemmed_path.empty() || plain_path.empty() || queries.empty() || reps < 1 || limit < 1)
        usage();
    try {
        Reader stemmed = Reader::open({stemmed_path});
        Reader plain = Reader::open({plain_path});
        for (const auto &text : queries) {
            Query q;
            q.text = text;
            q.limit = limit;
            Query p = q;
            p.stemming = false;
            // Untimed: the caches warm.
            Result rs = stemmed.search(q), rp = plain.search(p);
            std::vector<double> ts, tp;
            auto timed = [](Reader &r, const Query &query, Result *out) {
                auto start = std::chrono::steady_clock::now();
                *out = r.search(query);
                auto end = std::chrono::steady_clock::now();
                return std::chrono::duration<double, std::micro>(end - start).count();
            };
            for (int n = 0; n < reps; ++n) {
                ts.push_back(timed(stemmed, q, &rs));
                tp.push_back(timed(plain, p, &rp));
            }
            kvxhost::JsonObject o;
            o.add("query", text)
                .add("stemmed_us", median(ts))
                .add("plain_us", median(tp))
                .add("stemmed_matches", rs.estimated)
                .add("plain_matches", rp.estimated);
            std::printf("%s\n", o.str().c_str());
        }
    } catch (const kvxhost::store::Error &e) {
        std::fprintf(stderr, "kvxsearchbench: %s\n", e.what());
        return 1;
    }
    return 0;
}
