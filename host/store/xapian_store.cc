// The index store on a Xapian database (glass). Per document:
//
//   terms     Q<id>                the unique identifier term
//             G<group>             the group it was listed in
//             P<group>             that group and every group above it (--in)
//             K<kind>, L<language> boolean terms: file|mail, english|german|unknown
//             S A XTO XCC XA XT    the words of title, from, to, cc,
//                                  attachment and text, with positions
//   values    0 the document's date, 1 when it was crawled (YYYYMMDDHHMMSS),
//             2 the crawl state (return code, listed timestamp, identifier)
//   data      every attribute, the title and the beginning of the text,
//             which the snippets are made from
//
// and in the metadata the index format and, per group, the start of the last
// crawl that walked it. Terms and metadata keys longer than the engine
// allows keep their first bytes and a hash of the whole.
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
#include <xapian.h>

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "host/store/folder.h"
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

constexpr Xapian::valueno kSlotDate = 0;
constexpr Xapian::valueno kSlotCrawled = 1;
constexpr Xapian::valueno kSlotState = 2;

// The text kept for snippets: its beginning, as far as this.
constexpr size_t kSnippetSource = 256 * 1024;
constexpr size_t kSnippetLength = 80;  // bytes of text a snippet aims at
constexpr Xapian::termcount kMaxWildcardTerms = 1000;
constexpr int kReadAttempts = 50;

// Snippet highlight markers: bytes the stored text never holds.
constexpr char kMatchStart[] = "\x01";
constexpr char kMatchEnd[] = "\x02";

struct FieldPrefix {
    Field field;
    const char *prefix;
};
constexpr FieldPrefix kFieldPrefixes[kFieldCount] = {
    {Field::title, "S"}, {Field::from, "A"},       {Field::to, "XTO"},
    {Field::cc, "XCC"},  {Field::attachment, "XA"}, {Field::text, "XT"},
};

// Query field names and the fields they search.
struct QueryField {
    const char *name;
    const char *prefix;
};
constexpr QueryField kQueryFields[] = {
    {"title", "S"}, {"subject", "S"}, {"from", "A"},      {"to", "XTO"},
    {"to", "XCC"},  {"cc", "XCC"},    {"attachment", "XA"}, {"text", "XT"},
};

// --- terms and keys --------------------------------------------------------

constexpr size_t kPlainTermBytes = 180;  // the engine's limit is 245

std::string hex64(uint64_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string s(16, '0');
    for (int i = 15; i >= 0; --i, v >>= 4) s[static_cast<size_t>(i)] = digits[v & 15];
    return s;
}

uint64_t fnv1a(std::string_view s) {
    uint64_t h = 14695981039346656037ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return h;
}

// prefix + value, or for a long value prefix + its first bytes + '#' + a hash
// of all of it: longer than any plain term, so the two never meet.
std::string bounded(const char *prefix, std::string_view value) {
    std::string t = prefix;
    if (value.size() <= kPlainTermBytes) return t.append(value);
    t.append(value.substr(0, kPlainTermBytes));
    return t + "#" + hex64(fnv1a(value));
}
bool is_bounded_hash(const std::string &term, size_t prefix_length) {
    return term.size() > prefix_length + kPlainTermBytes;
}

std::string id_term(std::string_view id) { return bounded("Q", id); }
std::string group_term(std::string_view g) { return bounded("G", g); }
std::string within_term(std::string_view g) { return bounded("P", g); }
std::string group_key(std::string_view g) { return bounded(kGroupKey, g); }
std::string kind_term(Kind k) { return std::string("K") + kind_name(k); }
std::string language_term(Language l) { return std::string("L") + language_name(l); }

// "C:\A\B\" -> "C:\", "C:\A\", "C:\A\B\".
std::vector<std::string> group_and_above(const std::string &group) {
    std::vector<std::string> out;
    for (size_t i = group.find('\\'); i != std::string::npos; i = group.find('\\', i + 1))
        out.push_back(group.substr(0, i + 1));
    if (out.empty() || out.back() != group) out.push_back(group);
    return out;
}

// "YYYY-MM-DDTHH:MM:SS" -> "YYYYMMDDHHMMSS"; "" when not of that form.
std::string compact_time(std::string_view iso) {
    if (iso.size() != 19) return "";
    std::string out;
    for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9, 11, 12, 14, 15, 17, 18}) {
        if (iso[i] < '0' || iso[i] > '9') return "";
        out += iso[i];
    }
    return out;
}

// A bound of a date filter: an ISO date (the whole day) or date-time.
std::string filter_bound(const std::string &iso, bool upper) {
    std::string full = iso;
    if (full.size() == 10) full += upper ? "T23:59:59" : "T00:00:00";
    std::string c = compact_time(full);
    if (c.empty())
        throw Error(Problem::bad_query, "'" + iso + "' is not a date (YYYY-MM-DD or "
                                                    "YYYY-MM-DDTHH:MM:SS)");
    return c;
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
    kTagCrawledAt = 'a', kTagTitle = 'T', kTagSnippetText = 'x',
};

// The first `limit` bytes of UTF-8 text, not cutting a character, with the
// snippet markers taken out.
std::string snippet_source(const std::string &text) {
    size_t n = std::min(text.size(), kSnippetSource);
    while (n < text.size() && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
    std::string s = text.substr(0, n);
    for (char &c : s)
        if (c == kMatchStart[0] || c == kMatchEnd[0]) c = ' ';
    return s;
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
        .put(kTagTitle, d.field(Field::title));
    if (d.rc == 0) w.put(kTagSnippetText, snippet_source(d.field(Field::text)));
    return std::move(w).str();
}

std::string state_value(const Document &d) {
    RecordWriter w;
    w.put(kTagRc, int64_t{d.rc}).put(kTagModified, d.modified).put(kTagId, d.id);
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

// Checks that the database at shard `k` of `l` is that shard.
void expect_shard(const Xapian::Database &db, const Layout &l, unsigned k) {
    if (l.single) return expect_format(db, l.path, kFormatSingle);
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
            expect_format(db, path, kFormatSingle);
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
    Xapian::TermGenerator terms;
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

Writer Writer::open_shards(const std::string &path, const std::vector<unsigned> &shards) {
    auto impl = std::make_unique<Impl>();
    impl->layout = read_layout(path);
    impl->open_shards(shards, false);
    return Writer(std::move(impl));
}

bool Writer::created() const { return impl_->created; }

unsigned Writer::shard_count() const { return impl_->layout.shards; }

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
        for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
            Xapian::Document doc = db.get_document(*p, Xapian::DOC_ASSUME_VALID);
            KnownDocument k;
            std::string id;
            read_record(doc.get_value(kSlotState), [&](char tag, std::string_view v) {
                if (tag == kTagRc) k.indexed = to_number(v) == 0;
                if (tag == kTagModified) k.modified = v;
                if (tag == kTagId) id = v;
            });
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

namespace {

// The engine's document for `d`: its terms (the term generation of every
// field), values and data.
Xapian::Document index_entry(const Document &d, Xapian::TermGenerator &tg) {
    Xapian::Document doc;
    doc.set_data(document_data(d));
    doc.add_boolean_term(id_term(d.id));
    doc.add_boolean_term(group_term(d.group));
    for (const auto &g : group_and_above(d.group)) doc.add_boolean_term(within_term(g));
    doc.add_boolean_term(kind_term(d.kind));
    doc.add_boolean_term(language_term(d.language));
    doc.add_value(kSlotDate, compact_time(d.date));
    doc.add_value(kSlotCrawled, compact_time(d.crawled_at));
    doc.add_value(kSlotState, state_value(d));
    if (d.rc == 0) {
        // A document that failed is found by no word, not even the
        // words it held before.
        tg.set_document(doc);
        for (const auto &fp : kFieldPrefixes) {
            const std::string &text = d.field(fp.field);
            if (text.empty()) continue;
            tg.index_text(text, 1, fp.prefix);
            tg.increase_termpos();
        }
    }
    return doc;
}

}  // namespace

void Writer::put(const Document &d) {
    impl_->usable();
    impl_->guarded("storing a document", [&] {
        Xapian::Document doc = index_entry(d, impl_->terms);
        impl_->shard_of_id(d.id).db.replace_document(id_term(d.id), doc);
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
    Xapian::Database db;
    std::vector<size_t> database_of;  // of each shard: which path holds it
    Xapian::QueryParser parser;   // the user's text to the query
    Xapian::QueryParser snippets; // the same text without field prefixes

    Impl() {
        for (const auto &fp : kFieldPrefixes) parser.add_prefix("", fp.prefix);
        std::set<std::string> names;
        for (const auto &qf : kQueryFields) {
            parser.add_prefix(qf.name, qf.prefix);
            if (names.insert(qf.name).second) snippets.add_prefix(qf.name, "");
        }
        parser.set_default_op(Xapian::Query::OP_AND);
        snippets.set_default_op(Xapian::Query::OP_AND);
        parser.set_max_expansion(kMaxWildcardTerms, Xapian::Query::WILDCARD_LIMIT_MOST_FREQUENT);
    }

    Xapian::Query query(const Query &q, Xapian::Query *snippet_query);
    Result run(const Query &q);
};

namespace {

constexpr unsigned kParseFlags = Xapian::QueryParser::FLAG_DEFAULT |
                                 Xapian::QueryParser::FLAG_WILDCARD;

Xapian::Query any_of(const std::vector<std::string> &terms) {
    return Xapian::Query(Xapian::Query::OP_OR, terms.begin(), terms.end());
}

// The snippet's runs: the engine marks matches with the markers and escapes
// the text for HTML, which is undone here.
std::vector<SnippetPart> snippet_parts(const std::string &marked) {
    std::vector<SnippetPart> parts;
    auto unescape = [](std::string_view s) {
        static const std::pair<std::string_view, char> kEntities[] = {
            {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&#39;", '\''}};
        std::string out;
        for (size_t i = 0; i < s.size();) {
            bool replaced = false;
            if (s[i] == '&') {
                for (const auto &[entity, c] : kEntities) {
                    if (s.substr(i, entity.size()) == entity) {
                        out += c;
                        i += entity.size();
                        replaced = true;
                        break;
                    }
                }
            }
            if (!replaced) out += s[i++];
        }
        return out;
    };
    bool match = false;
    size_t start = 0;
    for (size_t i = 0; i <= marked.size(); ++i) {
        if (i < marked.size() && marked[i] != kMatchStart[0] && marked[i] != kMatchEnd[0]) continue;
        if (i > start) parts.push_back({unescape(std::string_view(marked).substr(start, i - start)), match});
        if (i < marked.size()) match = marked[i] == kMatchStart[0];
        start = i + 1;
    }
    return parts;
}

}  // namespace

Xapian::Query Reader::Impl::query(const Query &q, Xapian::Query *snippet_query) {
    Xapian::Query match = Xapian::Query::MatchAll;
    *snippet_query = Xapian::Query();
    bool blank = q.text.find_first_not_of(" \t\r\n") == std::string::npos;
    if (!blank) {
        try {
            match = parser.parse_query(q.text, kParseFlags);
            *snippet_query = snippets.parse_query(q.text, kParseFlags);
        } catch (const Xapian::QueryParserError &e) {
            throw Error(Problem::bad_query, e.get_msg());
        }
    }
    std::vector<Xapian::Query> filters;
    if (!q.within.empty()) {
        std::vector<std::string> t;
        for (const auto &g : q.within) t.push_back(within_term(g.empty() || g.back() == '\\' ? g : g + "\\"));
        filters.push_back(any_of(t));
    }
    if (!q.kinds.empty()) {
        std::vector<std::string> t;
        for (Kind k : q.kinds) t.push_back(kind_term(k));
        filters.push_back(any_of(t));
    }
    if (!q.languages.empty()) {
        std::vector<std::string> t;
        for (Language l : q.languages) t.push_back(language_term(l));
        filters.push_back(any_of(t));
    }
    if (!q.since.empty() || !q.until.empty()) {
        std::string lo = q.since.empty() ? "" : filter_bound(q.since, false);
        std::string hi = q.until.empty() ? "" : filter_bound(q.until, true);
        if (hi.empty())
            filters.emplace_back(Xapian::Query::OP_VALUE_GE, kSlotDate, lo);
        else if (lo.empty())
            filters.emplace_back(Xapian::Query::OP_VALUE_LE, kSlotDate, hi);
        else
            filters.emplace_back(Xapian::Query::OP_VALUE_RANGE, kSlotDate, lo, hi);
    }
    for (const auto &f : filters) match = Xapian::Query(Xapian::Query::OP_FILTER, match, f);
    return match;
}

Result Reader::Impl::run(const Query &q) {
    Xapian::Query snippet_query;
    Xapian::Query match = query(q, &snippet_query);
    Xapian::Enquire enquire(db);
    enquire.set_query(match);
    enquire.set_weighting_scheme(Xapian::BM25Weight());
    if (q.sort == Sort::date) enquire.set_sort_by_value_then_relevance(kSlotDate, true);
    Xapian::MSet mset = enquire.get_mset(static_cast<Xapian::doccount>(q.offset),
                                         static_cast<Xapian::doccount>(q.limit));
    // The snippets come from a twin query of the same words without field
    // prefixes, which is what the snippet maker matches text against.
    Xapian::MSet snippet_set;
    if (!snippet_query.empty()) {
        Xapian::Enquire se(db);
        se.set_query(snippet_query);
        snippet_set = se.get_mset(0, 0);
    }
    // The shown hits' records first, in one go, so that the revision read
    // from need last only that long; the snippets after.
    Result r;
    r.estimated = mset.get_matches_estimated();
    std::vector<std::string> texts;
    for (auto it = mset.begin(); it != mset.end(); ++it) {
        Hit h;
        h.score = it.get_weight();
        h.database = database_of[(*it - 1) % database_of.size()];
        std::string &text = texts.emplace_back();
        read_record(it.get_document().get_data(), [&](char tag, std::string_view v) {
            switch (tag) {
            case kTagId: h.id = v; break;
            case kTagGroup: h.group = v; break;
            case kTagKind: h.kind = kind_of(v); break;
            case kTagLanguage: h.language = language_of(v); break;
            case kTagDate: h.date = v; break;
            case kTagTitle: h.title = v; break;
            case kTagSnippetText: text = v; break;
            default: break;
            }
        });
        r.hits.push_back(std::move(h));
    }
    const Xapian::MSet &marker = snippet_query.empty() ? mset : snippet_set;
    auto make = [&](const std::string &s, unsigned flags) {
        return marker.snippet(s, kSnippetLength, Xapian::Stem(), flags, kMatchStart, kMatchEnd,
                              "...");
    };
    for (size_t i = 0; i < r.hits.size(); ++i) {
        // The text where it matches, else the title where it does, else the
        // text's beginning.
        const unsigned only_matches = Xapian::MSet::SNIPPET_EMPTY_WITHOUT_MATCH;
        std::string marked;
        if (!snippet_query.empty()) marked = make(texts[i], only_matches);
        if (marked.empty() && !snippet_query.empty()) marked = make(r.hits[i].title, only_matches);
        if (marked.empty()) marked = make(texts[i], 0);
        r.hits[i].snippet = snippet_parts(marked);
    }
    return r;
}

Reader::Reader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Reader::Reader(Reader &&) noexcept = default;
Reader &Reader::operator=(Reader &&) noexcept = default;
Reader::~Reader() = default;

Reader Reader::open(const std::vector<std::string> &paths) {
    auto impl = std::make_unique<Impl>();
    for (size_t i = 0; i < paths.size(); ++i) {
        Xapian::Database first;
        Layout layout = read_layout(paths[i], &first);
        impl->db.add_database(first);
        impl->database_of.push_back(i);
        for (unsigned k = 1; k < layout.shards; ++k) {
            impl->db.add_database(open_reading(layout.shard_path(k), [&](const Xapian::Database &db) {
                expect_shard(db, layout, k);
            }));
            impl->database_of.push_back(i);
        }
    }
    impl->parser.set_database(impl->db);
    return Reader(std::move(impl));
}

Result Reader::search(const Query &q) {
    // A crawl that commits twice while a search reads makes the revision it
    // read from go away: the search starts again on the latest one.
    for (int attempt = 0;; ++attempt) {
        try {
            return impl_->run(q);
        } catch (const Xapian::DatabaseModifiedError &e) {
            if (attempt == kReadAttempts) throw translate(e, "searching");
            try {
                impl_->db.reopen();
            } catch (const Xapian::Error &e2) {
                throw translate(e2, "searching");
            }
        } catch (const Xapian::Error &e) {
            throw translate(e, "searching");
        }
    }
}

}  // namespace kvxhost::store
