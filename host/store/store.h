// The index store: what the crawl writes and the searches read, behind one
// interface. A store is a folder (the --db PATH) holding a Xapian database
// and the lock file of the crawl that writes it. Each document is one entry
// with its fields, its attributes and the outcome of the crawl that read it;
// each group the crawl walked remembers the start of that crawl. A commit
// makes the documents and the crawl state written since the last one
// durable together, so the index on disk is always that of a commit.
//
// A search may read several indexes at once, local folders and indexes
// that other file servers serve over the engine's remote protocol
// (host/store/sources.h): every index records the name of the file server
// whose documents it holds.
//
// Concurrency: one Writer per store at a time, held by an exclusive lock on
// the folder's lock file (a second one is told the holder's process id, or
// waits); any number of Readers at once, also while a Writer commits, and
// without write access. Neither object may be used from several threads at
// once. Errors are thrown as store::Error; nothing else escapes.
#ifndef KVX_HOST_STORE_STORE_H
#define KVX_HOST_STORE_STORE_H

#include <sys/types.h>

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace kvxhost::store {

// What went wrong; the commands choose their message and exit status by it.
enum class Problem {
    missing,        // no index at the path (a Reader's, or a Writer's parent folder)
    earlier_format, // the path holds a crawl database of an earlier kvxhost (SQLite)
    not_index,      // the path holds something else; it is left alone
    other_version,  // an index of a version this kvxhost does not read
    locked,         // another crawl holds the index (Error::pid says which)
    no_access,      // permission denied, or a read-only file system
    full,           // no space left on the device
    bad_query,      // the query cannot run: too long, or a filter date that is none
    failed,         // any other failure of the engine or the file system
};

class Error : public std::runtime_error {
public:
    Error(Problem p, const std::string &what, pid_t pid = 0)
        : std::runtime_error(what), problem_(p), pid_(pid) {}
    Problem problem() const { return problem_; }
    pid_t pid() const { return pid_; }  // the lock holder, for Problem::locked (0: unknown)

private:
    Problem problem_;
    pid_t pid_;
};

enum class Kind : uint8_t { file, mail };
enum class Language : uint8_t { unknown, english, german };

// The searchable fields, each indexed under a prefix of its own.
enum class Field : uint8_t { title, from, to, cc, attachment, text };
inline constexpr size_t kFieldCount = 6;

const char *kind_name(Kind k);          // "file", "mail"
const char *language_name(Language l);  // "unknown", "english", "german"

// One document as the crawl prepared it: handed whole to Writer::put.
struct Document {
    std::string id;     // as the module listed it (bytes, passed back unchanged)
    std::string group;  // the group it was listed in, ending in a backslash
    Kind kind = Kind::file;
    Language language = Language::unknown;

    // The module's answers; -1 where the access did not get that far.
    int format = -1;
    int code_page = -1;
    int language_code = -1;
    uint64_t bytes = 0;  // content bytes delivered

    // The outcome: rc 0 read and indexed, else the failing call's return code.
    uint32_t rc = 0;
    std::string failed_in;  // "" or the failing call: "access", "read"
    std::string diag;       // its diagnostic text, or a note such as "truncated"

    std::string modified;    // the listed timestamp (ISO local time), "" when none came
    std::string date;        // the document's own date (ISO), for filters and sorting
    std::string crawled_at;  // ISO local time

    // How the text was made: the version of the text extraction (0: none,
    // the raw bytes were taken as text), what it found ("text", "message",
    // "damaged", "raw"; "" when the document was not read), the character
    // sets the text was read as, and whether a limit cut the content or a field.
    int extraction_version = 0;
    std::string extraction;
    std::string charset;
    bool truncated = false;

    // UTF-8 texts; the title is kept for every document, the fields are
    // indexed only when rc is 0.
    std::array<std::string, kFieldCount> fields;
    std::string &field(Field f) { return fields[static_cast<size_t>(f)]; }
    const std::string &field(Field f) const { return fields[static_cast<size_t>(f)]; }
};

// A stored document as an incremental crawl of its group needs it.
struct KnownDocument {
    bool indexed = false;  // read and indexed (rc 0) the last time
    std::string modified;  // its listed timestamp when it was read
    int extraction_version = 0;  // of the text extraction that read it (0: none)
    std::string since;     // the start of the last crawl of its group that the
                           // shard holding it recorded; "" when none did
};

// An index holds its documents in 1 to kMaxShards shards, chosen when it is
// made; each document lives in the one its identifier names, whichever
// crawl writes it. Each shard records the crawl state of its own documents,
// so a commit of one shard is complete without the others.
inline constexpr unsigned kMaxShards = 8;
unsigned shard_of(const std::string &id, unsigned shard_count);

class Writer {
public:
    struct Options {
        mode_t mode = 0700;  // of a new index's folder; the files in it follow that mode
        bool wait = false;   // wait for another crawl's lock instead of failing
        // Called once before waiting, with the holder's process id (0: unknown).
        std::function<void(pid_t)> on_wait;
        // Index the stems of the words too (off only to measure their cost;
        // the next crawl with them reads the documents put without again).
        bool stemming = true;
        unsigned shards = 1;  // of a new index, 1 to kMaxShards
        // False: hold the lock and read the crawl state, but write no shard
        // (a crawl whose worker processes write them, see open_shards).
        bool write = true;
    };

    // Opens the index at `path` for writing, creating it when the path does
    // not exist: the new folder is made beside it under a temporary name and
    // renamed into place, so two crawls starting together never see half an
    // index. Throws Error (locked, no_access, earlier_format, not_index, ...)
    // before anything is changed.
    static Writer open(const std::string &path, const Options &options);

    // Opens the shards `shards` of the index at `path` for writing, without
    // the folder's lock: for a worker process of the crawl that holds it.
    // Such a Writer puts, removes and commits; it does not read the state.
    // `stemming` as in Options.
    static Writer open_shards(const std::string &path, const std::vector<unsigned> &shards,
                              bool stemming);

    Writer(Writer &&) noexcept;
    Writer &operator=(Writer &&) noexcept;
    ~Writer();  // discards what was not committed, releases the lock

    bool created() const;  // this Writer made the index
    unsigned shard_count() const;

    // The name of the file server whose documents the index holds, as its
    // first crawl recorded it ("" when none did); set_host_name records it
    // with the next commit, in every shard.
    std::string host_name();
    void set_host_name(const std::string &name);

    // The crawl state. Reads see what this Writer put since its last commit,
    // and of the shards it does not write what was committed last.
    // group_start is the earliest any shard recorded; set_group_start
    // records it in every shard this Writer writes.
    std::optional<std::string> group_start(const std::string &group);
    void set_group_start(const std::string &group, const std::string &iso);
    // Every group that has a crawl start or holds documents.
    std::vector<std::string> groups();
    // How many documents in `within` (groups, each with everything below it;
    // empty: the whole index) were read by another version of the text
    // extraction than `version`.
    uint64_t documents_not_of_extraction(int version, const std::vector<std::string> &within);
    std::unordered_map<std::string, KnownDocument> group_documents(const std::string &group);
    // How many documents `group` and the groups below it hold.
    uint64_t documents_within(const std::string &group);

    // Adds the document or replaces the one with its identifier, in its
    // shard, which this Writer must write.
    void put(const Document &d);
    // Removes one document (its shard written here); false when none has
    // that identifier.
    bool remove(const std::string &id);
    // Removes a group's crawl start and its documents from the shards
    // written here; returns how many.
    uint64_t remove_group(const std::string &group);

    // Makes everything since the last commit durable. After a throw nothing
    // of it was committed and the Writer is closed (every further call throws).
    void commit();

private:
    struct Impl;
    explicit Writer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

enum class Sort { relevance, date };

// A search: the user's text and the filters (host/store/query.h says how
// the text is read).
struct Query {
    std::string text;  // words, "a phrase", prefix*, AND, OR, NOT, -word, field:word
    std::vector<std::string> within;  // groups: each one and everything below it
    std::vector<Kind> kinds;          // empty: every kind
    std::vector<Language> languages;  // empty: every language
    std::string since, until;  // ISO date or date-time of the document's date; "" open
    Sort sort = Sort::relevance;  // date: newest first
    size_t offset = 0;
    size_t limit = 10;
    bool stemming = true;  // words also find their inflections (off only to measure that)
    // File servers (Hit::server): only their indexes are searched; empty:
    // every index.
    std::vector<std::string> servers;
};

// A run of snippet text, matched by the query or not.
struct SnippetPart {
    std::string text;
    bool match = false;
};

struct Hit {
    std::string id;
    std::string group;
    std::string title;
    std::string from, to, cc;  // a message's senders and recipients, decoded
    std::string charset;       // what its text was read as
    Kind kind = Kind::file;
    Language language = Language::unknown;
    std::string date;  // ISO
    double score = 0;  // BM25, higher is better
    std::vector<SnippetPart> snippet;
    size_t database = 0;  // which of the Reader's sources holds it
    // The file server whose document it is, and whether that is this
    // machine, whose client module can tell the document's attributes:
    // true for a hit of a local index that records this machine's name, or
    // no name (an index of an earlier kvxhost).
    std::string server;
    bool own = true;
};

// An index left out of a search: a remote one that did not answer within
// the time limit, or could not be reached, or holds no index this kvxhost
// reads.
struct Missing {
    std::string source;  // as Source::label() writes it
    std::string server;  // the name it recorded, "" when it never answered
    std::string reason;
};

struct Result {
    uint64_t estimated = 0;  // matches in all, estimated
    bool plain_words = false;  // the text's syntax was not understood: read as plain words
    std::vector<Hit> hits;
    std::vector<Missing> missing;  // in the order of the sources
    // How many file servers the search was meant to cover (answering or
    // not); above 1, an identifier alone no longer says which document.
    size_t servers = 1;
};

struct Source;  // host/store/sources.h

struct ReadOptions {
    // The longest a remote index may take to connect and for each of its
    // answers; past it the index is left out of the search.
    std::chrono::milliseconds remote_timeout{5000};
    // This machine's name, which an index of its own records; "": the name
    // the system gives (this_host_name()).
    std::string this_host;
};

// How a search's matches spread, for narrowing it: the matches per group
// they were listed in, per kind, per language and per year of their date.
// Counted over every match up to kFacetSample of them; past that over the
// matches the engine looked at, scaled to the estimate (exact is false).
// Documents an index of an earlier kvxhost holds count in no facet until a
// crawl writes them again.
constexpr size_t kFacetSample = 10000;
struct Facets {
    bool exact = true;
    std::vector<std::pair<std::string, uint64_t>> groups;     // by group identifier
    std::vector<std::pair<Kind, uint64_t>> kinds;             // the kinds that occur
    std::vector<std::pair<Language, uint64_t>> languages;     // the languages that occur
    std::vector<std::pair<std::string, uint64_t>> years;      // "2024", newest first
};

class Reader {
public:
    // Opens the indexes at `paths` read-only, searched as one. Throws Error
    // (missing, earlier_format, not_index, no_access, ...).
    static Reader open(const std::vector<std::string> &paths);

    // Opens the indexes of `sources`, searched as one with the ranking
    // statistics of all: the local ones as above, throwing Error; the remote
    // ones each over a connection of its own, all at once, each within the
    // time limit. A remote index that fails is left out of the searches
    // until it answers again (Result::missing); it never makes this throw.
    static Reader open(const std::vector<Source> &sources, const ReadOptions &options);

    Reader(Reader &&) noexcept;
    Reader &operator=(Reader &&) noexcept;
    ~Reader();

    // The best `limit` hits after `offset`; the stored fields and the snippet
    // are read for those alone. Throws Error (bad_query, with words for the
    // user, for a query too long or a filter date that is none; never for
    // the syntax of the text). Each search sees the latest commit of every
    // index: one a crawl changed since the last search is read anew, and a
    // remote index that was left out is tried again. A remote index that
    // fails during the search is left out of it and the search runs again on
    // the others.
    Result search(const Query &q);
    // The same, counting the matches' facets into *facets as well.
    Result search(const Query &q, Facets *facets);

    // The stored document with identifier `id`, as a hit without score or
    // snippet; nullopt when the index holds none. Identifiers are per file
    // server: `server` names whose ("": this machine's own first, else any).
    std::optional<Hit> find(const std::string &id, const std::string &server = "");

    // `text` whole, split into runs that `query_text` matches and runs it does
    // not (the same matching as the snippets', stemmed matches marked by the
    // stems of `language`). Throws Error.
    std::vector<SnippetPart> mark_matches(const std::string &query_text, const std::string &text,
                                          Language language);

private:
    struct Impl;
    explicit Reader(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace kvxhost::store

#endif
