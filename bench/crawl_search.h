// Crawl and search figures of the benchmark driver: the SQLite FTS5 peer
// of the crawl (the documents of a group, read through the server module,
// into an FTS5 table by one process), and each query of a list answered
// four ways: Xapian's bare top 10 on kvxhost's index, FTS5's top 10 on the
// peer's table, kvxhost search as a whole process, and as a yardstick the
// start of kvxhost --help. SQLite is the bench's alone: kvxhost does not
// link it.
#ifndef KVX_BENCH_CRAWL_SEARCH_H
#define KVX_BENCH_CRAWL_SEARCH_H

#include <string>
#include <vector>

namespace kvxbench {

struct CrawlSearchOptions {
    std::string name;
    std::string module;
    std::string log;
    int reps = 5;
    std::vector<std::string> args;
};

// fts5-crawl DB GROUP | search-fts5 DB QUERIES | search-xapian INDEX QUERIES |
// search-engine INDEX QUERIES (kvxhost's own query, with its stems) |
// search-process KVXHOST INDEX QUERIES | help-process KVXHOST (QUERIES: a
// file of one query a line). Each query is a figure of its own, named
// NAME.qNN, with the query as its note.
bool is_crawl_search_operation(const std::string &op);
int run_crawl_search(const std::string &op, const CrawlSearchOptions &o);

}  // namespace kvxbench

#endif
