// The indexes one Reader searches, each opened on its own: local folders,
// and remote indexes over a connection each, every remote answer awaited
// within the time limit. A search runs on one database made of those that
// answer, so the ranking statistics of all are merged; an index that does
// not answer is left out of that search and named (Missing), and tried
// again at the next one. For host/store/ alone.
//
// Concurrency: one thread uses a ShardSet at a time. Opening and bringing
// the remote indexes up to date runs one thread per remote index meanwhile,
// each touching its own index alone; the call waits for all of them.
#ifndef KVX_HOST_STORE_SHARD_SET_H
#define KVX_HOST_STORE_SHARD_SET_H

#include <xapian.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "host/store/sources.h"
#include "host/store/store.h"

namespace kvxhost::store {

class ShardSet {
public:
    ShardSet(std::vector<Source> sources, const ReadOptions &options);

    // Opens every source: the local ones one after the other, throwing
    // Error; the remote ones all at once, recording why one fails.
    void open();

    // Runs one search: `search` is given the database of the indexes that
    // take part (those of `servers`, or all when it is empty) and, for each
    // of its sub-databases in order, the index of its source; it may run
    // more than once, so it must replace what it made the time before, and
    // not at all when no index takes part.
    // Each index is first brought to its latest commit. When the engine
    // loses a remote index during the search, each remote connection is
    // opened afresh, one that fails is left out, and the search runs again;
    // the indexes left out end in *missing. Throws Error.
    using Search = std::function<void(Xapian::Database &, const std::vector<size_t> &)>;
    void run(const std::vector<std::string> &servers, const Search &search,
             std::vector<Missing> *missing);

    // Where document `docid` of the database `search` was given for
    // `active` lies: the index of its source and its number there.
    struct Place {
        size_t source;
        Xapian::docid docid;
    };
    Place locate(const std::vector<size_t> &active, Xapian::docid docid) const;

    // The documents `docids` of the database `search` was given for
    // `active`: those of each remote index read by a thread of their own,
    // since a remote index sends one document an exchange. Throws what the
    // engine throws.
    std::vector<Xapian::Document> documents(const std::vector<size_t> &active,
                                            const std::vector<Xapian::docid> &docids);

    // The file server of source i: the name its index records; for one that
    // records none this machine's name (a local index) or the remote
    // host's; "" for a remote index that never answered.
    std::string server(size_t i) const;
    bool own(size_t i) const;  // see Hit::own
    // How many file servers the sources name; an index that never answered
    // counts as a server of its own.
    size_t server_count() const;

private:
    struct Shard {
        Source source;
        std::optional<Xapian::Database> db;  // empty while it is left out
        std::string name;                    // as its index records it
        bool fresh = false;                  // opened since the last search
        std::string failure;                 // why db is empty
    };

    void open_remote(Shard &s) const;
    void refresh_remote(Shard &s) const;
    void refresh_local(Shard &s) const;
    // Calls each(shard) for every remote shard of `which` at once, in
    // threads of their own, and waits for them; each() must not throw.
    void in_parallel(const std::vector<size_t> &which, void (ShardSet::*each)(Shard &) const);
    bool selected(size_t i, const std::vector<std::string> &servers) const;
    // After a search lost a remote index: connects each remote one afresh
    // and leaves out, in *dropped, those that fail now; `again` (the search
    // failed on fresh connections before) also searches each alone. False
    // when nothing more can be done.
    bool find_lost(const std::vector<size_t> &active, const Search &search, bool again,
                   std::vector<std::string> *dropped);
    std::string describe(const Xapian::Error &e) const;

    std::vector<Shard> shards_;
    ReadOptions options_;
};

}  // namespace kvxhost::store

#endif
