// The FTS5 crawl peer and the search figures.
#include "bench/crawl_search.h"

#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xapian.h>

#include <cstdio>
#include <fstream>
#include <functional>

#include "bench/host.h"
#include "bench/measure.h"
#include "host/store/query.h"

// Times a crawl into an SQLite FTS5 table, and the same kind of query list run against that table,
// against a Xapian index and through whole processes. The dispatcher at the end picks an operation
// by name; each returns 0 on success, 1 on failure and 2 when its argument count is wrong. The
// search operations hand a callback to one shared loop, which prints a figure for every query. The
// FTS5 search needs the docs table that the crawl creates, so the crawl has to run first.
extern char **environ;

namespace kvxbench {
namespace {

// Empty lines are dropped before the queries are numbered, so .q02 is the second non-empty line. A
// file that cannot be opened gives an empty list, which per_query reports as having no queries.
std::vector<std::string> read_queries(const std::string &path) {
    std::vector<std::string> out;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        if (!line.empty()) out.push_back(line);
    return out;
}

// UTF-8 as it is; anything else read as Latin-1 (the mail code page, and
// near enough to the files' PC code page for a peer).
std::string as_utf8(const std::string &s) {
    auto valid = [&] {
        for (size_t i = 0; i < s.size();) {
            auto c = static_cast<unsigned char>(s[i]);
            // The shifts leave only the length bits of a lead byte: 0xC3 >> 5 is 6, so two bytes;
            // 0xE2 >> 4 is 14, so three; 0xF0 >> 3 is 30, so four. A stray 0x80 matches none of
            // them and gives 0, which is invalid.
            size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
            if (n == 0 || i + n > s.size()) return false;
            for (size_t k = 1; k < n; ++k)
                if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
            i += n;
        }
        return true;
    };
    // The choice is made for the whole string: a single bad byte sends everything through the
    // Latin-1 conversion, well-formed sequences included.
    if (valid()) return s;
    std::string out;
    for (unsigned char c : s) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // A Latin-1 byte splits into its top two and low six bits: 0xE9 becomes 0xC0 | 3 =
            // 0xC3 and 0x80 | 0x29 = 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// A file that cannot be examined counts as 0, so an absent -wal file adds nothing to the table
// size.
off_t size_of(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

// One figure per query: the median of `reps` runs of `run(query)`, which
// returns the hits it found or -1 on an error (noted).
int per_query(const CrawlSearchOptions &o, const std::string &queries_file,
              const std::function<long(const std::string &, std::string *)> &run) {
    std::vector<std::string> queries = read_queries(queries_file);
    if (queries.empty()) {
        std::fprintf(stderr, "kvxbench: no queries in %s\n", queries_file.c_str());
        return 1;
    }
    bool ok = true;
    for (size_t i = 0; i < queries.size(); ++i) {
        char suffix[32];
        // Numbers start at 1 and are padded to two digits: .q01, .q10, then .q100.
        std::snprintf(suffix, sizeof suffix, ".q%02zu", i + 1);
        Figure f{o.name + suffix};
        // Declared outside the callback, so the figure shows the hits and the error that the last
        // run left behind.
        long hits = 0;
        std::string error;
        repeat(&f, o.reps, [&](Figure *) {
            hits = run(queries[i], &error);
            return hits >= 0;
        });
        f.items = hits < 0 ? 0 : static_cast<uint64_t>(hits);
        f.note = error.empty() ? queries[i] : queries[i] + ": " + error;
        // A failed query makes the final status 1, but the queries after it are still run and
        // printed.
        ok = ok && hits >= 0;
        print(f);
    }
    return ok ? 0 : 1;
}

// ---- the FTS5 peer -----------------------------------------------------------

class Sqlite {
public:
    explicit Sqlite(const std::string &path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) error_ = sqlite3_errmsg(db_);
    }
    ~Sqlite() {
        // SQLite hands out a handle even when opening fails, so it is closed in that case too.
        // Statements must be finalized before this runs, because sqlite3_close refuses a
        // connection that still has some.
        if (db_) sqlite3_close(db_);
    }
    bool exec(const char *sql) {
        char *message = nullptr;
        if (sqlite3_exec(db_, sql, nullptr, nullptr, &message) == SQLITE_OK) return true;
        // The message belongs to SQLite and has to go back through sqlite3_free once copied. The
        // stored error stays, so ok() is false from here on.
        error_ = message ? message : "error";
        sqlite3_free(message);
        return false;
    }
    sqlite3 *db() const { return db_; }
    const std::string &error() const { return error_; }
    bool ok() const { return error_.empty(); }

private:
    sqlite3 *db_ = nullptr;
    std::string error_;
};

// The documents of GROUP and every group below it, read through the module
// as a crawl does and stored in an FTS5 table (identifier, title, text),
// committed every 1,000 documents: a crawl of the earlier kind in one process.
int fts5_crawl(const CrawlSearchOptions &o) {
    if (o.args.size() != 2) return 2;
    const std::string &path = o.args[0], &root = o.args[1];
    // The old database goes together with its side files. A table left in place would make the
    // CREATE below fail, and a leftover log does not belong to a new database.
    unlink(path.c_str());
    unlink((path + "-wal").c_str());
    unlink((path + "-shm").c_str());
    Figure f{o.name.empty() ? "fts5-crawl" : o.name};
    quiet_stdout(o.log);
    Host host;
    std::string error;
    if (!host.start(o.module, &error)) {
        f.note = error;
        print(f);
        return 1;
    }
    Sqlite db(path);
    sqlite3_stmt *insert = nullptr;
    // The journal mode is set before BEGIN, since SQLite cannot switch to WAL inside a
    // transaction. If a step fails, the later ones are skipped and insert stays null, which
    // sqlite3_finalize accepts.
    bool ok = db.ok() && db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") &&
              db.exec("CREATE VIRTUAL TABLE docs USING fts5(id UNINDEXED, title, body)") &&
              sqlite3_prepare_v2(db.db(), "INSERT INTO docs(id, title, body) VALUES (?1, ?2, ?3)",
                                 -1, &insert, nullptr) == SQLITE_OK;
    uint64_t documents = 0, bytes = 0, failed = 0;
    // Run once only, because a second pass would insert every document again into the same table.
    repeat(&f, 1, [&](Figure *) {
        if (!ok) return false;
        db.exec("BEGIN");
        std::vector<std::string> stack = {root};
        std::string content;
        while (!stack.empty() && ok) {
            std::string group = stack.back();
            stack.pop_back();
            std::vector<std::string> below;
            host.list_groups(group, &below);
            // Pushed in reverse so that the group listed first is popped first: for a, b the stack
            // receives b, then a, and a with all its subgroups is crawled before b.
            for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
            ListOptions list;
            list.capacity = 65536;
            list.collect_ids = true;
            ListResult docs = host.list_documents(group, list);
            for (size_t i = 0; i < docs.ids.size() && ok; ++i) {
                uint64_t got = 0;
                // An unreadable document is counted and skipped; only an SQLite error ends the
                // crawl.
                if (!host.read_document(docs.ids[i], 4000, &got, &content).ok()) {
                    ++failed;
                    continue;
                }
                bytes += got;
                std::string title = as_utf8(docs.titles[i]), body = as_utf8(content);
                // SQLITE_STATIC makes SQLite use these buffers without copying them, so the
                // identifier, title and body must stay unchanged until the step below is done.
                sqlite3_bind_text(insert, 1, docs.ids[i].data(), static_cast<int>(docs.ids[i].size()),
                                  SQLITE_STATIC);
                sqlite3_bind_text(insert, 2, title.data(), static_cast<int>(title.size()), SQLITE_STATIC);
                sqlite3_bind_text(insert, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
                ok = sqlite3_step(insert) == SQLITE_DONE;
                sqlite3_reset(insert);
                // A new transaction opens right after each commit, so the final COMMIT always has
                // one to close, even after exactly 2,000 documents, when it is empty.
                if (++documents % 1000 == 0) ok = ok && db.exec("COMMIT") && db.exec("BEGIN");
            }
        }
        return ok && db.exec("COMMIT");
    });
    sqlite3_finalize(insert);
    f.items = documents;
    f.bytes = bytes;
    // The sizes are taken while the connection is still open, because closing the last connection
    // normally folds the -wal file into the database and removes it.
    f.note = ok ? std::to_string(failed) + " failed; table " +
                      std::to_string(size_of(path) + size_of(path + "-wal")) + " bytes"
                : "sqlite: " + std::string(sqlite3_errmsg(db.db()));
    print(f);
    return ok ? 0 : 1;
}

int search_fts5(const CrawlSearchOptions &o) {
    if (o.args.size() != 2) return 2;
    Sqlite db(o.args[0]);
    sqlite3_stmt *top = nullptr;
    if (!db.ok() || sqlite3_prepare_v2(db.db(),
                                       "SELECT rowid FROM docs WHERE docs MATCH ?1 ORDER BY rank "
                                       "LIMIT 10",
                                       -1, &top, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "kvxbench: %s: %s\n", o.args[0].c_str(), sqlite3_errmsg(db.db()));
        return 1;
    }
    // The statement is prepared once outside the timed runs; each run binds the text, steps
    // through at most 10 rows and resets.
    int rc = per_query(o, o.args[1], [&](const std::string &q, std::string *error) -> long {
        sqlite3_bind_text(top, 1, q.data(), static_cast<int>(q.size()), SQLITE_STATIC);
        long hits = 0;
        int step;
        while ((step = sqlite3_step(top)) == SQLITE_ROW) ++hits;
        // The query text is bound, so a syntax error in it appears only while stepping, not when
        // the statement is prepared.
        if (step != SQLITE_DONE) {
            *error = sqlite3_errmsg(db.db());
            hits = -1;
        }
        // Without the reset, the next bind on this statement would be refused.
        sqlite3_reset(top);
        return hits;
    });
    sqlite3_finalize(top);
    return rc;
}

// ---- Xapian's bare top 10 ------------------------------------------------------

// Each query of the file args[1] made by make(text, db, error) (an empty
// query with *error set when it cannot be), its top 10 by BM25 on the index
// args[0], opened once.
template <class Make>
int bare_top10(const CrawlSearchOptions &o, Make &&make) {
    if (o.args.size() != 2) return 2;
    try {
        Xapian::Database db(o.args[0]);
        return per_query(o, o.args[1], [&](const std::string &text, std::string *error) -> long {
            // The inner handler turns an error in one query into a failed figure and lets the rest
            // go on; the outer one covers an index that cannot be opened.
            try {
                Xapian::Query query = make(text, db, error);
                if (!error->empty()) return -1;
                Xapian::Enquire enquire(db);
                enquire.set_query(query);
                enquire.set_weighting_scheme(Xapian::BM25Weight());
                Xapian::MSet top = enquire.get_mset(0, 10);
                long hits = 0;
                // Xapian numbers documents from 1, so the test holds for every hit; the loop
                // counts them while reading each entry.
                for (auto it = top.begin(); it != top.end(); ++it) hits += *it > 0;
                return hits;
            } catch (const Xapian::Error &e) {
                *error = e.get_description();
                return -1;
            }
        });
    } catch (const Xapian::Error &e) {
        std::fprintf(stderr, "kvxbench: %s: %s\n", o.args[0].c_str(), e.get_description().c_str());
        return 1;
    }
}

// The words parsed plainly, in every field as kvxhost search takes them.
int search_xapian(const CrawlSearchOptions &o) {
    Xapian::QueryParser parser;
    // All six prefixes are registered for the empty field name, so a word typed without a field is
    // looked up under each of them.
    for (const char *prefix : {"S", "A", "XTO", "XCC", "XA", "XT"}) parser.add_prefix("", prefix);
    parser.set_default_op(Xapian::Query::OP_AND);
    // A wildcard that matches more than 1,000 terms keeps the most frequent ones instead of
    // raising an error.
    parser.set_max_expansion(1000, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT);
    return bare_top10(o, [&](const std::string &text, const Xapian::Database &db, std::string *) {
        parser.set_database(db);
        return parser.parse_query(
            text, Xapian::QueryParser::FLAG_DEFAULT | Xapian::QueryParser::FLAG_WILDCARD);
    });
}

// The query kvxhost's store makes of the words (each word also under its
// stems, exact matches weighing more): what the engine costs for kvxhost's
// reading of a query, without opening the index, stored fields, snippets,
// the module or a process.
int search_engine(const CrawlSearchOptions &o) {
    return bare_top10(o, [](const std::string &text, const Xapian::Database &, std::string *error) {
        kvxhost::store::Query q;
        q.text = text;
        kvxhost::store::EngineQuery query = kvxhost::store::engine_query(q);
        *error = query.error;
        return query.match;
    });
}

// ---- whole processes -----------------------------------------------------------

// Runs argv to its end with its output going nowhere; its exit status, or -1.
int run_process(const std::vector<std::string> &argv) {
    // The pointers borrow the strings in argv, which outlive the call, and the list must end with
    // a null. No shell is involved, so a query with spaces stays one argument.
    std::vector<char *> args;
    for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid) return -1;
    // A child ended by a signal has no exit status and gives -1, as does one that could not be
    // started.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int search_process(const CrawlSearchOptions &o) {
    if (o.args.size() != 3) return 2;
    const std::string &kvxhost = o.args[0], &index = o.args[1];
    return per_query(o, o.args[2], [&](const std::string &q, std::string *error) -> long {
        int status = run_process({kvxhost, "search", "--db", index, q});
        if (status != 0) *error = "exit status " + std::to_string(status);
        // The output is discarded, so 10 is a fixed value for success and not a count of hits.
        return status == 0 ? 10 : -1;
    });
}

int help_process(const CrawlSearchOptions &o) {
    if (o.args.size() != 1) return 2;
    Figure f{o.name.empty() ? "help-process" : o.name};
    repeat(&f, o.reps, [&](Figure *fig) {
        if (run_process({o.args[0], "--help"}) == 0) return true;
        fig->note = "kvxhost --help failed";
        return false;
    });
    f.items = 1;
    print(f);
    return f.note.empty() ? 0 : 1;
}

}  // namespace

bool is_crawl_search_operation(const std::string &op) {
    return op == "fts5-crawl" || op == "search-fts5" || op == "search-xapian" ||
           op == "search-engine" || op == "search-process" || op == "help-process";
}

// Any name not tested here falls through to the help operation, so callers check
// is_crawl_search_operation first, and a new operation must be added to both.
int run_crawl_search(const std::string &op, const CrawlSearchOptions &o) {
    if (op == "fts5-crawl") return fts5_crawl(o);
    if (op == "search-fts5") return search_fts5(o);
    if (op == "search-xapian") return search_xapian(o);
    if (op == "search-engine") return search_engine(o);
    if (op == "search-process") return search_process(o);
    return help_process(o);
}

}  // namespace kvxbench
