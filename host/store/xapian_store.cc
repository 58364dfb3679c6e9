// The index store on a Xapian database (glass). Each document is one entry
// (its terms and values as host/store/schema.h lays them out, and as data
// every attribute, the title and the beginning of the text, which the
// snippets are made from); the metadata holds the index format, the name
// of the file server whose documents it holds and, per group, the start of the last crawl that walked it. Metadata keys longer
// than the engine allows keep their first bytes and a hash of the whole.
//
// An index made now is a folder of shards, shard-0 ... shard-N-1, each a
// database of its own with the documents whose identifier hashes to it and
// the group times that vouch for those documents, and a stub file XAPIANDB
// that names them, through which the engine's tools open the index as one.
// An index of the first layout is one database in the folder itself: a
// single shard.
//
// A Writer keeps one transaction open in each shard it writes from its first
// change to the next commit, so an error, a kill or a destruction before the
// commit leaves each shard as its previous commit made it.
#include <sys/stat.h>
#include <unistd.h>
#include <xapian.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>

#include "host/store/engine.h"
#include "host/store/folder.h"
#include "host/store/query.h"
#include "host/store/schema.h"
#include "host/store/shard_set.h"
#include "host/store/sources.h"
#include "host/store/store.h"

namespace kvxhost::store {

namespace {

constexpr char kFormatKey[] = "kvxhost:format";
constexpr char kFormatSingle[] = "1";   // one database, the folder itself
constexpr char kFormatSharded[] = "2";  // shard-0 ... shard-N-1 in the folder
constexpr char kShardsKey[] = "kvxhost:shards";
constexpr char kShardKey[] = "kvxhost:shard";
constexpr char kStubFile[] = "XAPIANDB";
constexpr char kGroupKey[] = "kvxhost:group:";

// The text kept for snippets: its beginning, as far as this.
constexpr size_t kSnippetSource = 256 * 1024;
constexpr size_t kSnippetLength = 80;  // bytes of text a snippet aims at
constexpr int kReadAttempts = 50;

std::string group_key(std::string_view g) { return bounded_term(kGroupKey, g); }

// "C:\A\B\" -> "C:\", "C:\A\", "C:\A\B\".
std::vector<std::string> group_and_above(const std::string &group) {
    std::vector<std::string> out;
    for (size_t i = group.find('\\'); i != std::string::npos; i = group.find('\\', i + 1))
        out.push_back(group.substr(0, i + 1));
    if (out.empty() || out.back() != group) out.push_back(group);
    return out;
}

// --- records ---------------------------------------------------------------
// A record is a sequence of (tag byte, length, bytes), the length a
// little-endian base-128 number. Unknown tags are passed by, so a later
// version may add some.

class RecordWriter {
public:
    RecordWriter &put(char tag, std::string_view v) {
        out_ += tag;
        for (uint64_t n = v.size();; n >>= 7) {
            if (n < 0x80) {
                out_ += static_cast<char>(n);
                break;
            }
            out_ += static_cast<char>(0x80 | (n & 0x7F));
        }
        out_.append(v);
        return *this;
    }
    RecordWriter &put(char tag, int64_t v) { return put(tag, std::to_string(v)); }
    std::string str() && { return std::move(out_); }

private:
    std::string out_;
};

// Calls each(tag, value) in order; stops at the first damaged entry.
template <class Each>
void read_record(std::string_view r, Each &&each) {
    size_t p = 0;
    while (p < r.size()) {
        char tag = r[p++];
        uint64_t n = 0;
        int shift = 0;
        for (;;) {
            if (p >= r.size() || shift > 56) return;
            auto b = static_cast<unsigned char>(r[p++]);
            n |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) break;
            shift += 7;
        }
        if (n > r.size() - p) return;
        each(tag, r.substr(p, n));
        p += n;
    }
}

int64_t to_number(std::string_view s) {
    int64_t v = 0;
    bool negative = !s.empty() && s[0] == '-';
    for (size_t i = negative ? 1 : 0; i < s.size(); ++i) v = v * 10 + (s[i] - '0');
    return negative ? -v : v;
}

// Tags of the document data.
enum : char {
    kTagId = 'i', kTagGroup = 'g', kTagKind = 'k', kTagLanguage = 'l', kTagFormat = 'f',
    kTagCodePage = 'c', kTagLanguageCode = 'n', kTagBytes = 'b', kTagRc = 'r',
    kTagFailedIn = 'w', kTagDiag = 'd', kTagModified = 'm', kTagDate = 't',
    kTagCrawledAt = 'a', kTagTitle = 'T', kTagSnippetText = 'x', kTagFrom = 'F', kTagTo = 'O',
    kTagCc = 'C', kTagCharset = 'h', kTagExtraction = 'e', kTagExtractionVersion = 'v',
    kTagTruncated = 'u', kTagTermsVersion = 's',
};

// The first kSnippetSource bytes of UTF-8 text, not cutting a character.
std::string snippet_source(const std::string &text) {
    size_t n = std::min(text.size(), kSnippetSource);
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    return text.substr(0, n);
}

std::string document_data(const Document &d) {
    RecordWriter w;
    w.put(kTagId, d.id)
        .put(kTagGroup, d.group)
        .put(kTagKind, kind_name(d.kind))
        .put(kTagLanguage, language_name(d.language))
        .put(kTagFormat, int64_t{d.format})
        .put(kTagCodePage, int64_t{d.code_page})
        .put(kTagLanguageCode, int64_t{d.language_code})
        .put(kTagBytes, static_cast<int64_t>(d.bytes))
        .put(kTagRc, int64_t{d.rc})
        .put(kTagFailedIn, d.failed_in)
        .put(kTagDiag, d.diag)
        .put(kTagModified, d.modified)
        .put(kTagDate, d.date)
        .put(kTagCrawledAt, d.crawled_at)
        .put(kTagTitle, d.field(Field::title))
        .put(kTagExtractionVersion, int64_t{d.extraction_version});
    if (d.rc == 0) {
        w.put(kTagFrom, d.field(Field::from))
            .put(kTagTo, d.field(Field::to))
            .put(kTagCc, d.field(Field::cc))
            .put(kTagCharset, d.charset)
            .put(kTagExtraction, d.extraction)
            .put(kTagTruncated, int64_t{d.truncated})
            .put(kTagSnippetText, snippet_source(d.field(Field::text)));
    }
    return std::move(w).str();
}

// The crawl state: the outcome, the listed timestamp, the identifier and
// the version of the terms the document was indexed under (0: without its
// stems); a state without a version is of the first version.
std::string state_value(const Document &d, bool stemming) {
    RecordWriter w;
    w.put(kTagRc, int64_t{d.rc})
        .put(kTagModified, d.modified)
        .put(kTagId, d.id)
        .put(kTagExtractionVersion, int64_t{d.extraction_version})
        .put(kTagTermsVersion, int64_t{stemming ? kTermsVersion : 0});
    return std::move(w).str();
}

Kind kind_of(std::string_view s) { return s == "mail" ? Kind::mail : Kind::file; }
Language language_of(std::string_view s) {
    return s == "english" ? Language::english
           : s == "german" ? Language::german
                           : Language::unknown;
}

// --- errors ----------------------------------------------------------------

// The engine tells the system error of a failure in its error string, or
// in the text of the failure it led to.
bool system_error_is(const Xapian::Error &e, int err) {
    const char *s = e.get_error_string();
    const char *text = std::strerror(err);
    return (s && std::strcmp(s, text) == 0) || e.get_msg().find(text) != std::string::npos;
}

// `doing` ("" for nothing) leads the text.
Error translate(const Xapian::Error &e, const std::string &doing) {
    std::string text = (doing.empty() ? "" : doing + ": ") + e.get_msg();
    if (const char *s = e.get_error_string()) text += std::string(" (") + s + ")";
    if (system_error_is(e, ENOSPC) || system_error_is(e, EDQUOT))
        return Error(Problem::full, text);
    if (system_error_is(e, EACCES) || system_error_is(e, EPERM) || system_error_is(e, EROFS))
        return Error(Problem::no_access, text);
    if (std::strcmp(e.get_type(), "DatabaseLockError") == 0) return Error(Problem::locked, text);
    if (std::strcmp(e.get_type(), "DatabaseVersionError") == 0)
        return Error(Problem::other_version, text);
    return Error(Problem::failed, text);
}

// The engine makes its files (at its creation, and at commits) with the
// process's umask; while it does, the umask follows the folder's mode, so
// that a folder open to its group has files its group may read.
class FolderUmask {
public:
    explicit FolderUmask(mode_t folder_mode) : saved_(umask(~folder_mode & 0777)) {}
    ~FolderUmask() { umask(saved_); }
    FolderUmask(const FolderUmask &) = delete;
    FolderUmask &operator=(const FolderUmask &) = delete;

private:
    mode_t saved_;
};

mode_t folder_mode(const std::string &path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0700;
}

// Throws unless `path` holds an index (Reader and Writer alike).
void expect_index(const std::string &path) {
    std::string detail;
    switch (inspect_path(path, &detail)) {
    case PathKind::index: return;
    case PathKind::missing: throw Error(Problem::missing, "no index at " + path);
    case PathKind::earlier_format:
        throw Error(Problem::earlier_format,
                    path + " is a crawl database of an earlier kvxhost version");
    case PathKind::unreadable: throw Error(Problem::no_access, path + ": " + detail);
    case PathKind::other: throw Error(Problem::not_index, path + " is " + detail);
    }
}

// Throws unless `db` carries the format `expected`.
void expect_format(const Xapian::Database &db, const std::string &path, const char *expected) {
    std::string f = db.get_metadata(kFormatKey);
    if (f.empty()) throw Error(Problem::not_index, path + " holds no kvxhost index");
    if (f != expected)
        throw Error(Problem::other_version,
                    path + " is an index of another kvxhost version (format " + f + ")");
}

// Opens a database read-only; a crawl that commits twice while this opens
// makes the revision opened go away, and the next one is opened.
template <class Check>
Xapian::Database open_reading(const std::string &path, Check &&check) {
    for (int attempt = 0;; ++attempt) {
        try {
            Xapian::Database db(path, Xapian::DB_BACKEND_GLASS);
            check(db);
            return db;
        } catch (const Xapian::DatabaseModifiedError &e) {
            if (attempt == kReadAttempts) throw translate(e, "");
        } catch (const Xapian::Error &e) {
            throw translate(e, "");
        }
    }
}

// How an index folder holds its documents: in one database, the folder
// itself (the first layout), or in shards, each a database in a folder of
// its own, with a stub file naming them all for the engine's tools. A
// document lives in the shard its identifier's hash names, so that every
// crawl, whatever its number of processes, finds it in the same one.
struct Layout {
    std::string path;
    unsigned shards = 1;
    bool single = false;
    std::string shard_path(unsigned k) const {
        return single ? path : path + "/shard-" + std::to_string(k);
    }
};

// Checks that the one database of an index in the folder itself is one:
// made so (the first layout), or the shards of an index merged into one by
// the engine's xapian-compact, which keeps the first shard's metadata (as
// a remote index in shards shows it).
void expect_single(const Xapian::Database &db, const std::string &path) {
    std::string f = db.get_metadata(kFormatKey);
    expect_format(db, path, f == kFormatSharded ? kFormatSharded : kFormatSingle);
}

// Checks that the database at shard `k` of `l` is that shard.
void expect_shard(const Xapian::Database &db, const Layout &l, unsigned k) {
    if (l.single) return expect_single(db, l.path);
    expect_format(db, l.shard_path(k), kFormatSharded);
    if (db.get_metadata(kShardKey) != std::to_string(k) ||
        db.get_metadata(kShardsKey) != std::to_string(l.shards))
        throw Error(Problem::not_index, l.shard_path(k) + " is not shard " + std::to_string(k) +
                                            " of " + std::to_string(l.shards));
}

// The layout of the index at `path`; throws Error unless it holds one.
// *first, when given, gets its first shard, opened for reading.
Layout read_layout(const std::string &path, Xapian::Database *first = nullptr) {
    expect_index(path);
    Layout l;
    l.path = path;
    struct stat st {};
    l.single = stat((path + "/iamglass").c_str(), &st) == 0;
    Xapian::Database db0;
    if (l.single) {
        db0 = open_reading(path, [&](const Xapian::Database &db) {
            expect_single(db, path);
        });
        if (first) *first = db0;
        return l;
    }
    db0 = open_reading(l.shard_path(0), [&](const Xapian::Database &db) {
        expect_format(db, path, kFormatSharded);
        std::string n = db.get_metadata(kShardsKey);
        int64_t v = n.empty() || n.find_first_not_of("0123456789") != std::string::npos
                        ? 0
                        : to_number(n);
        if (v < 1 || v > static_cast<int64_t>(kMaxShards))
            throw Error(Problem::not_index, path + " names " + (n.empty() ? "no" : n) +
                                                " shards");
        l.shards = static_cast<unsigned>(v);
    });
    if (first) {
        expect_shard(db0, l, 0);
        *first = db0;
    }
    return l;
}

// Fills a new index folder with `shards` empty shards and their stub.
void make_shards(const std::string &folder, unsigned shards) {
    std::string stub;
    for (unsigned k = 0; k < shards; ++k) {
        std::string name = "shard-" + std::to_string(k);
        Xapian::WritableDatabase db(folder + "/" + name,
                                    Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
        db.set_metadata(kFormatKey, kFormatSharded);
        db.set_metadata(kShardsKey, std::to_string(shards));
        db.set_metadata(kShardKey, std::to_string(k));
        db.commit();
        db.close();
        stub += "glass " + name + "\n";
    }
    std::string file = folder + "/" + kStubFile;
    FILE *f = std::fopen(file.c_str(), "we");
    if (!f) throw Error(Problem::failed, file + ": " + std::strerror(errno));
    bool ok = std::fwrite(stub.data(), 1, stub.size(), f) == stub.size();
    ok = std::fflush(f) == 0 && fsync(fileno(f)) == 0 && ok;
    int err = errno;
    if (std::fclose(f) != 0 || !ok)
        throw Error(err == ENOSPC || err == EDQUOT ? Problem::full : Problem::failed,
                    file + ": " + std::strerror(err));
}

}  // namespace

Xapian::Document document_entry(const Document &d, bool stemming) {
    Xapian::Document doc;
    add_text_terms(&doc, d, stemming);
    doc.set_data(document_data(d));
    doc.add_boolean_term(id_term(d.id));
    doc.add_boolean_term(group_term(d.group));
    for (const auto &g : group_and_above(d.group)) doc.add_boolean_term(within_term(g));
    doc.add_boolean_term(kind_term(d.kind));
    doc.add_boolean_term(language_term(d.language));
    doc.add_boolean_term(extraction_term(d.extraction_version));
    if (d.rc != 0) doc.add_boolean_term(kFailedTerm);
    std::string date = compact_time(d.date);
    doc.add_value(kSlotDate, date);
    doc.add_value(kSlotCrawled, compact_time(d.crawled_at));
    doc.add_value(kSlotState, state_value(d, stemming));
    doc.add_value(kSlotGroup, d.group);
    doc.add_value(kSlotKind, kind_name(d.kind));
    doc.add_value(kSlotLanguage, language_name(d.language));
    if (!date.empty()) doc.add_value(kSlotYear, date.substr(0, 4));
    return doc;
}

Error engine_error(const Xapian::Error &e, const std::string &doing) { return translate(e, doing); }

// Of an index in shards the engine tells the first shard's metadata.
void check_index(const Xapian::Database &db, const std::string &name) { expect_single(db, name); }

Xapian::Database open_local_index(const std::string &path) {
    Xapian::Database first;
    Layout layout = read_layout(path, &first);
    // The other shards at once, a thread each: opening one is mostly waiting
    // on its files, and a search process opens them all before anything else.
    std::vector<Xapian::Database> rest(layout.shards - 1);
    std::vector<std::exception_ptr> failed(rest.size());
    auto open_shard = [&](unsigned k) {
        try {
            rest[k - 1] = open_reading(layout.shard_path(k), [&](const Xapian::Database &db) {
                expect_shard(db, layout, k);
            });
        } catch (...) {
            failed[k - 1] = std::current_exception();
        }
    };
    std::vector<std::thread> threads;
    for (unsigned k = 1; k < layout.shards; ++k) {
        try {
            threads.emplace_back(open_shard, k);
        } catch (const std::system_error &) {
            open_shard(k);  // no thread to be had: here
        }
    }
    for (auto &t : threads) t.join();
    for (auto &f : failed)
        if (f) std::rethrow_exception(f);
    Xapian::Database all;
    all.add_database(first);
    for (auto &db : rest) all.add_database(db);
    return all;
}

const char *kind_name(Kind k) { return k == Kind::mail ? "mail" : "file"; }

const char *language_name(Language l) {
    switch (l) {
    case Language::english: return "english";
    case Language::german: return "german";
    case Language::unknown: break;
    }
    return "unknown";
}

// --- Writer ----------------------------------------------------------------

namespace {

constexpr auto kShardLockWait = std::chrono::seconds(10);

// Opens a shard for writing. The crawl's own lock is held already, so a
// shard locked by the engine belongs to a worker of a crawl that ended and
// is dying with it: waited for a while.
Xapian::WritableDatabase open_writing(const std::string &path) {
    auto until = std::chrono::steady_clock::now() + kShardLockWait;
    for (;;) {
        try {
            return Xapian::WritableDatabase(path, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
        } catch (const Xapian::DatabaseLockError &) {
            if (std::chrono::steady_clock::now() > until) throw;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
}

// One shard a Writer writes.
struct WrittenShard {
    unsigned index = 0;
    Xapian::WritableDatabase db;
    bool in_transaction = false;
};

}  // namespace

struct Writer::Impl {
    FolderLock lock;
    Layout layout;
    mode_t mode = 0700;  // of the folder, which its files follow
    std::vector<WrittenShard> written;
    std::vector<int> position;  // shard -> its place in `written`, -1 when not written
    // Every shard, for reading: those written through their writable
    // database (so reads see what is not committed yet), the others opened
    // read-only and brought to their latest commit before each read.
    std::vector<Xapian::Database> parts;
    Xapian::Database all;
    bool reopen_before_reads = false;
    bool stemming = true;
    bool created = false;
    bool closed = false;

    void usable() const {
        if (closed) throw Error(Problem::failed, "the index was closed after an error");
    }
    WrittenShard &shard(unsigned k) {
        int at = k < position.size() ? position[k] : -1;
        if (at < 0)
            throw Error(Problem::failed, "shard " + std::to_string(k) + " is not written here");
        WrittenShard &s = written[static_cast<size_t>(at)];
        if (!s.in_transaction) {
            s.db.begin_transaction(true);
            s.in_transaction = true;
        }
        return s;
    }
    WrittenShard &shard_of_id(const std::string &id) {
        return shard(shard_of(id, layout.shards));
    }
    const Xapian::Database &reading() {
        if (parts.empty()) throw Error(Problem::failed, "this Writer does not read the index");
        if (reopen_before_reads) all.reopen();
        return all;
    }
    // Runs f, turning the engine's errors into Error; a failed change closes
    // the Writer, since the engine's state after it is unknown. A read that
    // a commit elsewhere made go away starts again.
    template <class F>
    auto guarded(const char *doing, F &&f) -> decltype(f()) {
        for (int attempt = 0;; ++attempt) {
            try {
                FolderUmask files(mode);  // the engine makes a table's file when it first needs it
                return f();
            } catch (const Xapian::DatabaseModifiedError &e) {
                if (reopen_before_reads && attempt < kReadAttempts) continue;
                Error err = translate(e, doing);
                close_after_error();
                throw err;
            } catch (const Xapian::Error &e) {
                Error err = translate(e, doing);
                close_after_error();
                throw err;
            }
        }
    }
    void close_after_error() {
        closed = true;
        for (auto &s : written) {
            try {
                if (s.in_transaction) s.db.cancel_transaction();
            } catch (const Xapian::Error &) {
            }
            s.in_transaction = false;
            try {
                s.db.close();
            } catch (const Xapian::Error &) {
            }
        }
    }

    // Opens the shards `which` for writing and, with `readable`, every
    // shard for reading.
    void open_shards(const std::vector<unsigned> &which, bool readable) {
        mode = folder_mode(layout.path);
        position.assign(layout.shards, -1);
        try {
            FolderUmask files(mode);
            for (unsigned k : which) {
                if (k >= layout.shards)
                    throw Error(Problem::failed, layout.path + " has no shard " + std::to_string(k));
                WrittenShard s;
                s.index = k;
                s.db = open_writing(layout.shard_path(k));
                // Checked again under the lock: the index may have changed
                // hands while this process waited.
                expect_shard(s.db, layout, k);
                position[k] = static_cast<int>(written.size());
                written.push_back(std::move(s));
            }
            for (unsigned k = 0; readable && k < layout.shards; ++k) {
                if (position[k] >= 0) {
                    parts.push_back(written[static_cast<size_t>(position[k])].db);
                } else {
                    parts.push_back(open_reading(layout.shard_path(k), [&](const Xapian::Database &db) {
                        expect_shard(db, layout, k);
                    }));
                    reopen_before_reads = true;
                }
                all.add_database(parts.back());
            }
        } catch (const Xapian::Error &e) {
            throw translate(e, "");
        }
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer &&) noexcept = default;
Writer &Writer::operator=(Writer &&) noexcept = default;

Writer::~Writer() {
    if (!impl_ || impl_->closed) return;
    for (auto &s : impl_->written) {
        try {
            if (s.in_transaction) s.db.cancel_transaction();
            s.db.close();
        } catch (const Xapian::Error &) {
        }
    }
}

unsigned shard_of(const std::string &id, unsigned shard_count) {
    return shard_count <= 1 ? 0 : static_cast<unsigned>(fnv1a(id) % shard_count);
}

Writer Writer::open(const std::string &path, const Options &options) {
    if (options.shards < 1 || options.shards > kMaxShards)
        throw Error(Problem::failed, "an index has 1 to " + std::to_string(kMaxShards) + " shards");
    auto impl = std::make_unique<Impl>();
    impl->stemming = options.stemming;
    std::string detail;
    if (inspect_path(path, &detail) == PathKind::missing) {
        auto init = [&](const std::string &folder) {
            try {
                FolderUmask files(options.mode);
                make_shards(folder, options.shards);
            } catch (const Xapian::Error &e) {
                throw translate(e, "cannot create the index");
            }
        };
        // False: another crawl made it first, and it is opened as it stands.
        impl->created = create_index_folder(path, options.mode, init, &impl->lock);
    }
    impl->layout = read_layout(path);
    if (!impl->created) impl->lock = FolderLock::take(path, options.wait, options.on_wait);
    std::vector<unsigned> all;
    if (options.write)
        for (unsigned k = 0; k < impl->layout.shards; ++k) all.push_back(k);
    impl->open_shards(all, true);
    return Writer(std::move(impl));
}

Writer Writer::open_shards(const std::string &path, const std::vector<unsigned> &shards,
                           bool stemming) {
    auto impl = std::make_unique<Impl>();
    impl->stemming = stemming;
    impl->layout = read_layout(path);
    impl->open_shards(shards, false);
    return Writer(std::move(impl));
}

bool Writer::created() const { return impl_->created; }

unsigned Writer::shard_count() const { return impl_->layout.shards; }

std::string Writer::host_name() {
    impl_->usable();
    return impl_->guarded("reading the server name",
                          [&] { return impl_->reading().get_metadata(kHostKey); });
}

void Writer::set_host_name(const std::string &name) {
    impl_->usable();
    impl_->guarded("recording the server name", [&] {
        if (!impl_->written.empty()) {
            for (auto &s : impl_->written) impl_->shard(s.index).db.set_metadata(kHostKey, name);
            return;
        }
        // A Writer that writes no shard (its crawl's workers will) records
        // the name at once in each, before any worker opens one.
        for (unsigned k = 0; k < impl_->layout.shards; ++k) {
            Xapian::WritableDatabase db = open_writing(impl_->layout.shard_path(k));
            db.set_metadata(kHostKey, name);
            db.commit();
            db.close();
        }
    });
}

std::optional<std::string> Writer::group_start(const std::string &group) {
    impl_->usable();
    return impl_->guarded("reading a group", [&]() -> std::optional<std::string> {
        impl_->reading();
        std::optional<std::string> earliest;
        for (const auto &part : impl_->parts) {
            std::string v = part.get_metadata(group_key(group));
            if (v.empty()) continue;
            v = v.substr(0, v.find('\n'));
            if (!earliest || v < *earliest) earliest = v;
        }
        return earliest;
    });
}

void Writer::set_group_start(const std::string &group, const std::string &iso) {
    impl_->usable();
    impl_->guarded("recording the crawl start", [&] {
        for (auto &s : impl_->written) {
            impl_->shard(s.index).db.set_metadata(group_key(group), iso + "\n" + group);
        }
    });
}

std::vector<std::string> Writer::groups() {
    impl_->usable();
    return impl_->guarded("reading the groups", [&] {
        const Xapian::Database &db = impl_->reading();
        std::set<std::string> found;
        for (const auto &part : impl_->parts) {
            for (auto k = part.metadata_keys_begin(kGroupKey); k != part.metadata_keys_end(kGroupKey);
                 ++k) {
                std::string v = part.get_metadata(*k);
                size_t nl = v.find('\n');
                if (nl != std::string::npos) found.insert(v.substr(nl + 1));
            }
        }
        for (auto t = db.allterms_begin("G"); t != db.allterms_end("G"); ++t) {
            std::string term = *t;
            if (!is_bounded_hash(term, 1)) {
                found.insert(term.substr(1));
                continue;
            }
            // A long name: any of its documents tells it.
            auto p = db.postlist_begin(term);
            if (p == db.postlist_end(term)) continue;
            read_record(db.get_document(*p).get_data(), [&](char tag, std::string_view v) {
                if (tag == kTagGroup) found.insert(std::string(v));
            });
        }
        return std::vector<std::string>(found.begin(), found.end());
    });
}

uint64_t Writer::documents_not_of_extraction(int version,
                                            const std::vector<std::string> &within) {
    impl_->usable();
    return impl_->guarded("counting the documents of another extraction", [&]() -> uint64_t {
        const Xapian::Database &db = impl_->reading();
        std::string current = extraction_term(version);
        if (within.empty()) return db.get_doccount() - db.get_termfreq(current);
        std::vector<std::string> t;
        for (const auto &g : within) t.push_back(within_term(g));
        Xapian::Enquire enquire(db);
        enquire.set_query(Xapian::Query(Xapian::Query::OP_AND_NOT,
                                        Xapian::Query(Xapian::Query::OP_OR, t.begin(), t.end()),
                                        Xapian::Query(current)));
        enquire.set_weighting_scheme(Xapian::BoolWeight());
        Xapian::doccount all = db.get_doccount();
        return enquire.get_mset(0, 0, all).get_matches_estimated();
    });
}

std::unordered_map<std::string, KnownDocument> Writer::group_documents(const std::string &group) {
    impl_->usable();
    return impl_->guarded("reading a group's documents", [&] {
        const Xapian::Database &db = impl_->reading();
        // The group's start as each shard recorded it.
        std::vector<std::string> since;
        for (const auto &part : impl_->parts) {
            std::string v = part.get_metadata(group_key(group));
            since.push_back(v.substr(0, v.find('\n')));
        }
        std::unordered_map<std::string, KnownDocument> out;
        std::string term = group_term(group);
        size_t n = impl_->parts.size();
        // The states read along their value stream, which the group's
        // documents are met in the order of: far cheaper than a document
        // lookup each.
        Xapian::ValueIterator state = db.valuestream_begin(kSlotState);
        const Xapian::ValueIterator states_end = db.valuestream_end(kSlotState);
        for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
            if (state == states_end) break;
            state.skip_to(*p);
            if (state == states_end) break;
            if (state.get_docid() != *p) continue;  // none recorded: not a document of ours
            KnownDocument k;
            std::string id;
            bool read = false;
            int64_t terms_version = 1;
            read_record(*state, [&](char tag, std::string_view v) {
                if (tag == kTagRc) read = to_number(v) == 0;
                if (tag == kTagModified) k.modified = v;
                if (tag == kTagId) id = v;
                if (tag == kTagExtractionVersion)
                    k.extraction_version = static_cast<int>(to_number(v));
                if (tag == kTagTermsVersion) terms_version = to_number(v);
            });
            // A document indexed under older terms counts as not indexed,
            // so the crawl reads it again.
            k.indexed = read && terms_version == kTermsVersion;
            // The shards' documents are interleaved: shard (docid - 1) mod n.
            k.since = since[(*p - 1) % n];
            out[id] = std::move(k);
        }
        return out;
    });
}

uint64_t Writer::documents_within(const std::string &group) {
    impl_->usable();
    return impl_->guarded("counting a group's documents", [&] {
        return uint64_t{impl_->reading().get_termfreq(within_term(group))};
    });
}

void Writer::put(const Document &d) {
    impl_->usable();
    impl_->guarded("storing a document", [&] {
        impl_->shard_of_id(d.id).db.replace_document(id_term(d.id),
                                                     document_entry(d, impl_->stemming));
    });
}

bool Writer::remove(const std::string &id) {
    impl_->usable();
    return impl_->guarded("removing a document", [&] {
        Xapian::WritableDatabase &db = impl_->shard_of_id(id).db;
        std::string term = id_term(id);
        if (!db.term_exists(term)) return false;
        db.delete_document(term);
        return true;
    });
}

uint64_t Writer::remove_group(const std::string &group) {
    impl_->usable();
    return impl_->guarded("removing a group", [&] {
        uint64_t removed = 0;
        std::string term = group_term(group);
        for (auto &s : impl_->written) {
            Xapian::WritableDatabase &db = impl_->shard(s.index).db;
            std::vector<Xapian::docid> docs;
            for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p)
                docs.push_back(*p);
            for (Xapian::docid d : docs) db.delete_document(d);
            db.set_metadata(group_key(group), "");
            removed += docs.size();
        }
        return removed;
    });
}

void Writer::commit() {
    impl_->usable();
    impl_->guarded("committing", [&] {
        // Each shard on its own: an index as a kill between two of them left
        // it holds in every shard the documents and the group times of one
        // of its commits, and the times vouch for that shard alone.
        for (auto &s : impl_->written) {
            if (!s.in_transaction) continue;
            s.db.commit_transaction();
            s.in_transaction = false;
        }
    });
}

// --- Reader ----------------------------------------------------------------

struct Reader::Impl {
    ShardSet shards;

    Impl(std::vector<Source> sources, const ReadOptions &options)
        : shards(std::move(sources), options) {}

    // The search on `db`, whose sub-databases are the sources `active`.
    Result run(const Query &q, Xapian::Database &db, const std::vector<size_t> &active,
               Facets *facets);
    std::optional<Hit> find(const std::string &id, const std::string &server, Xapian::Database &db,
                            const std::vector<size_t> &active);
    std::vector<SnippetPart> mark_matches(const std::string &query_text, const std::string &text,
                                          Language language);
};

namespace {

// A hit's stored fields from its record; the snippet source into *text.
Hit stored_hit(const Xapian::Document &doc, std::string *text) {
    Hit h;
    read_record(doc.get_data(), [&](char tag, std::string_view v) {
        switch (tag) {
        case kTagId: h.id = v; break;
        case kTagGroup: h.group = v; break;
        case kTagKind: h.kind = kind_of(v); break;
        case kTagLanguage: h.language = language_of(v); break;
        case kTagDate: h.date = v; break;
        case kTagTitle: h.title = v; break;
        case kTagFrom: h.from = v; break;
        case kTagTo: h.to = v; break;
        case kTagCc: h.cc = v; break;
        case kTagCharset: h.charset = v; break;
        case kTagSnippetText:
            if (text) *text = v;
            break;
        default: break;
        }
    });
    return h;
}

// The facets' counts: every value a spy saw with its count, scaled by
// `scale`, most frequent first (ties by value).
std::vector<std::pair<std::string, uint64_t>> spied(const Xapian::ValueCountMatchSpy &spy,
                                                    double scale) {
    std::vector<std::pair<std::string, uint64_t>> out;
    for (auto v = spy.values_begin(); v != spy.values_end(); ++v)
        if (!(*v).empty())
            out.emplace_back(*v, static_cast<uint64_t>(v.get_termfreq() * scale + 0.5));
    return out;
}

}  // namespace

Result Reader::Impl::run(const Query &q, Xapian::Database &db,
                         const std::vector<size_t> &active, Facets *facets) {
    EngineQuery query = engine_query(q);
    if (!query.error.empty()) throw Error(Problem::bad_query, query.error);
    Xapian::Enquire enquire(db);
    enquire.set_query(query.match);
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    if (q.sort == Sort::date) enquire.set_sort_by_value_then_relevance(kSlotDate, true);
    Xapian::ValueCountMatchSpy group_spy(kSlotGroup), kind_spy(kSlotKind),
        language_spy(kSlotLanguage), year_spy(kSlotYear);
    Xapian::doccount check_at_least = 0;
    if (facets) {
        for (auto *spy : {&group_spy, &kind_spy, &language_spy, &year_spy})
            enquire.add_matchspy(spy);
        check_at_least = static_cast<Xapian::doccount>(
            std::max(kFacetSample, q.offset + q.limit));
    }
    Xapian::MSet mset = enquire.get_mset(static_cast<Xapian::doccount>(q.offset),
                                         static_cast<Xapian::doccount>(q.limit), check_at_least);
    if (facets) {
        *facets = Facets();
        Xapian::doccount seen = group_spy.get_total();
        facets->exact = seen >= mset.get_matches_upper_bound();
        double scale = facets->exact || seen == 0
                           ? 1.0
                           : static_cast<double>(mset.get_matches_estimated()) / seen;
        facets->groups = spied(group_spy, scale);
        std::sort(facets->groups.begin(), facets->groups.end());
        for (auto &[name, n] : spied(kind_spy, scale)) facets->kinds.emplace_back(kind_of(name), n);
        for (auto &[name, n] : spied(language_spy, scale))
            facets->languages.emplace_back(language_of(name), n);
        facets->years = spied(year_spy, scale);
        std::sort(facets->years.rbegin(), facets->years.rend());
    }
    // The shown hits' records first, in one go, so that the revision read
    // from need last only that long; the snippets after.
    Result r;
    r.estimated = mset.get_matches_estimated();
    r.plain_words = query.plain_words;
    std::vector<std::string> texts;
    std::vector<Xapian::docid> shown;
    for (auto it = mset.begin(); it != mset.end(); ++it) shown.push_back(*it);
    std::vector<Xapian::Document> documents = shards.documents(active, shown);
    for (auto it = mset.begin(); it != mset.end(); ++it) {
        const Xapian::Document &stored = documents[texts.size()];
        Hit h = stored_hit(stored, &texts.emplace_back());
        h.score = it.get_weight();
        h.database = shards.locate(active, *it).source;
        h.server = shards.server(h.database);
        h.own = shards.own(h.database);
        r.hits.push_back(std::move(h));
    }
    Highlighter marks(query);
    for (size_t i = 0; i < r.hits.size(); ++i) {
        // The text where it matches, else the title where it does, else the
        // text's beginning.
        Hit &h = r.hits[i];
        h.snippet = marks.mark(texts[i], h.language, kSnippetLength, true);
        if (h.snippet.empty()) h.snippet = marks.mark(h.title, h.language, kSnippetLength, true);
        if (h.snippet.empty()) h.snippet = marks.mark(texts[i], h.language, kSnippetLength, false);
    }
    return r;
}

std::optional<Hit> Reader::Impl::find(const std::string &id, const std::string &server,
                                       Xapian::Database &db,
                                       const std::vector<size_t> &active) {
    // A long identifier's term holds a hash: the record tells which it is.
    // Several file servers may hold the identifier: this machine's own
    // document comes first.
    std::string term = id_term(id);
    std::optional<Hit> found;
    for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
        Hit h = stored_hit(db.get_document(*p), nullptr);
        if (h.id != id) continue;
        h.database = shards.locate(active, *p).source;
        h.server = shards.server(h.database);
        h.own = shards.own(h.database);
        if (!server.empty() && h.server != server) continue;
        if (h.own) return h;
        if (!found) found = std::move(h);
    }
    return found;
}

std::vector<SnippetPart> Reader::Impl::mark_matches(const std::string &query_text,
                                                    const std::string &text, Language language) {
    Query q;
    q.text = query_text;
    EngineQuery query = engine_query(q);
    // A snippet as long as the text is the text itself, its matches marked,
    // but for the blanks at its ends, which are put back.
    const char *blanks = " \t\r\n\f\v";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {{text, false}};
    size_t end = text.find_last_not_of(blanks) + 1;
    std::string inner = text.substr(first, end - first);
    std::vector<SnippetPart> parts =
        Highlighter(query).mark(inner, language, inner.size() + 1, false);
    if (first > 0) parts.insert(parts.begin(), {text.substr(0, first), false});
    if (end < text.size()) parts.push_back({text.substr(end), false});
    return parts;
}

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader &&) noexcept = default;
Reader &Reader::operator=(Reader &&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::open(const std::vector<std::string> &paths) {
    std::vector<Source> sources(paths.size());
    for (size_t i = 0; i < paths.size(); ++i) sources[i].path = paths[i];
    return open(sources, ReadOptions{});
}

Reader Reader::open(const std::vector<Source> &sources, const ReadOptions &options) {
    auto impl = std::make_unique<Impl>(sources, options);
    impl->shards.open();
    return Reader(std::move(impl));
}

Result Reader::search(const Query &q) { return search(q, nullptr); }

Result Reader::search(const Query &q, Facets *facets) {
    Result r;
    impl_->shards.run(
        q.servers,
        [&](Xapian::Database &db, const std::vector<size_t> &active) {
            r = impl_->run(q, db, active, facets);
        },
        &r.missing);
    r.servers = impl_->shards.server_count();
    return r;
}

std::optional<Hit> Reader::find(const std::string &id, const std::string &server) {
    std::optional<Hit> found;
    std::vector<Missing> missing;
    impl_->shards.run(
        {},
        [&](Xapian::Database &db, const std::vector<size_t> &active) {
            found = impl_->find(id, server, db, active);
        },
        &missing);
    return found;
}

std::vector<SnippetPart> Reader::mark_matches(const std::string &query_text,
                                              const std::string &text, Language language) {
    return impl_->mark_matches(query_text, text, language);
}

}  // namespace kvxhost::store
