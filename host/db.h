// The crawl database: an SQLite file holding, for every document the crawl
// found, its attributes and the outcome of reading it (table documents), its
// text in an FTS5 full-text table (text_index, rowid = documents.docno), and
// for every group a crawl walked from, the time that crawl started (table
// groups), which the next crawl of that group passes as its FID_DTMR filter.
//
// One Database is one connection, used from one thread. The crawl writes in
// WAL mode, one transaction per group (or batch), so a search may read the
// database while a crawl runs.
#ifndef KVX_HOST_DB_H
#define KVX_HOST_DB_H

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

struct sqlite3;
struct sqlite3_stmt;

namespace kvxhost {

// A prepared statement, finalized with its owner.
class Statement {
public:
    Statement() = default;
    ~Statement();
    Statement(const Statement &) = delete;
    Statement &operator=(const Statement &) = delete;
    sqlite3_stmt *get() const { return stmt_; }
    sqlite3_stmt **out() { return &stmt_; }

private:
    sqlite3_stmt *stmt_ = nullptr;
};

// What one crawl learnt about one document.
struct DocumentRecord {
    std::string id;     // as the module listed it (bytes, passed back unchanged)
    std::string group;  // the group it was listed in
    std::string title;  // UTF-8
    int format = -1;    // -1: the access did not get that far
    int code_page = -1;
    int language = -1;
    int64_t bytes = 0;  // content bytes delivered
    uint32_t rc = 0;    // 0 read and indexed; else the failing call's return code
    std::string failed_in;  // "" or the failing call: "access", "read"
    std::string diag;       // its diagnostic text, or a note such as "truncated"
    std::string modified;   // the listed timestamp (ISO), empty when none came
    std::string crawled_at; // local time, YYYY-MM-DDTHH:MM:SS
};

// A document already in the database, as a group's crawl needs it.
struct KnownDocument {
    int64_t docno = 0;
    bool indexed = false;  // read and indexed (rc 0) the last time
    std::string modified;  // its listed timestamp when it was read (ISO)
};

struct SearchHit {
    std::string id;
    std::string title;
    std::string snippet;
    double score = 0;  // bm25 relevance, higher is better
};

class Database {
public:
    Database() = default;
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    // Opens the database; with `create` a missing file is created with the
    // schema. False with *error when it cannot be opened or is not a crawl
    // database of this version.
    bool open(const std::string &path, bool create, std::string *error);

    bool begin();
    bool commit();
    void rollback();

    // The group's last crawl start; false on a database error, *found false
    // when the group has none.
    bool group_stamp(const std::string &group, std::string *iso, bool *found);
    bool set_group_stamp(const std::string &group, const std::string &iso);
    // Every group the database knows: those with a crawl start and those
    // that hold documents.
    bool known_groups(std::vector<std::string> *out);
    // The documents of one group.
    bool group_documents(const std::string &group,
                         std::unordered_map<std::string, KnownDocument> *out);
    // Inserts or replaces a document; `text` is indexed when rc is 0.
    bool store_document(const DocumentRecord &r, const std::string &text);
    bool delete_document(int64_t docno);
    // Removes a group's crawl start and every document listed in it; adds
    // the number of documents removed to *removed.
    bool delete_group(const std::string &group, uint64_t *removed);

    // FTS5 MATCH ranked by bm25. False with *error (for a malformed query,
    // the engine's message).
    bool search(const std::string &query, int64_t limit, std::vector<SearchHit> *out,
                std::string *error);

    // The last error of the connection.
    std::string error() const;

private:
    bool exec(const char *sql);
    bool prepare(Statement *s, const char *sql);
    bool create_schema(std::string *error);

    sqlite3 *db_ = nullptr;
    Statement get_stamp_, set_stamp_, known_groups_, group_docs_, upsert_doc_, delete_text_,
        insert_text_, delete_doc_, delete_group_docs_, delete_group_text_, delete_stamp_;
};

}  // namespace kvxhost

#endif
