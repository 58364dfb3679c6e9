// The crawl database on SQLite.
#include "host/db.h"

#include <sqlite3.h>

namespace kvxhost {

namespace {

// Stores a crawl's groups, documents and searchable text in one SQLite file. Opening checks the
// version number kept in the file, lays out the tables in a new one, then prepares statements that
// live as long as the connection; those that write exist only when it was opened with `create`.
// Each document has a row in `documents` and, when its code is 0, its words in `text_index` under
// the same number. Callers bracket changes with begin and commit or rollback, since the storing
// and deleting methods open no transaction. Failures come back as false, the message being fetched
// from the connection.
constexpr int kSchemaVersion = 1;

// Nothing in the schema ties `text_index` to `documents`: no trigger or foreign key removes the
// text when its row goes. The methods below keep the two in step, so a new way to delete or
// renumber documents must handle both tables.
const char kSchema[] =
    "CREATE TABLE groups ("
    "  id TEXT PRIMARY KEY NOT NULL,"       // group identifier, ending in a backslash
    "  last_crawl_start TEXT NOT NULL"      // local time, YYYY-MM-DDTHH:MM:SS
    ");"
    "CREATE TABLE documents ("
    "  docno INTEGER PRIMARY KEY,"          // rowid of its text in text_index
    "  id TEXT NOT NULL UNIQUE,"            // document identifier
    "  grp TEXT NOT NULL,"
    "  title TEXT NOT NULL,"
    "  format INTEGER NOT NULL,"
    "  code_page INTEGER NOT NULL,"
    "  language INTEGER NOT NULL,"
    "  bytes INTEGER NOT NULL,"
    "  rc INTEGER NOT NULL,"                // 0 indexed, else the failing call's code
    "  failed_in TEXT NOT NULL,"
    "  diag TEXT NOT NULL,"
    "  modified TEXT NOT NULL,"             // listed timestamp when it was read
    "  crawled_at TEXT NOT NULL"
    ");"
    "CREATE INDEX documents_grp ON documents(grp);"
    "CREATE VIRTUAL TABLE text_index USING fts5(title, text);";

// Binds a byte string as text: identifiers are bytes and go back to the
// module unchanged, so nothing may be converted on the way.
void bind(sqlite3_stmt *s, int i, const std::string &v) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes at once, so `v` may change or go before the
    // statement runs. Parameters count from 1, unlike the columns of a result, which count from 0.
    sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
}

std::string column(sqlite3_stmt *s, int i) {
    // The text is fetched before its length, because sqlite3_column_bytes then gives the size of
    // that same UTF-8 form. A NULL column reads as an empty string.
    const auto *p = reinterpret_cast<const char *>(sqlite3_column_text(s, i));
    return p ? std::string(p, static_cast<size_t>(sqlite3_column_bytes(s, i))) : std::string();
}

// Runs a statement that returns no rows, and resets it.
bool run(sqlite3_stmt *s) {
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // The result of the step is what counts; a row coming back is a failure here too. Resetting
    // and unbinding happen either way, so the statement is ready for its next use.
    return rc == SQLITE_DONE;
}

}  // namespace

Statement::~Statement() { sqlite3_finalize(stmt_); }

Database::~Database() {
    // The statements must be finalized before the connection closes.
    for (Statement *s : {&get_stamp_, &set_stamp_, &known_groups_, &group_docs_, &upsert_doc_,
                         &delete_text_, &insert_text_, &delete_doc_, &delete_group_docs_,
                         &delete_group_text_, &delete_stamp_}) {
        // The Statement destructors still run after this body. Clearing each handle turns their
        // finalize into a call on null, which does nothing, instead of a second finalize of the
        // same statement.
        sqlite3_finalize(s->get());
        *s->out() = nullptr;
    }
    sqlite3_close(db_);
}

std::string Database::error() const {
    return db_ ? sqlite3_errmsg(db_) : "no database";
}

bool Database::exec(const char *sql) {
    return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

bool Database::prepare(Statement *s, const char *sql) {
    // The new handle overwrites what `s` held without finalizing it, so `s` must be empty. The
    // persistent flag tells SQLite that the statement will be kept and reused.
    return sqlite3_prepare_v3(db_, sql, -1, SQLITE_PREPARE_PERSISTENT, s->out(), nullptr) ==
           SQLITE_OK;
}

bool Database::create_schema(std::string *error) {
    // Takes the write lock before looking at the file, so no other connection can add tables
    // between the check and the creation.
    if (!exec("BEGIN IMMEDIATE")) {
        *error = this->error();
        return false;
    }
    // A file that already holds other tables is somebody else's database.
    Statement count;
    // A failure to prepare or step counts as not empty, so the tables are created only after a
    // count of 0 was really read.
    bool empty = prepare(&count, "SELECT count(*) FROM sqlite_master") &&
                 sqlite3_step(count.get()) == SQLITE_ROW &&
                 sqlite3_column_int(count.get(), 0) == 0;
    sqlite3_reset(count.get());
    if (!empty) {
        exec("ROLLBACK");
        *error = "not a kvxhost crawl database";
        return false;
    }
    std::string version = "PRAGMA user_version = " + std::to_string(kSchemaVersion);
    if (!exec(kSchema) || !exec(version.c_str()) || !exec("COMMIT")) {
        *error = this->error();
        // The message was copied first, since the rollback replaces the connection's last error.
        exec("ROLLBACK");
        return false;
    }
    return true;
}

bool Database::open(const std::string &path, bool create, std::string *error) {
    int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0);
    int rc = sqlite3_open_v2(path.c_str(), &db_, flags, nullptr);
    // With `create` there is no second try, as a crawl has to write. The failed open can leave a
    // handle behind, which must be closed before `db_` is overwritten.
    if (rc != SQLITE_OK && !create) {
        // A database the user may only read can still be searched.
        sqlite3_close(db_);
        db_ = nullptr;
        rc = sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
    }
    if (rc != SQLITE_OK) {
        *error = db_ ? sqlite3_errmsg(db_) : "out of memory";
        return false;
    }
    // A statement that meets another connection's lock keeps trying for up to 10 seconds before it
    // fails as busy.
    sqlite3_busy_timeout(db_, 10000);
    sqlite3_extended_result_codes(db_, 1);

    Statement version;
    // Opening does not yet read the file, so this first query is what finds out whether it is a
    // database at all.
    if (!prepare(&version, "PRAGMA user_version") || sqlite3_step(version.get()) != SQLITE_ROW) {
        *error = this->error();  // "file is not a database", for one
        return false;
    }
    int v = sqlite3_column_int(version.get(), 0);
    sqlite3_reset(version.get());  // a statement left running holds a transaction open
    // A new file has version 0. So 0 with `create` leads to the tables being made, 0 without it is
    // refused, and 2 is refused either way as another version.
    if (v == 0 && create) {
        if (!create_schema(error)) return false;
    } else if (v != kSchemaVersion) {
        *error = v == 0 ? "not a kvxhost crawl database"
                        : "a crawl database of another version (" + std::to_string(v) + ")";
        return false;
    }
    // Comes after the tables are committed, because the journal mode cannot change to WAL inside a
    // transaction. WAL stays with the file, but the synchronous setting belongs to the connection
    // and is set at each open.
    if (create && (!exec("PRAGMA journal_mode = WAL") || !exec("PRAGMA synchronous = NORMAL"))) {
        *error = this->error();
        return false;
    }

    // These three only read, so they are prepared for a read-only file too. The UNION also finds
    // groups that have documents but no stamp, and gives each group once.
    if (!prepare(&get_stamp_, "SELECT last_crawl_start FROM groups WHERE id = ?1") ||
        !prepare(&known_groups_,
                 "SELECT id FROM groups UNION SELECT DISTINCT grp FROM documents") ||
        !prepare(&group_docs_, "SELECT id, docno, rc, modified FROM documents WHERE grp = ?1")) {
        *error = this->error();
        return false;
    }
    if (!create) return true;
    // On a known identifier the upsert changes the row in place and keeps its `docno`, which the
    // text is filed under; replacing the row could give it a new number. RETURNING gives the
    // number for new and changed rows alike.
    if (!prepare(&set_stamp_,
                 "INSERT INTO groups(id, last_crawl_start) VALUES(?1, ?2) "
                 "ON CONFLICT(id) DO UPDATE SET last_crawl_start = excluded.last_crawl_start") ||
        !prepare(&upsert_doc_,
                 "INSERT INTO documents(id, grp, title, format, code_page, language, bytes, rc,"
                 " failed_in, diag, modified, crawled_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8,"
                 " ?9, ?10, ?11, ?12) ON CONFLICT(id) DO UPDATE SET grp = excluded.grp,"
                 " title = excluded.title, format = excluded.format,"
                 " code_page = excluded.code_page, language = excluded.language,"
                 " bytes = excluded.bytes, rc = excluded.rc, failed_in = excluded.failed_in,"
                 " diag = excluded.diag, modified = excluded.modified,"
                 " crawled_at = excluded.crawled_at RETURNING docno") ||
        !prepare(&delete_text_, "DELETE FROM text_index WHERE rowid = ?1") ||
        !prepare(&insert_text_, "INSERT INTO text_index(rowid, title, text) VALUES(?1, ?2, ?3)") ||
        !prepare(&delete_doc_, "DELETE FROM documents WHERE docno = ?1") ||
        !prepare(&delete_group_text_,
                 "DELETE FROM text_index WHERE rowid IN "
                 "(SELECT docno FROM documents WHERE grp = ?1)") ||
        !prepare(&delete_group_docs_, "DELETE FROM documents WHERE grp = ?1") ||
        !prepare(&delete_stamp_, "DELETE FROM groups WHERE id = ?1")) {
        *error = this->error();
        return false;
    }
    return true;
}

bool Database::begin() { return exec("BEGIN IMMEDIATE"); }
bool Database::commit() { return exec("COMMIT"); }
void Database::rollback() {
    // SQLite ends the transaction itself after some errors, such as a full disk. Autocommit is
    // then on again, and a ROLLBACK would only fail.
    if (!sqlite3_get_autocommit(db_)) exec("ROLLBACK");
}

bool Database::group_stamp(const std::string &group, std::string *iso, bool *found) {
    sqlite3_stmt *s = get_stamp_.get();
    bind(s, 1, group);
    int rc = sqlite3_step(s);
    *found = rc == SQLITE_ROW;
    if (*found) *iso = column(s, 0);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    // No stamp is a success with `*found` false and `*iso` untouched; false is returned only for a
    // database error.
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

bool Database::set_group_stamp(const std::string &group, const std::string &iso) {
    sqlite3_stmt *s = set_stamp_.get();
    bind(s, 1, group);
    bind(s, 2, iso);
    return run(s);
}

bool Database::known_groups(std::vector<std::string> *out) {
    sqlite3_stmt *s = known_groups_.get();
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) out->push_back(column(s, 0));
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

bool Database::group_documents(const std::string &group,
                               std::unordered_map<std::string, KnownDocument> *out) {
    sqlite3_stmt *s = group_docs_.get();
    bind(s, 1, group);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        KnownDocument k;
        k.docno = sqlite3_column_int64(s, 1);
        // Code 0 means the text was stored; a document whose reading failed is listed as well,
        // with `indexed` false.
        k.indexed = sqlite3_column_int64(s, 2) == 0;
        k.modified = column(s, 3);
        (*out)[column(s, 0)] = k;
    }
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    return rc == SQLITE_DONE;
}

bool Database::store_document(const DocumentRecord &r, const std::string &text) {
    sqlite3_stmt *s = upsert_doc_.get();
    bind(s, 1, r.id);
    bind(s, 2, r.group);
    bind(s, 3, r.title);
    sqlite3_bind_int(s, 4, r.format);
    sqlite3_bind_int(s, 5, r.code_page);
    sqlite3_bind_int(s, 6, r.language);
    sqlite3_bind_int64(s, 7, r.bytes);
    sqlite3_bind_int64(s, 8, r.rc);
    bind(s, 9, r.failed_in);
    bind(s, 10, r.diag);
    bind(s, 11, r.modified);
    bind(s, 12, r.crawled_at);
    int rc = sqlite3_step(s);
    int64_t docno = rc == SQLITE_ROW ? sqlite3_column_int64(s, 0) : 0;
    // The first step gives the row with the number; the statement is complete only when a second
    // one reports SQLITE_DONE.
    if (rc == SQLITE_ROW) rc = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (rc != SQLITE_DONE || docno == 0) return false;

    // The old text goes in every case: a document that failed now is no
    // longer found by the words it once held.
    sqlite3_bind_int64(delete_text_.get(), 1, docno);
    // Deleting a number that has no text also succeeds, so a new document passes through here like
    // a known one.
    if (!run(delete_text_.get())) return false;
    // A failed document keeps its row, with code and diagnostics, but gets no text.
    if (r.rc != 0) return true;
    sqlite3_stmt *t = insert_text_.get();
    sqlite3_bind_int64(t, 1, docno);
    bind(t, 2, r.title);
    bind(t, 3, text);
    return run(t);
}

bool Database::delete_document(int64_t docno) {
    sqlite3_bind_int64(delete_text_.get(), 1, docno);
    if (!run(delete_text_.get())) return false;
    sqlite3_bind_int64(delete_doc_.get(), 1, docno);
    return run(delete_doc_.get());
}

bool Database::delete_group(const std::string &group, uint64_t *removed) {
    // The text goes first, as its statement finds the numbers through the group's rows in
    // `documents`; with those gone it would match nothing.
    bind(delete_group_text_.get(), 1, group);
    if (!run(delete_group_text_.get())) return false;
    bind(delete_group_docs_.get(), 1, group);
    if (!run(delete_group_docs_.get())) return false;
    *removed += static_cast<uint64_t>(sqlite3_changes(db_));
    // The number of changes had to be read before this, as SQLite reports only the latest
    // statement's. It is added to `*removed`: 3 documents on top of 5 make 8.
    bind(delete_stamp_.get(), 1, group);
    return run(delete_stamp_.get());
}

bool Database::search(const std::string &query, int64_t limit, std::vector<SearchHit> *out,
                      std::string *error) {
    // The ranking and the snippet come from the FTS5 query itself; the join
    // only adds the identifier.
    Statement s;
    // The limit applies inside, before the join, so identifiers are looked up for the best matches
    // only. A join need not keep the order of its input, hence the second ORDER BY.
    if (!prepare(&s,
                 "SELECT d.id, d.title, h.snip, h.score FROM ("
                 "  SELECT rowid, snippet(text_index, -1, '[', ']', '...', 12) AS snip,"
                 "         bm25(text_index) AS score"
                 "  FROM text_index WHERE text_index MATCH ?1 ORDER BY score LIMIT ?2"
                 ") AS h JOIN documents AS d ON d.docno = h.rowid ORDER BY h.score")) {
        *error = this->error();
        return false;
    }
    bind(s.get(), 1, query);
    sqlite3_bind_int64(s.get(), 2, limit);
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        SearchHit h;
        h.id = column(s.get(), 0);
        h.title = column(s.get(), 1);
        h.snippet = column(s.get(), 2);
        // bm25 gives better matches lower numbers, so the sign is turned: -2.5 becomes 2.5, and a
        // higher score is better for the caller.
        h.score = -sqlite3_column_double(s.get(), 3);
        out->push_back(std::move(h));
    }
    // `query` is an FTS5 expression, so a syntax error in it shows up here, when the statement
    // runs, not when it is prepared.
    if (rc != SQLITE_DONE) {
        *error = this->error();
        return false;
    }
    return true;
}

}  // namespace kvxhost
