// kvxhost crawl: the indexer. Through the server module it walks the groups
// (LIB_LIST_DOC_GROUPS from the given groups or the drive list), lists every
// group's documents (LIB_LIST_DOCUMENTS), reads the new and changed ones
// (LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT in 4,000-byte pieces, LIB_CLOSE_DOC)
// and keeps the crawl database (host/db.h) equal to what the groups hold.
//
// Incremental crawls. Every group remembers the start of the last crawl that
// walked it, taken the way LIB_INIT stamps its context (the start of the
// minute before), and every document the timestamp it was listed with when
// it was read. A group is listed once, with the earliest possible FID_DTMR,
// so that every entry carries its timestamp and the one list names both what
// the group holds now and what changed. Read again are documents the
// database does not hold or whose reading failed, documents whose timestamp
// differs from the stored one (also a file put back with an older time), and
// files whose timestamp is not earlier than the group's last crawl start -
// exactly what the product's FID_DTMR filter with that time would list, so a
// file written while that crawl ran, within the same two-second file time,
// is not missed. A message's timestamp is its indexed_at, which the index
// builder sets once, when the message first enters the index; an unchanged
// one means the same message, so messages are read once. Documents the list
// no longer names are removed. A group whose listing failed keeps its
// documents and its time, and a group no longer listed below a group that
// was listed completely is removed with its documents.
#include <sys/ioctl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "host/cli.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/db.h"
#include "host/fields.h"
#include "host/json.h"
#include "host/module.h"
#include "host/text.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

const char kCrawlHelp[] =
    "usage: kvxhost crawl --db FILE [GROUP...] [--full] [--quiet] [--json]\n"
    "                     [--max-bytes N] [--capacity N] [--module PATH]\n\n"
    "Crawls the groups given (such as 'C:\\DOCS\\'; a missing final backslash is\n"
    "added), or every drive, and every group below them into the full-text\n"
    "database FILE (created when missing): each document's identifier, group,\n"
    "title, format, code page, language and text. Text that is not UTF-8 is\n"
    "decoded from the code page the module reports (819 ISO-8859-1, 4946 CP850).\n\n"
    "A group crawled before is crawled incrementally: read are only new\n"
    "documents, documents whose timestamp changed, files written since the last\n"
    "crawl of the group started, and documents whose reading failed; documents\n"
    "that are gone are removed. A document that cannot be read is recorded with\n"
    "the module's return code and text, and the crawl goes on.\n\n"
    "  --full          read every document again\n"
    "  --quiet         no progress line, no failure lines, no summary\n"
    "  --json          one JSON object a line on stdout: a {\"type\":\"failure\",...}\n"
    "                  for each document that failed, a {\"type\":\"group_failure\",...}\n"
    "                  for each group that could not be listed, and the closing\n"
    "                  {\"type\":\"summary\",\"groups\":...,\"documents\":...,\"read\":...,\n"
    "                  \"unchanged\":...,\"removed\":...,\"failed\":...,\"bytes\":...,\n"
    "                  \"seconds\":...}; the module's own lines go to stderr\n"
    "  --max-bytes N   index at most N bytes of one document (default 67108864,\n"
    "                  0 for no limit); a longer one is marked \"truncated\"\n"
    "  --capacity N    output buffer of each list call in bytes (default 65536)\n"
    "  --module PATH   the module to load (default: the server module beside kvxhost)\n\n"
    "While stderr is a terminal a progress line shows the groups, documents,\n"
    "bytes, documents per second and the current group. Exit status: 0 done,\n"
    "1 some documents or groups failed, 2 bad usage, or the module or the\n"
    "database cannot be opened.\n";

constexpr uint32_t kReadPiece = 4000;
constexpr size_t kBatch = 256;  // documents per transaction within a group

struct Options {
    std::string db;
    bool full = false;
    bool quiet = false;
    bool json = false;
    uint64_t max_bytes = 64ull << 20;
    uint32_t capacity = 65536;
    std::string module_path;
    std::vector<std::string> roots;  // empty: the drive list
};

struct Stats {
    uint64_t groups = 0;
    uint64_t documents = 0;
    uint64_t read = 0;
    uint64_t unchanged = 0;
    uint64_t removed = 0;
    uint64_t failed = 0;
    uint64_t groups_failed = 0;
    uint64_t bytes = 0;
    std::map<uint32_t, uint64_t> failed_by_code;
};

// A fatal database error: the crawl stops, having committed what it could.
struct DatabaseFailure {
    std::string what;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string human_bytes(uint64_t n) {
    char buf[32];
    if (n < 1024)
        std::snprintf(buf, sizeof buf, "%llu B", static_cast<unsigned long long>(n));
    else if (n < (1ull << 20))
        std::snprintf(buf, sizeof buf, "%.1f KiB", static_cast<double>(n) / 1024);
    else if (n < (1ull << 30))
        std::snprintf(buf, sizeof buf, "%.1f MiB", static_cast<double>(n) / (1 << 20));
    else
        std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(n) / (1ull << 30));
    return buf;
}

// "1 group", "2 groups".
std::string count(uint64_t n, const char *noun) {
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// The progress line on a terminal's stderr, redrawn at most ten times a
// second and wiped before any other line is written.
class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled) {
        struct winsize ws {};
        if (enabled_ && ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width_ = ws.ws_col;
    }
    void update(const Stats &s, const std::string &group, double seconds, bool force = false) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        if (!force && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        double rate = seconds > 0 ? static_cast<double>(s.read + s.failed) / seconds : 0;
        char head[160];
        std::snprintf(head, sizeof head, "groups %llu  documents %llu  %s  %.0f docs/s  ",
                      static_cast<unsigned long long>(s.groups),
                      static_cast<unsigned long long>(s.documents),
                      human_bytes(s.bytes).c_str(), rate);
        std::string line = head + group;
        if (line.size() >= width_) line = line.substr(0, width_ - 1);
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        shown_ = true;
    }
    void clear() {
        if (!shown_) return;
        std::fputs("\r\033[K", stderr);
        shown_ = false;
    }

private:
    bool enabled_;
    bool shown_ = false;
    size_t width_ = 80;
    std::chrono::steady_clock::time_point last_{};
};

// The group that holds `group` ("" for a drive, whose holder is the drive list).
std::string parent_group(const std::string &group) {
    std::string g = group;
    if (!g.empty() && g.back() == '\\') g.pop_back();
    size_t slash = g.find_last_of('\\');
    return slash == std::string::npos ? std::string() : g.substr(0, slash + 1);
}

bool is_mail_identifier(const std::string &id) { return id.find(".rmail\\") != std::string::npos; }

class Crawler {
public:
    Crawler(Module &m, Database &db, const Options &o, FILE *json_out)
        : m_(m), db_(db), o_(o), json_(json_out),
          progress_(!o.quiet && isatty(2)) {}

    // Walks every root; the database errors end it with DatabaseFailure.
    void run(const Timestamp &crawl_start) {
        start_iso_ = timestamp_iso(crawl_start);
        started_ = std::chrono::steady_clock::now();
        if (o_.roots.empty())
            walk("");
        else
            for (const auto &r : o_.roots) walk(r);
        progress_.clear();
    }

    const Stats &stats() const { return stats_; }
    double seconds() const { return seconds_since(started_); }

    void print_summary() {
        double secs = seconds();
        if (json_) {
            JsonObject by_code;
            for (const auto &[code, n] : stats_.failed_by_code)
                by_code.add(std::to_string(code), n);
            JsonObject o;
            o.add("type", "summary")
                .add("groups", stats_.groups)
                .add("documents", stats_.documents)
                .add("read", stats_.read)
                .add("unchanged", stats_.unchanged)
                .add("removed", stats_.removed)
                .add("failed", stats_.failed)
                .add_raw("failed_by_code", by_code.str())
                .add("groups_failed", stats_.groups_failed)
                .add("bytes", stats_.bytes)
                .add("seconds", secs);
            std::fprintf(json_, "%s\n", o.str().c_str());
            std::fflush(json_);
            return;
        }
        if (o_.quiet) return;
        std::string failed = std::to_string(stats_.failed) + " failed";
        if (!stats_.failed_by_code.empty()) {
            failed += " (";
            bool first = true;
            for (const auto &[code, n] : stats_.failed_by_code) {
                if (!first) failed += ", ";
                failed += "code " + std::to_string(code) + ": " + std::to_string(n);
                first = false;
            }
            failed += ")";
        }
        std::printf("crawled %s, %s: %llu read, %llu unchanged, %s, %llu removed; %s in %.2f s\n",
                    count(stats_.groups, "group").c_str(),
                    count(stats_.documents, "document").c_str(),
                    static_cast<unsigned long long>(stats_.read),
                    static_cast<unsigned long long>(stats_.unchanged), failed.c_str(),
                    static_cast<unsigned long long>(stats_.removed),
                    human_bytes(stats_.bytes).c_str(), secs);
        if (stats_.groups_failed == 1)
            std::printf("1 group could not be listed; its documents were kept\n");
        else if (stats_.groups_failed > 1)
            std::printf("%llu groups could not be listed; their documents were kept\n",
                        static_cast<unsigned long long>(stats_.groups_failed));
        std::fflush(stdout);
    }

private:
    // --- reporting ---------------------------------------------------------

    void report_group_failure(const std::string &group, const char *call, const CallError &e) {
        ++stats_.groups_failed;
        if (json_) {
            JsonObject o;
            o.add("type", "group_failure")
                .add("group", group.empty() ? std::string("(drives)") : group)
                .add("call", call)
                .add("code", e.code)
                .add("text", e.text);
            std::fprintf(json_, "%s\n", o.str().c_str());
        } else if (!o_.quiet) {
            progress_.clear();
            std::fprintf(stderr, "kvxhost crawl: %s of %s failed: %s\n", call,
                         group.empty() ? "the drive list" : group.c_str(),
                         e.describe().c_str());
        }
    }

    void report_failure(const DocumentRecord &r) {
        ++stats_.failed;
        ++stats_.failed_by_code[r.rc];
        const char *call = r.failed_in == "access" ? "LIB_ACCESS_DOC" : "LIB_READ_DOC_CONTENT";
        if (json_) {
            JsonObject o;
            o.add("type", "failure")
                .add("id", r.id)
                .add("group", r.group)
                .add("call", call)
                .add("code", r.rc)
                .add("text", r.diag);
            std::fprintf(json_, "%s\n", o.str().c_str());
        } else if (!o_.quiet) {
            progress_.clear();
            CallError e;
            e.code = r.rc;
            e.text = r.diag;
            std::fprintf(stderr, "kvxhost crawl: %s: %s failed: %s\n", r.id.c_str(), call,
                         e.describe().c_str());
        }
    }

    void tick(const std::string &group, bool force = false) {
        progress_.update(stats_, group, seconds(), force);
    }

    // --- database ----------------------------------------------------------

    void check(bool ok, const char *what) {
        if (!ok) throw DatabaseFailure{std::string(what) + ": " + db_.error()};
    }

    // Commits the open transaction and opens the next one.
    void next_batch() {
        check(db_.commit(), "committing");
        check(db_.begin(), "starting a transaction");
    }

    // --- the walk ----------------------------------------------------------

    // Walks `root` and every group below it, depth first, then removes the
    // groups that are gone.
    void walk(const std::string &root) {
        std::vector<std::string> stack;
        if (root.empty()) {
            std::vector<std::string> drives;
            CallError err;
            if (!list_groups(m_, "", o_.capacity, &drives, &err)) {
                report_group_failure("", "LIB_LIST_DOC_GROUPS", err);
            } else {
                visited_.insert("");
                listed_.insert("");
            }
            stack.assign(drives.rbegin(), drives.rend());
        } else {
            stack.push_back(root);
        }
        while (!stack.empty()) {
            std::string group = std::move(stack.back());
            stack.pop_back();
            if (!visited_.insert(group).second) continue;  // reached twice (overlapping roots)
            ++stats_.groups;
            tick(group, true);
            std::vector<std::string> below;
            CallError err;
            bool failed = false;
            if (list_groups(m_, group, o_.capacity, &below, &err)) {
                listed_.insert(group);
            } else {
                report_group_failure(group, "LIB_LIST_DOC_GROUPS", err);
                failed = true;
            }
            crawl_group(group, failed);
            for (auto it = below.rbegin(); it != below.rend(); ++it) stack.push_back(*it);
        }
        remove_vanished_groups(root);
    }

    // Groups the database holds below `root` that the walk did not reach: a
    // group is gone when the nearest group above it that the walk reached was
    // listed completely and did not name it.
    void remove_vanished_groups(const std::string &root) {
        std::vector<std::string> known;
        check(db_.known_groups(&known), "reading the groups");
        std::vector<std::string> gone;
        for (const auto &g : known) {
            if (g.compare(0, root.size(), root) != 0 || visited_.count(g)) continue;
            std::string a = parent_group(g);
            while (!visited_.count(a) && a.size() > root.size()) a = parent_group(a);
            if (visited_.count(a) && listed_.count(a)) gone.push_back(g);
        }
        if (gone.empty()) return;
        check(db_.begin(), "starting a transaction");
        for (const auto &g : gone) check(db_.delete_group(g, &stats_.removed), "removing a group");
        check(db_.commit(), "committing");
    }

    // Lists one group's documents and brings the database up to date with
    // them. `groups_failed`: its group listing failed (reported already).
    void crawl_group(const std::string &group, bool groups_failed) {
        std::string stamp_iso;
        bool has_stamp = false;
        check(db_.group_stamp(group, &stamp_iso, &has_stamp), "reading a group");
        Timestamp since{};
        bool incremental = !o_.full && has_stamp && parse_timestamp_iso(stamp_iso, &since);

        // The earliest timestamp as the filter: every document, each with
        // its timestamp. Listing order, each identifier once.
        static const uint8_t kEarliest[8] = {};
        std::vector<DocumentEntry> entries;
        std::unordered_set<std::string> seen;
        CallError err;
        bool complete = list_documents(m_, group, kEarliest, o_.capacity,
                                       [&](const DocumentEntry &e) {
                                           if (seen.insert(e.id).second) entries.push_back(e);
                                       },
                                       &err);
        if (!complete && !groups_failed) report_group_failure(group, "LIB_LIST_DOCUMENTS", err);

        std::unordered_map<std::string, KnownDocument> known;
        check(db_.group_documents(group, &known), "reading a group's documents");
        check(db_.begin(), "starting a transaction");
        size_t in_batch = 0;
        for (const auto &e : entries) {
            ++stats_.documents;
            std::string modified = e.has_modified ? timestamp_iso(e.modified) : std::string();
            auto k = known.find(e.id);
            bool read = !incremental || k == known.end() || !k->second.indexed ||
                        modified.empty() || modified != k->second.modified ||
                        (!is_mail_identifier(e.id) &&
                         std::memcmp(e.modified, since.data(), 8) >= 0);
            if (!read) {
                ++stats_.unchanged;
                continue;
            }
            read_document(group, e, modified);
            tick(group);
            if (++in_batch == kBatch) {
                next_batch();
                in_batch = 0;
            }
        }
        // Only a complete listing tells what is gone, and only then does the
        // group's time move on.
        if (complete) {
            for (const auto &[id, k] : known) {
                if (seen.count(id)) continue;
                check(db_.delete_document(k.docno), "removing a document");
                ++stats_.removed;
            }
            check(db_.set_group_stamp(group, start_iso_), "recording the crawl start");
        }
        check(db_.commit(), "committing");
    }

    // Reads one document through the module and stores the outcome.
    void read_document(const std::string &group, const DocumentEntry &e,
                       const std::string &modified) {
        DocumentRecord r;
        r.id = e.id;
        r.group = group;
        r.modified = modified;
        r.crawled_at = timestamp_iso(local_now());
        std::string content;
        read_content(e.id, &r, &content);
        int code_page = r.code_page >= 0 ? r.code_page
                        : is_mail_identifier(e.id) ? kCodePageLatin1 : kCodePagePcLatin1;
        r.title = to_utf8(e.title, code_page);
        std::string text;
        if (r.rc == 0) text = to_utf8(content, code_page);
        check(db_.store_document(r, text), "storing a document");
        if (r.rc == 0) {
            ++stats_.read;
        } else {
            report_failure(r);
        }
    }

    // LIB_ACCESS_DOC, LIB_READ_DOC_CONTENT until 4, LIB_CLOSE_DOC. A failure
    // is left in r->rc, r->failed_in and r->diag.
    void read_content(const std::string &id, DocumentRecord *r, std::string *content) {
        uint8_t fields[64] = {};
        uint16_t fields_length = 0;
        void *handle = nullptr;
        char diag[16];
        uint32_t rc = m_.access_doc(m_.context, static_cast<uint32_t>(id.size()), id.data(),
                                    &fields_length, fields, &handle, diag);
        if (rc != LIB_RC_OK) {
            // A failing access delivers no handle; there is nothing to close.
            r->rc = rc;
            r->failed_in = "access";
            r->diag = diag_text(diag);
            return;
        }
        r->format = 14;
        r->code_page = kCodePagePcLatin1;
        r->language = 6011;
        uint32_t n = std::min<uint32_t>(fields_length, sizeof fields);
        for_each_field(fields, n, [&](uint16_t fid, std::string_view data) {
            int value = data.size() == 2 ? field_number(data) : -1;
            if (fid == kvx::FID_DOC_FORMAT) r->format = value;
            if (fid == kvx::FID_CODE_PAGE) r->code_page = value;
            if (fid == kvx::FID_LANGUAGE) r->language = value;
        });
        std::vector<uint8_t> piece(kReadPiece);
        for (;;) {
            uint16_t delivered = 0;
            rc = m_.read_doc_content(m_.context, handle, 0, kReadPiece, &delivered, piece.data(),
                                     diag);
            size_t got = std::min<size_t>(delivered, kReadPiece);
            content->append(reinterpret_cast<const char *>(piece.data()), got);
            stats_.bytes += got;
            if (rc == LIB_RC_END_OF_CONTENT) break;
            if (rc != LIB_RC_OK) {
                r->rc = rc;
                r->failed_in = "read";
                r->diag = diag_text(diag);
                break;
            }
            if (got == 0) {
                // A read that succeeds without delivering anything would
                // never reach the end.
                r->rc = LIB_RC_ERROR;
                r->failed_in = "read";
                r->diag = "no progress";
                break;
            }
            if (o_.max_bytes && content->size() >= o_.max_bytes) {
                content->resize(o_.max_bytes);
                r->diag = "truncated";
                break;
            }
        }
        r->bytes = static_cast<int64_t>(content->size());
        m_.close_doc(m_.context, handle);
    }

    Module &m_;
    Database &db_;
    const Options &o_;
    FILE *json_;
    Progress progress_;
    Stats stats_;
    std::string start_iso_;
    std::chrono::steady_clock::time_point started_;
    std::unordered_set<std::string> visited_;  // groups walked by this crawl
    std::unordered_set<std::string> listed_;   // ... whose groups were listed completely
};

// Turns a group argument into an identifier as the module produces it.
std::string normalize_group(std::string g) {
    if (g.size() >= 2 && g[1] == ':' && g[0] >= 'a' && g[0] <= 'z')
        g[0] = static_cast<char>(g[0] - 'a' + 'A');
    if (g.back() != '\\') g += '\\';
    return g;
}

// In --json mode stdout carries only JSON: the module's own lines (the index
// builder prints its findings on stdout) are sent to stderr while it runs.
class StdoutToStderr {
public:
    StdoutToStderr() {
        std::fflush(stdout);
        int saved = dup(1);
        if (saved >= 0) json_ = fdopen(saved, "w");
        if (json_) {
            dup2(2, 1);
        } else if (saved >= 0) {
            close(saved);
        }
    }
    ~StdoutToStderr() {
        if (!json_) return;
        std::fflush(stdout);
        std::fflush(json_);
        dup2(fileno(json_), 1);
        std::fclose(json_);
    }
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;
    FILE *out() const { return json_ ? json_ : stdout; }

private:
    FILE *json_ = nullptr;
};

}  // namespace

int run_crawl(const std::vector<std::string> &argv) {
    Args args(argv);
    if (args.flag("--help")) {
        std::fputs(kCrawlHelp, stdout);
        return kExitOk;
    }
    Options o;
    o.full = args.flag("--full");
    o.quiet = args.flag("--quiet");
    o.json = args.flag("--json");
    std::string error;
    uint64_t capacity = o.capacity;
    if (!args.number("--capacity", &capacity, &error) ||
        !args.number("--max-bytes", &o.max_bytes, &error))
        return usage_error("crawl", error);
    if (capacity < 300 || capacity > 0xFFFFFFFFull)
        return usage_error("crawl", "--capacity must be between 300 and 4294967295");
    o.capacity = static_cast<uint32_t>(capacity);
    if (!args.option("--db", &o.db) || o.db.empty())
        return usage_error("crawl", "--db FILE is required");
    o.module_path = default_module_path(true);
    args.option("--module", &o.module_path);
    if (!args.unknown_option().empty())
        return usage_error("crawl", "unknown option " + args.unknown_option());
    for (const auto &g : args.rest()) {
        if (g.empty()) return usage_error("crawl", "a GROUP is empty");
        o.roots.push_back(normalize_group(g));
    }

    Database db;
    if (!db.open(o.db, true, &error)) {
        std::fprintf(stderr, "kvxhost crawl: cannot open the database %s: %s\n", o.db.c_str(),
                     error.c_str());
        return kExitUsage;
    }
    Module m;
    if (!load_module(o.module_path, &m, &error)) {
        std::fprintf(stderr, "kvxhost crawl: %s\n", error.c_str());
        return kExitUsage;
    }
    // Taken before LIB_INIT, so it is never later than the module's stamp.
    Timestamp crawl_start = crawl_start_now();
    if (!start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost crawl: %s\n", error.c_str());
        return kExitUsage;
    }

    std::optional<StdoutToStderr> redirect;
    if (o.json) redirect.emplace();
    Crawler crawler(m, db, o, o.json ? redirect->out() : nullptr);
    try {
        crawler.run(crawl_start);
    } catch (const DatabaseFailure &f) {
        db.rollback();
        std::fflush(stdout);
        std::fprintf(stderr, "\nkvxhost crawl: database %s: %s; the crawl stopped\n",
                     o.db.c_str(), f.what.c_str());
        crawler.print_summary();
        return kExitFailures;
    }
    crawler.print_summary();
    const Stats &s = crawler.stats();
    return s.failed || s.groups_failed ? kExitFailures : kExitOk;
}

}  // namespace kvxhost
