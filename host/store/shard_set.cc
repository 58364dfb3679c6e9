// The indexes of one Reader, local and remote, and the searches over them.
#include "host/store/shard_set.h"

#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "host/store/engine.h"

namespace kvxhost::store {

namespace {

constexpr int kModifiedAttempts = 50;

std::string lower(const std::string &s) {
    std::string out = s;
    for (char &c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// An error the server sent, rather than one of this side's connection.
bool from_server(const Xapian::Error &e) { return e.get_msg().rfind("REMOTE:", 0) == 0; }

}  // namespace

ShardSet::ShardSet(std::vector<Source> sources, const ReadOptions &options)
    : options_(options) {
    if (options_.this_host.empty()) options_.this_host = this_host_name();
    for (auto &s : sources) {
        Shard shard;
        shard.source = std::move(s);
        shards_.push_back(std::move(shard));
    }
}

std::string ShardSet::describe(const Xapian::Error &e) const {
    if (std::strcmp(e.get_type(), "NetworkTimeoutError") == 0 && !from_server(e)) {
        long ms = static_cast<long>(options_.remote_timeout.count());
        char buf[64];
        if (ms % 1000 == 0)
            std::snprintf(buf, sizeof buf, "no answer within %ld s", ms / 1000);
        else
            std::snprintf(buf, sizeof buf, "no answer within %.1f s", static_cast<double>(ms) / 1000);
        return buf;
    }
    std::string text = e.get_msg();
    if (const char *s = e.get_error_string()) text += std::string(" (") + s + ")";
    return text;
}

void ShardSet::open_remote(Shard &s) const {
    s.db.reset();
    s.fresh = true;
    auto ms = static_cast<unsigned>(options_.remote_timeout.count());
    try {
        Xapian::Database db = s.source.type == Source::Type::tcp
                                  ? Xapian::Remote::open(s.source.host, s.source.port, ms, ms)
                                  : Xapian::Remote::open(s.source.program, s.source.args, ms);
        check_index(db, s.source.label());
        s.name = db.get_metadata(kHostKey);
        s.db = std::move(db);
        s.failure.clear();
    } catch (const Xapian::Error &e) {
        s.failure = describe(e);
    } catch (const Error &e) {
        s.failure = e.what();
    } catch (const std::exception &e) {
        s.failure = e.what();
    }
}

void ShardSet::refresh_remote(Shard &s) const {
    if (!s.db) {
        open_remote(s);
        return;
    }
    try {
        if (s.db->reopen()) {
            check_index(*s.db, s.source.label());
            s.name = s.db->get_metadata(kHostKey);
        }
        return;
    } catch (const Xapian::NetworkTimeoutError &e) {
        if (!from_server(e)) {  // it did not answer in time: it is out
            s.db.reset();
            s.failure = describe(e);
            return;
        }
    } catch (const Xapian::Error &) {
    } catch (const Error &) {
    }
    // The server gave up an idle connection (and says so, or has closed
    // it), or it restarted: a new connection tells.
    open_remote(s);
}

void ShardSet::refresh_local(Shard &s) const {
    for (int attempt = 0;; ++attempt) {
        try {
            if (!s.db) {
                s.db = open_local_index(s.source.path);
            } else if (!s.db->reopen()) {
                return;
            }
            s.name = s.db->get_metadata(kHostKey);
            return;
        } catch (const Xapian::DatabaseModifiedError &e) {
            // A crawl committed twice since the revision was opened: the
            // index is opened afresh.
            if (attempt == kModifiedAttempts) throw engine_error(e, s.source.path);
            s.db.reset();
        } catch (const Xapian::Error &e) {
            throw engine_error(e, s.source.path);
        }
    }
}

void ShardSet::in_parallel(const std::vector<size_t> &which,
                           void (ShardSet::*each)(Shard &) const) {
    std::vector<size_t> remote;
    for (size_t i : which)
        if (shards_[i].source.remote()) remote.push_back(i);
    if (remote.size() == 1) {
        (this->*each)(shards_[remote[0]]);
        return;
    }
    std::vector<std::thread> threads;
    for (size_t i : remote) {
        try {
            threads.emplace_back([this, each, i] { (this->*each)(shards_[i]); });
        } catch (const std::system_error &) {
            (this->*each)(shards_[i]);  // no thread to be had: this one here
        }
    }
    for (auto &t : threads) t.join();
}

void ShardSet::open() {
    std::vector<size_t> all;
    for (size_t i = 0; i < shards_.size(); ++i) {
        all.push_back(i);
        if (shards_[i].source.remote()) continue;
        try {
            refresh_local(shards_[i]);
        } catch (const Error &e) {
            throw SourceError(e, shards_[i].source.path);
        }
        shards_[i].fresh = true;
    }
    in_parallel(all, &ShardSet::open_remote);
}

bool ShardSet::selected(size_t i, const std::vector<std::string> &servers) const {
    if (servers.empty()) return true;
    const Shard &s = shards_[i];
    if (s.source.remote() && !s.db && s.name.empty()) return true;  // cannot tell
    for (const auto &name : servers)
        if (same_host_name(name, server(i))) return true;
    return false;
}

bool ShardSet::find_lost(const std::vector<size_t> &active, const Search &search,
                         bool again, std::vector<std::string> *dropped) {
    std::vector<size_t> remote;
    for (size_t i : active)
        if (shards_[i].source.remote()) remote.push_back(i);
    // The search left each remote connection at an unknown point of its
    // exchange: every one is opened afresh, and one that fails now is out.
    in_parallel(remote, &ShardSet::open_remote);
    bool lost = false;
    for (size_t i : remote) {
        if (shards_[i].db) continue;
        (*dropped)[i] = shards_[i].failure;
        lost = true;
    }
    // The first time, new connections may be all it takes (one had been
    // given up by its server).
    if (lost || !again) return true;
    // Every one answers a new connection and yet the search fails again:
    // the one that fails it is found by searching it alone.
    for (size_t i : remote) {
        try {
            Xapian::Database one = *shards_[i].db;
            search(one, {i});
        } catch (const Xapian::NetworkError &e) {
            (*dropped)[i] = "during the search: " + describe(e);
            shards_[i].db.reset();
            shards_[i].failure = (*dropped)[i];
            lost = true;
        } catch (const Xapian::Error &) {
        } catch (const Error &) {
        }
    }
    return lost;
}

void ShardSet::run(const std::vector<std::string> &servers, const Search &search,
                   std::vector<Missing> *missing) {
    std::vector<size_t> stale;
    for (size_t i = 0; i < shards_.size(); ++i) {
        if (!shards_[i].fresh) {
            if (!shards_[i].source.remote()) refresh_local(shards_[i]);
            stale.push_back(i);
        }
    }
    in_parallel(stale, &ShardSet::refresh_remote);
    for (auto &s : shards_) s.fresh = false;

    std::vector<std::string> dropped(shards_.size());  // "" or why it was left out meanwhile
    size_t remote_count = 0;
    for (const auto &s : shards_) remote_count += s.source.remote() ? 1 : 0;
    int modified = 0;
    size_t lost_rounds = 0;
    for (;;) {
        std::vector<size_t> active;
        for (size_t i = 0; i < shards_.size(); ++i)
            if (shards_[i].db && dropped[i].empty() && selected(i, servers))
                active.push_back(i);
        if (active.empty()) break;  // no index to search: no hits
        try {
            Xapian::Database all;
            for (size_t i : active) all.add_database(*shards_[i].db);
            search(all, active);
            break;
        } catch (const Xapian::DatabaseModifiedError &e) {
            // A crawl that commits twice while the search reads makes the
            // revision it read from go away: again on the latest one.
            if (++modified > kModifiedAttempts) throw engine_error(e, "searching");
            for (size_t i : active) {
                if (!shards_[i].source.remote()) refresh_local(shards_[i]);
            }
            in_parallel(active, &ShardSet::refresh_remote);
        } catch (const Xapian::NetworkError &e) {
            if (++lost_rounds > remote_count + 1 ||
                !find_lost(active, search, lost_rounds > 1, &dropped))
                throw engine_error(e, "searching");
        } catch (const Xapian::Error &e) {
            throw engine_error(e, "searching");
        }
    }
    missing->clear();
    for (size_t i = 0; i < shards_.size(); ++i) {
        Shard &s = shards_[i];
        s.fresh = false;  // the next search brings even one opened meanwhile up to date
        if (!selected(i, servers) || (s.db && dropped[i].empty())) continue;
        missing->push_back({s.source.label(), server(i), dropped[i].empty() ? s.failure : dropped[i]});
    }
}

ShardSet::Place ShardSet::locate(const std::vector<size_t> &active, Xapian::docid docid) const {
    // The engine interleaves the numbers of the databases it combines, each
    // as flat as it goes: a local index in shards is as many databases, a
    // remote index one. Within a source's own database its parts
    // interleave the same way.
    size_t n = 0;
    for (size_t i : active) n += shards_[i].db->size();
    size_t part = (docid - 1) % n;
    Xapian::docid within = (docid - 1) / static_cast<Xapian::docid>(n);
    for (size_t i : active) {
        size_t parts = shards_[i].db->size();
        if (part < parts)
            return {i, static_cast<Xapian::docid>(within * parts + part + 1)};
        part -= parts;
    }
    return {active.back(), docid};  // not reached: the parts add up to n
}

std::vector<Xapian::Document> ShardSet::documents(const std::vector<size_t> &active,
                                                  const std::vector<Xapian::docid> &docids) {
    std::vector<Xapian::Document> out(docids.size());
    // Per source: which of `docids` it holds.
    std::map<size_t, std::vector<size_t>> wanted;
    for (size_t k = 0; k < docids.size(); ++k) wanted[locate(active, docids[k]).source].push_back(k);
    auto read = [&](size_t source, const std::vector<size_t> &which) {
        Xapian::Database &db = *shards_[source].db;
        for (size_t k : which) out[k] = db.get_document(locate(active, docids[k]).docid);
    };
    size_t remote = 0;
    for (const auto &w : wanted) remote += shards_[w.first].source.remote() ? 1 : 0;
    std::vector<std::thread> threads;
    std::vector<std::exception_ptr> failed(wanted.size());
    size_t j = 0;
    for (const auto &w : wanted) {
        size_t source = w.first;
        const std::vector<size_t> &which = w.second;
        std::exception_ptr &failure = failed[j++];
        if (!shards_[source].source.remote() || remote < 2) {
            read(source, which);
            continue;
        }
        auto in_thread = [&read, &failure, &which, source] {
            try {
                read(source, which);
            } catch (...) {
                failure = std::current_exception();
            }
        };
        try {
            threads.emplace_back(in_thread);
        } catch (const std::system_error &) {
            in_thread();  // no thread to be had: here
        }
    }
    for (auto &t : threads) t.join();
    for (auto &f : failed)
        if (f) std::rethrow_exception(f);
    return out;
}

std::string ShardSet::server(size_t i) const {
    const Shard &s = shards_[i];
    if (!s.name.empty()) return s.name;
    switch (s.source.type) {
    case Source::Type::local: return options_.this_host;
    case Source::Type::tcp: return s.db ? s.source.host : std::string();
    case Source::Type::program: return s.db ? s.source.label() : std::string();
    }
    return "";
}

bool ShardSet::own(size_t i) const {
    const Shard &s = shards_[i];
    return !s.source.remote() && (s.name.empty() || same_host_name(s.name, options_.this_host));
}

size_t ShardSet::server_count() const {
    std::set<std::string> names;
    for (size_t i = 0; i < shards_.size(); ++i) {
        std::string name = server(i);
        names.insert(name.empty() ? "\n" + shards_[i].source.label() : lower(name));
    }
    return names.size();
}

}  // namespace kvxhost::store
