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
// A Writer keeps one transaction open from its first change to the next
// commit, so an error, a kill or a destruction before the commit leaves the
// index as the previous commit made it.
#include <sys/stat.h>
#include <xapian.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>

#include "host/store/folder.h"
#include "host/store/store.h"

namespace kvxhost::store {

namespace {

constexpr char kFormatKey[] = "kvxhost:format";
constexpr char kFormat[] = "1";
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

void expect_format(const Xapian::Database &db, const std::string &path) {
    std::string f = db.get_metadata(kFormatKey);
    if (f.empty()) throw Error(Problem::not_index, path + " holds no kvxhost index");
    if (f != kFormat)
        throw Error(Problem::other_version,
                    path + " is an index of another kvxhost version (format " + f + ")");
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

struct Writer::Impl {
    FolderLock lock;
    mode_t mode = 0700;  // of the folder, which its files follow
    Xapian::WritableDatabase db;
    Xapian::TermGenerator terms;
    std::string path;
    bool created = false;
    bool in_transaction = false;
    bool closed = false;

    void usable() const {
        if (closed) throw Error(Problem::failed, "the index was closed after an error");
    }
    void change() {
        usable();
        if (!in_transaction) {
            db.begin_transaction(true);
            in_transaction = true;
        }
    }
    // Runs f, turning the engine's errors into Error; a failed change closes
    // the Writer, since the engine's state after it is unknown.
    template <class F>
    auto guarded(const char *doing, F &&f) -> decltype(f()) {
        try {
            FolderUmask files(mode);  // the engine makes a table's file when it first needs it
            return f();
        } catch (const Xapian::Error &e) {
            Error err = translate(e, doing);
            close_after_error();
            throw err;
        }
    }
    void close_after_error() {
        closed = true;
        try {
            if (in_transaction) db.cancel_transaction();
        } catch (const Xapian::Error &) {
        }
        in_transaction = false;
        try {
            db.close();
        } catch (const Xapian::Error &) {
        }
    }
};

Writer::Writer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Writer::Writer(Writer &&) noexcept = default;
Writer &Writer::operator=(Writer &&) noexcept = default;

Writer::~Writer() {
    if (!impl_ || impl_->closed) return;
    try {
        if (impl_->in_transaction) impl_->db.cancel_transaction();
        impl_->db.close();
    } catch (const Xapian::Error &) {
    }
}

Writer Writer::open(const std::string &path, const Options &options) {
    auto impl = std::make_unique<Impl>();
    impl->path = path;
    std::string detail;
    if (inspect_path(path, &detail) == PathKind::missing) {
        auto init = [&](const std::string &folder) {
            try {
                FolderUmask files(options.mode);
                Xapian::WritableDatabase db(folder, Xapian::DB_CREATE | Xapian::DB_BACKEND_GLASS);
                db.set_metadata(kFormatKey, kFormat);
                db.commit();
                db.close();
            } catch (const Xapian::Error &e) {
                throw translate(e, "cannot create the index");
            }
        };
        // False: another crawl made it first, and it is opened as it stands.
        impl->created = create_index_folder(path, options.mode, init, &impl->lock);
    }
    if (!impl->created) {
        expect_index(path);
        for (int attempt = 0;; ++attempt) {
            try {
                expect_format(Xapian::Database(path, Xapian::DB_BACKEND_GLASS), path);
                break;
            } catch (const Xapian::DatabaseModifiedError &e) {
                // A crawl that holds the index committed meanwhile: again.
                if (attempt == kReadAttempts) throw translate(e, "");
            } catch (const Xapian::Error &e) {
                throw translate(e, "");
            }
        }
        impl->lock = FolderLock::take(path, options.wait, options.on_wait);
    }
    try {
        impl->mode = folder_mode(path);
        FolderUmask files(impl->mode);
        impl->db = Xapian::WritableDatabase(path, Xapian::DB_OPEN | Xapian::DB_BACKEND_GLASS);
        // The format is checked again under the lock: the index may have
        // changed hands while this process waited.
        expect_format(impl->db, path);
    } catch (const Xapian::Error &e) {
        throw translate(e, "");
    }
    return Writer(std::move(impl));
}

bool Writer::created() const { return impl_->created; }

std::optional<std::string> Writer::group_start(const std::string &group) {
    impl_->usable();
    return impl_->guarded("reading a group", [&]() -> std::optional<std::string> {
        std::string v = impl_->db.get_metadata(group_key(group));
        if (v.empty()) return std::nullopt;
        return v.substr(0, v.find('\n'));
    });
}

void Writer::set_group_start(const std::string &group, const std::string &iso) {
    impl_->guarded("recording the crawl start", [&] {
        impl_->change();
        impl_->db.set_metadata(group_key(group), iso + "\n" + group);
    });
}

std::vector<std::string> Writer::groups() {
    impl_->usable();
    return impl_->guarded("reading the groups", [&] {
        Xapian::WritableDatabase &db = impl_->db;
        std::set<std::string> found;
        for (auto k = db.metadata_keys_begin(kGroupKey); k != db.metadata_keys_end(kGroupKey);
             ++k) {
            std::string v = db.get_metadata(*k);
            size_t nl = v.find('\n');
            if (nl != std::string::npos) found.insert(v.substr(nl + 1));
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
        Xapian::WritableDatabase &db = impl_->db;
        std::unordered_map<std::string, KnownDocument> out;
        std::string term = group_term(group);
        for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p) {
            Xapian::Document doc = db.get_document(*p, Xapian::DOC_ASSUME_VALID);
            KnownDocument k;
            std::string id;
            read_record(doc.get_value(kSlotState), [&](char tag, std::string_view v) {
                if (tag == kTagRc) k.indexed = to_number(v) == 0;
                if (tag == kTagModified) k.modified = v;
                if (tag == kTagId) id = v;
            });
            out[id] = std::move(k);
        }
        return out;
    });
}

uint64_t Writer::documents_within(const std::string &group) {
    impl_->usable();
    return impl_->guarded("counting a group's documents",
                          [&] { return uint64_t{impl_->db.get_termfreq(within_term(group))}; });
}

void Writer::put(const Document &d) {
    impl_->guarded("storing a document", [&] {
        impl_->change();
        Xapian::Document doc;
        doc.set_data(document_data(d));
        std::string id = id_term(d.id);
        doc.add_boolean_term(id);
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
            Xapian::TermGenerator &tg = impl_->terms;
            tg.set_document(doc);
            for (const auto &fp : kFieldPrefixes) {
                const std::string &text = d.field(fp.field);
                if (text.empty()) continue;
                tg.index_text(text, 1, fp.prefix);
                tg.increase_termpos();
            }
        }
        impl_->db.replace_document(id, doc);
    });
}

bool Writer::remove(const std::string &id) {
    return impl_->guarded("removing a document", [&] {
        impl_->change();
        std::string term = id_term(id);
        if (!impl_->db.term_exists(term)) return false;
        impl_->db.delete_document(term);
        return true;
    });
}

uint64_t Writer::remove_group(const std::string &group) {
    return impl_->guarded("removing a group", [&] {
        impl_->change();
        Xapian::WritableDatabase &db = impl_->db;
        std::string term = group_term(group);
        std::vector<Xapian::docid> docs;
        for (auto p = db.postlist_begin(term); p != db.postlist_end(term); ++p)
            docs.push_back(*p);
        for (Xapian::docid d : docs) db.delete_document(d);
        db.set_metadata(group_key(group), "");
        return static_cast<uint64_t>(docs.size());
    });
}

void Writer::commit() {
    impl_->usable();
    if (!impl_->in_transaction) return;
    impl_->guarded("committing", [&] {
        impl_->db.commit_transaction();
        impl_->in_transaction = false;
    });
}

// --- Reader ----------------------------------------------------------------

struct Reader::Impl {
    Xapian::Database db;
    size_t databases = 0;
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
        h.database = databases > 1 ? (*it - 1) % databases : 0;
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
    for (const auto &path : paths) {
        expect_index(path);
        // A crawl that commits twice while this opens makes the revision
        // opened go away: the next one is opened.
        for (int attempt = 0;; ++attempt) {
            try {
                Xapian::Database one(path, Xapian::DB_BACKEND_GLASS);
                expect_format(one, path);
                impl->db.add_database(one);
                break;
            } catch (const Xapian::DatabaseModifiedError &e) {
                if (attempt == kReadAttempts) throw translate(e, "");
            } catch (const Xapian::Error &e) {
                throw translate(e, "");
            }
        }
    }
    impl->databases = paths.size();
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
