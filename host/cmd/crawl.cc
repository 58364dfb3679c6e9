// kvxhost crawl: the indexer. Its options, its output (progress line,
// failure lines, the summary, or JSON lines) and its exit status; the crawl
// itself is host/crawl/, the index host/store/.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "host/cli.h"
#include "host/cmd/index_errors.h"
#include "host/clock.h"
#include "host/commands.h"
#include "host/crawl/crawler.h"
#include "host/crawl/workers.h"
#include "host/json.h"
#include "host/module.h"
#include "host/store/sources.h"
#include "host/store/store.h"
#include "host/text/library.h"
#include "host/walk.h"

namespace kvxhost {

namespace {

// Reads the crawl options, opens the index, starts the module and hands both to crawl::Crawler,
// whose events Report writes as text or as JSON lines. The options are checked before the module
// is loaded or the index is touched, and the start time is taken before the module starts. With
// more than one job, worker processes enter through run_crawl_worker, open their own shards and
// take requests over two pipes. run_crawl answers 2 when it cannot begin and 1 when something
// failed later. The help text must begin with its usage lines and an empty line, where
// command_synopsis cuts it.
const char kCrawlHelp[] =
    "usage: kvxhost crawl --db PATH [GROUP...] [--full] [--quiet] [--json] [--wait]\n"
    "                     [--jobs N] [--doc-timeout SECONDS] [--db-mode MODE]\n"
    "                     [--batch N] [--max-bytes N] [--capacity N] [--module PATH]\n"
    "                     [--no-extract] [--host-name NAME]\n\n"
    "Crawls the groups given (such as 'C:\\DOCS\\'; a missing final backslash is\n"
    "added), or every drive, and every group below them into the full-text\n"
    "index PATH, a folder (created when missing): each document's identifier,\n"
    "group, title, format, code page, language and text. A mail message is read\n"
    "as MIME: its subject (the title), From, To and Cc decoded, the text of its\n"
    "parts (HTML as its visible text), the names of its attachments and the\n"
    "text of text attachments and attached messages. Text that is not UTF-8 is\n"
    "read in its declared character set, in the code page an administrator\n"
    "chose, or in the one detected (ISO-8859-1/15, windows-1252, CP850).\n"
    "'kvxhost read --text DOCID' shows what is indexed for a document.\n\n"
    "A group crawled before is crawled incrementally: read are only new\n"
    "documents, documents whose timestamp changed, files written since the last\n"
    "crawl of the group started, and documents whose reading failed; documents\n"
    "that are gone are removed, but only from groups listed completely: a group\n"
    "that cannot be listed, and a drive that is not attached (its folder\n"
    "missing), keeps its documents and is reported. A crawl of every drive needs\n"
    "KVX_DRIVES (without it drive C: is /). A document that cannot be read is\n"
    "recorded with the module's return code and text, and the crawl goes on.\n"
    "Documents are committed in batches: a crawl that is stopped keeps what it\n"
    "committed, and the next crawl goes on from there.\n\n"
    "One crawl at a time writes an index; searches may run meanwhile.\n\n"
    "  --jobs N        read and index the documents in N worker processes (1 to\n"
    "                  8; default: the number of cores, at most 8); 1 reads them\n"
    "                  in this process. A new index gets N shards, which later\n"
    "                  crawls write in parallel, one worker per shard at most\n"
    "  --doc-timeout SECONDS\n"
    "                  with workers, a document not read and indexed within this\n"
    "                  time (default 120) is recorded as failed and its worker\n"
    "                  replaced; so is one whose worker crashes\n"
    "  --full          read every document again\n"
    "  --quiet         no progress line, no failure lines, no summary\n"
    "  --json          one JSON object a line on stdout: a {\"type\":\"failure\",...}\n"
    "                  for each document that failed, a {\"type\":\"group_failure\",...}\n"
    "                  for each group that could not be listed, a\n"
    "                  {\"type\":\"drive_missing\",\"drive\":...,\"group\":...,\n"
    "                  \"documents\":...} for each drive not attached, and the\n"
    "                  closing {\"type\":\"summary\",\"groups\":...,\"documents\":...,\n"
    "                  \"read\":...,\"unchanged\":...,\"removed\":...,\"failed\":...,\n"
    "                  \"damaged\":...,\"raw\":...,\"truncated\":...,\"bytes\":...,\n"
    "                  \"seconds\":...}; the module's own lines go to stderr\n"
    "  --wait          when another crawl is writing the index, wait for it to\n"
    "                  end instead of stopping\n"
    "  --db-mode MODE  permissions of a new index folder, in octal (default 0700:\n"
    "                  the index holds the text of every document it crawled;\n"
    "                  0750 lets the folder's group search it)\n"
    "  --batch N       documents per commit (default 1000), of each worker\n"
    "  --max-bytes N   index at most N bytes of one document (default 67108864,\n"
    "                  0 for no limit); a longer one is marked \"truncated\"\n"
    "  --capacity N    output buffer of each list call in bytes (default 65536)\n"
    "  --module PATH   the module to load (default: the server module beside kvxhost)\n"
    "  --host-name NAME\n"
    "                  the file server's name the index records, which searches\n"
    "                  over several servers' indexes show with each hit (default:\n"
    "                  the name it recorded, at the first crawl this machine's\n"
    "                  host name); a new one replaces the old\n"
    "  --no-extract    diagnostic: index each document's raw bytes as its text,\n"
    "                  decoded from the code page the module reports, with no MIME\n"
    "                  or character set work (the same as KVX_NO_EXTRACT=1); the\n"
    "                  next crawl without it reads those documents again\n\n"
    "The summary adds the messages indexed as far as their damaged MIME\n"
    "structure could be read, those no MIME parser reads (indexed as raw text)\n"
    "and the documents a limit cut, where there are any. When the text\n"
    "extraction changed since documents were indexed (a new kvxhost), a line\n"
    "says so and the crawl reads them again.\n\n"
    "While stderr is a terminal a progress line shows the groups, documents,\n"
    "bytes, documents per second and the current group. The summary counts what\n"
    "the index holds, also of a crawl that stopped. Exit status: 0 done, 1 some\n"
    "documents or groups failed, a drive is not attached, or the crawl stopped on\n"
    "an error of the index (a full disk, say), 2 bad usage, the module cannot be\n"
    "loaded, or the index cannot be opened for writing (another crawl holds it,\n"
    "no write access, not an index of this version).\n";

// Printed when no group is named and KVX_DRIVES is unset or empty; the crawl then stops before
// anything is opened.
const char kUnsetDrives[] =
    "kvxhost crawl: KVX_DRIVES is not set, so drive C: is the whole file system (/)\n"
    "and a crawl of every drive would index all of it. Map the drives to the\n"
    "folders to crawl, for example\n"
    "    export KVX_DRIVES='C=/srv/docs;D=/var/mail'\n"
    "or name the groups to crawl: kvxhost crawl --db PATH 'C:\\home\\'\n";

// The steady clock does not follow changes of the system time, so a duration cannot jump or become
// negative.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The unit changes at each power of 1024: 1023 prints as 1023 B and 1536 as 1.5 KiB. GiB is the
// last unit, so larger sizes only get a larger number.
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
    // Only 1 takes the singular, so zero reads "0 groups". The noun must be one that forms its
    // plural with a plain s.
    return std::to_string(n) + " " + noun + (n == 1 ? "" : "s");
}

// 12345 -> "12,345".
std::string grouped(uint64_t n) {
    std::string digits = std::to_string(n), out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes before a digit when the digits from there to the end are a multiple of
        // three: in 12345 that is at i = 2, with three left. i > 0 keeps 123456 from starting with
        // a comma.
        if (i > 0 && (digits.size() - i) % 3 == 0) out += ',';
        out += digits[i];
    }
    return out;
}

// The progress line on a terminal's stderr, redrawn at most ten times a
// second and wiped before any other line is written.
class Progress {
public:
    explicit Progress(bool enabled) : enabled_(enabled) {
        struct winsize ws {};
        // If the width cannot be read, or is 20 columns or less, width_ stays at 80.
        if (enabled_ && ioctl(2, TIOCGWINSZ, &ws) == 0 && ws.ws_col > 20) width_ = ws.ws_col;
    }
    void update(const crawl::Stats &s, const std::string &group, double seconds,
                bool force = false) {
        if (!enabled_) return;
        auto now = std::chrono::steady_clock::now();
        // A forced update is drawn in any case: group_started uses it so that the new group's name
        // shows at once, while document_done comes too often for that.
        if (!force && now - last_ < std::chrono::milliseconds(100)) return;
        last_ = now;
        // The line adds the pending documents to a copy of the committed counts, so it moves while
        // a batch is still open. The summary uses the committed counts alone.
        crawl::Counts c = s.committed;
        c.add(s.pending);
        // Failed documents took time too and count towards the rate. The guard avoids a division
        // by zero right at the start.
        double rate = seconds > 0 ? static_cast<double>(c.read + c.failed) / seconds : 0;
        char head[160];
        std::snprintf(head, sizeof head, "groups %llu  documents %llu  %s  %.0f docs/s  ",
                      static_cast<unsigned long long>(s.groups),
                      static_cast<unsigned long long>(s.documents), human_bytes(c.bytes).c_str(),
                      rate);
        std::string line = head + group;
        // One column is left free, because a line that wraps could not be redrawn: the carriage
        // return only goes back to the start of the last row.
        if (line.size() >= width_) line = line.substr(0, width_ - 1);
        // The escape sequence erases to the end of the row, which removes what a longer line
        // before this one left there.
        std::fprintf(stderr, "\r%s\033[K", line.c_str());
        shown_ = true;
    }
    void clear() {
        // Does nothing unless a line is on the screen, so it can be called before each message,
        // also with progress switched off.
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

// The crawl's events as lines: failures on stderr (or as JSON objects), the
// progress line, and at the end the summary.
class Report : public crawl::Events {
public:
    // The progress line depends on --quiet and on stderr being a terminal, not on the format, so
    // it also appears with --json. A null `json` selects the text lines.
    Report(bool quiet, FILE *json)
        : quiet_(quiet), json_(json), progress_(!quiet && isatty(2)),
          started_(std::chrono::steady_clock::now()) {}

    void group_started(const std::string &group, const crawl::Stats &s) override {
        progress_.update(s, group, seconds_since(started_), true);
    }
    void document_done(const std::string &group, const crawl::Stats &s) override {
        progress_.update(s, group, seconds_since(started_));
    }

    void document_failed(const store::Document &d) override {
        // A document a worker process could not read has no call to name.
        const char *call = d.failed_in == "access" ? "LIB_ACCESS_DOC"
                           : d.failed_in == "worker" ? "worker"
                                                     : "LIB_READ_DOC_CONTENT";
        // JSON lines are written even with --quiet, which silences only the text form.
        if (json_) {
            JsonObject o;
            o.add("type", "failure")
                .add("id", d.id)
                .add("group", d.group)
                .add("call", call)
                .add("code", d.rc)
                .add("text", d.diag);
            std::fprintf(json_, "%s\n", o.str().c_str());
        } else if (!quiet_) {
            progress_.clear();
            // The recorded code and text go through CallError, so a document's failure is worded
            // by the same describe() as that of a list call.
            CallError e;
            e.code = d.rc;
            e.text = d.diag;
            if (d.failed_in == "worker")
                std::fprintf(stderr, "kvxhost crawl: %s: not read: %s\n", d.id.c_str(),
                             d.diag.c_str());
            else
                std::fprintf(stderr, "kvxhost crawl: %s: %s failed: %s\n", d.id.c_str(), call,
                             e.describe().c_str());
        }
    }

    // An empty group means that the list of drives itself failed; both formats put words of their
    // own in its place.
    void group_failed(const std::string &group, const char *call, const CallError &e) override {
        if (json_) {
            JsonObject o;
            o.add("type", "group_failure")
                .add("group", group.empty() ? std::string("(drives)") : group)
                .add("call", call)
                .add("code", e.code)
                .add("text", e.text);
            std::fprintf(json_, "%s\n", o.str().c_str());
        } else if (!quiet_) {
            progress_.clear();
            std::fprintf(stderr, "kvxhost crawl: %s of %s failed: %s\n", call,
                         group.empty() ? "the drive list" : group.c_str(), e.describe().c_str());
        }
    }

    void drive_missing(const std::string &drive, const std::string &group,
                       uint64_t documents) override {
        if (json_) {
            JsonObject o;
            o.add("type", "drive_missing")
                .add("drive", drive)
                .add_id("group", group)
                .add("documents", documents);
            std::fprintf(json_, "%s\n", o.str().c_str());
        } else if (!quiet_) {
            progress_.clear();
            std::string noun = documents == 1 ? "document" : "documents";
            std::string kept = group == drive + "\\"
                                   ? "its " + grouped(documents) + " " + noun
                                   : "the " + grouped(documents) + " " + noun + " of " + group;
            std::fprintf(stderr, "kvxhost crawl: drive %s not attached; %s kept\n",
                         drive.c_str(), kept.c_str());
        }
    }

    // A line on stderr, after the progress line is wiped.
    void error(const std::string &line) {
        progress_.clear();
        // Lines already written to stdout go out first, so that the error follows them when both
        // streams end in the same place.
        std::fflush(stdout);
        std::fprintf(stderr, "kvxhost crawl: %s\n", line.c_str());
    }

    // What was read, removed and failed is taken from the committed counts, so after a crawl that
    // stopped the summary does not claim documents of an unfinished batch.
    void summary(const crawl::Stats &st) {
        progress_.clear();
        double secs = seconds_since(started_);
        const crawl::Counts &c = st.committed;
        if (json_) {
            JsonObject by_code;
            // The return codes become the object's keys, and JSON keys are strings, hence
            // to_string.
            for (const auto &[code, n] : c.failed_by_code) by_code.add(std::to_string(code), n);
            JsonObject o;
            o.add("type", "summary")
                .add("groups", st.groups)
                .add("documents", st.documents)
                .add("read", c.read)
                .add("unchanged", st.unchanged)
                .add("removed", c.removed)
                .add("failed", c.failed)
                .add_raw("failed_by_code", by_code.str())
                .add("groups_failed", st.groups_failed)
                .add("damaged", c.damaged)
                .add("raw", c.raw)
                .add("truncated", c.truncated)
                .add("drives_missing", st.drives_missing)
                .add("no_drive_attached", st.no_drives)
                .add("bytes", c.bytes)
                .add("seconds", secs);
            std::fprintf(json_, "%s\n", o.str().c_str());
            // The summary closes the JSON output, so it is pushed out here and does not wait for
            // the stream to be closed.
            std::fflush(json_);
            return;
        }
        if (quiet_) return;
        std::string failed = std::to_string(c.failed) + " failed";
        // Two failures with code 5 and one with code 8 read "3 failed (code 5: 2, code 8: 1)".
        // Without failures the brackets are left out.
        if (!c.failed_by_code.empty()) {
            failed += " (";
            bool first = true;
            for (const auto &[code, n] : c.failed_by_code) {
                if (!first) failed += ", ";
                failed += "code " + std::to_string(code) + ": " + std::to_string(n);
                first = false;
            }
            failed += ")";
        }
        // What the text extraction could not do well, where it happened.
        std::string text;
        // Each part is added only for a count above zero, so a crawl without such documents keeps
        // the short line.
        if (c.damaged) text += ", " + count(c.damaged, "message") + " damaged";
        if (c.raw) text += ", " + count(c.raw, "message") + " indexed as raw text";
        if (c.truncated) text += ", " + count(c.truncated, "document") + " truncated";
        std::printf("crawled %s, %s: %llu read, %llu unchanged, %s, %llu removed%s; %s in %.2f s\n",
                    count(st.groups, "group").c_str(), count(st.documents, "document").c_str(),
                    static_cast<unsigned long long>(c.read),
                    static_cast<unsigned long long>(st.unchanged), failed.c_str(),
                    static_cast<unsigned long long>(c.removed), text.c_str(),
                    human_bytes(c.bytes).c_str(), secs);
        if (st.groups_failed == 1)
            std::printf("1 group could not be listed; its documents were kept\n");
        else if (st.groups_failed > 1)
            std::printf("%llu groups could not be listed; their documents were kept\n",
                        static_cast<unsigned long long>(st.groups_failed));
        // Flushed before the notice on stderr, so that the summary stands above it on a shared
        // terminal.
        std::fflush(stdout);
        if (st.no_drives) {
            // Can be null here, since a crawl of named groups is let through without KVX_DRIVES;
            // printing a null string would be undefined.
            const char *drives = std::getenv("KVX_DRIVES");
            std::fprintf(stderr,
                         "kvxhost crawl: no drive is attached: KVX_DRIVES (%s) names no folder "
                         "that exists\n",
                         drives ? drives : "");
        }
    }

private:
    bool quiet_;
    // Null for text output. The stream is not closed here: it belongs to StdoutToStderr or is
    // stdout itself, and must stay open as long as this object writes.
    FILE *json_;
    Progress progress_;
    std::chrono::steady_clock::time_point started_;
};

// In --json mode stdout carries only JSON: the module's own lines (the index
// builder prints its findings on stdout) are sent to stderr while it runs.
class StdoutToStderr {
public:
    StdoutToStderr() {
        // What was printed before the switch still belongs on the real stdout.
        std::fflush(stdout);
        // The copy keeps the caller's stdout reachable for the JSON lines. It gets descriptor 3 or
        // higher, clear of the standard three, and closes on exec, so a program started during the
        // crawl does not hold the caller's stdout open.
        int saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (saved >= 0) json_ = fdopen(saved, "w");
        if (json_) {
            // From here on whatever writes to descriptor 1, in this process or in a child that
            // inherits it, reaches stderr. This is done only once the JSON stream exists.
            dup2(2, 1);
        } else if (saved >= 0) {
            // Without a stream nothing is redirected, and out() falls back to the ordinary stdout.
            close(saved);
        }
    }
    ~StdoutToStderr() {
        if (!json_) return;
        // The order matters: text buffered in stdout was meant for stderr and must leave before
        // descriptor 1 is switched back. json_ is closed last, because dup2 still needs its
        // descriptor.
        std::fflush(stdout);
        std::fflush(json_);
        dup2(fileno(json_), 1);
        std::fclose(json_);
    }
    // A copy would restore descriptor 1 and close the same stream a second time.
    StdoutToStderr(const StdoutToStderr &) = delete;
    StdoutToStderr &operator=(const StdoutToStderr &) = delete;
    FILE *out() const { return json_ ? json_ : stdout; }

private:
    FILE *json_ = nullptr;
};

// "0750" or "750"; false unless octal digits within 0777.
bool parse_mode(const std::string &s, mode_t *mode) {
    // With four digits at most, v cannot overflow.
    if (s.empty() || s.size() > 4) return false;
    unsigned v = 0;
    for (char c : s) {
        if (c < '0' || c > '7') return false;
        // "750" goes through 7 and 61 to 488, which is 0750.
        v = v * 8 + static_cast<unsigned>(c - '0');
    }
    // Refuses the bits above the nine permission bits, so 1750 fails while 0750 passes. *mode is
    // written only on success.
    if (v > 0777) return false;
    *mode = static_cast<mode_t>(v);
    return true;
}


// The number of cores this process may run on, at most as many workers as
// an index has shards at most.
uint64_t default_jobs() {
    cpu_set_t set;
    CPU_ZERO(&set);
    // Counts the cores in the affinity mask, not those of the machine: a process bound to 2 of 16
    // cores gets 2 jobs. If the mask cannot be read, the answer is 1.
    int n = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    return std::clamp<uint64_t>(static_cast<uint64_t>(n), 1, store::kMaxShards);
}

// "0,2,4": shard numbers.
bool parse_shards(const std::string &s, std::vector<unsigned> *out) {
    size_t at = 0;
    // The comparison includes s.size() on purpose: after a final comma `at` equals the size, the
    // loop runs once more, finds an empty piece and refuses "0,2,". An empty string is refused the
    // same way.
    while (at <= s.size()) {
        size_t comma = std::min(s.find(',', at), s.size());
        std::string one = s.substr(at, comma - at);
        // Only digits, and at most three of them, reach stoul, which would throw on other text or
        // on a number too large.
        if (one.empty() || one.size() > 3 || one.find_first_not_of("0123456789") != std::string::npos)
            return false;
        out->push_back(static_cast<unsigned>(std::stoul(one)));
        at = comma + 1;
    }
    return !out->empty();
}

}  // namespace

// A worker of a crawl with --jobs: started by the crawl, never by hand. It
// loads the module, opens its shards of the index and serves the crawl's
// requests on descriptors 3 and 4 (see host/crawl/workers.h).
int run_crawl_worker(const std::vector<std::string> &argv) {
    Args args(argv);
    std::string db, shards, module_path, error;
    uint64_t max_bytes = 0;
    bool stemming = !args.flag("--no-stemming");
    std::vector<unsigned> which;
    struct stat in {}, out {};
    // Both descriptors are tested here, before the module or the index can open files that might
    // take the numbers 3 and 4. Requiring pipes turns away a start by hand, which would otherwise
    // leave the worker reading from whatever is open there.
    if (!args.option("--db", &db) || !args.option("--shards", &shards) ||
        !parse_shards(shards, &which) || !args.option("--module", &module_path) ||
        !args.number("--max-bytes", &max_bytes, &error) || !args.rest().empty() ||
        fstat(3, &in) != 0 || fstat(4, &out) != 0 || !S_ISFIFO(in.st_mode) || !S_ISFIFO(out.st_mode)) {
        std::fputs("kvxhost crawl-worker: started by kvxhost crawl --jobs N, not by hand\n", stderr);
        return kExitUsage;
    }
    // The programs the module starts (the HTML filter) must not hold the
    // pipes: the crawl learns that this process died when they close.
    fcntl(3, F_SETFD, FD_CLOEXEC);
    fcntl(4, F_SETFD, FD_CLOEXEC);
    Module m;
    // Each step runs only if the one before it succeeded, so `error` holds the text of the step
    // that failed.
    if (!load_text_library(&error) || !load_module(module_path, &m, &error) ||
        !start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost crawl-worker: %s\n", error.c_str());
        return kExitUsage;
    }
    // Opening the shards and serving the requests share one handler: an index error in either ends
    // the worker with kExitFailures, unlike the failures above, which count as a failed start.
    try {
        store::Writer w = store::Writer::open_shards(db, which, stemming);
        return crawl::serve_worker(m, w, max_bytes, 3, 4);
    } catch (const store::Error &e) {
        std::fprintf(stderr, "kvxhost crawl-worker: index %s: %s\n", db.c_str(), e.what());
        return kExitFailures;
    }
}

int run_crawl(const std::vector<std::string> &argv) {
    Args args(argv);
    // Must come before anything with an effect: help_text calls this function with --help alone
    // and relies on getting only the text.
    if (args.flag("--help")) {
        std::fputs(kCrawlHelp, stdout);
        return kExitOk;
    }
    crawl::Options o;
    o.full = args.flag("--full");
    // Through the environment, so that every process that prepares documents sees it.
    if (args.flag("--no-extract")) setenv("KVX_NO_EXTRACT", "1", 1);
    bool quiet = args.flag("--quiet");
    bool json = args.flag("--json");
    store::Writer::Options wo;
    wo.wait = args.flag("--wait");
    // Taken out of the arguments here like the other flags, or unknown_option would refuse it
    // below. Writer and crawler must be given the same value.
    wo.stemming = !args.flag("--no-stemming");  // to measure what stemming costs
    o.stemming = wo.stemming;
    std::string error;
    // Kept in 64 bits until the range is checked, so that a capacity of 4294967297 is refused and
    // does not shrink to 1 in the 32-bit field.
    uint64_t capacity = o.capacity, batch = o.batch_documents;
    if (!args.number("--capacity", &capacity, &error) ||
        !args.number("--max-bytes", &o.max_bytes, &error) ||
        !args.number("--batch", &batch, &error))
        return usage_error("crawl", error);
    if (capacity < 300 || capacity > 0xFFFFFFFFull)
        return usage_error("crawl", "--capacity must be between 300 and 4294967295");
    if (batch < 1 || batch > 1000000)
        return usage_error("crawl", "--batch must be between 1 and 1000000");
    o.capacity = static_cast<uint32_t>(capacity);
    o.batch_documents = static_cast<size_t>(batch);
    // The defaults go in first, because number() leaves the variable alone when its option is
    // absent.
    uint64_t jobs = default_jobs(), doc_timeout = o.doc_timeout;
    if (!args.number("--jobs", &jobs, &error) || !args.number("--doc-timeout", &doc_timeout, &error))
        return usage_error("crawl", error);
    if (jobs < 1 || jobs > store::kMaxShards)
        return usage_error("crawl", "--jobs must be between 1 and " +
                                        std::to_string(store::kMaxShards));
    if (doc_timeout < 1 || doc_timeout > 86400)
        return usage_error("crawl", "--doc-timeout must be between 1 and 86400 seconds");
    o.jobs = static_cast<unsigned>(jobs);
    o.doc_timeout = static_cast<unsigned>(doc_timeout);
    // The number of jobs is also the number of shards asked for, so each worker of a new index can
    // have one to write.
    wo.shards = o.jobs;
    wo.write = o.jobs == 1;  // else the workers write the shards
    std::string db;
    // An empty value, as in "--db=", is treated like a missing option.
    if (!args.option("--db", &db) || db.empty())
        return usage_error("crawl", "--db PATH is required");
    std::string mode;
    // Without the option wo.mode keeps its default; a malformed mode ends the command before the
    // folder is created.
    if (args.option("--db-mode", &mode) && !parse_mode(mode, &wo.mode))
        return usage_error("crawl", "--db-mode needs an octal mode such as 0700, not '" + mode +
                                        "'");
    std::string host_name, why;
    // Checked only when the option is given; otherwise host_name stays empty and record_host_name
    // below works without a wish from the user.
    if (args.option("--host-name", &host_name) && !store::valid_host_name(host_name, &why))
        return usage_error("crawl", "--host-name '" + host_name + "': " + why);
    std::string module_path = default_module_path(true);
    // The result can be ignored: without the option module_path keeps the default set above.
    args.option("--module", &module_path);
    o.module_path = module_path;
    o.db_path = db;
    // Has to come after the last option is read, since each read removes its argument, and before
    // the rest is taken as groups. Otherwise a mistyped option would be crawled as a group.
    if (!args.unknown_option().empty())
        return usage_error("crawl", "unknown option " + args.unknown_option());
    for (const auto &g : args.rest()) {
        // normalize_group looks at the last character and must not be given an empty string.
        if (g.empty()) return usage_error("crawl", "a GROUP is empty");
        o.roots.push_back(normalize_group(g));
    }
    // Without KVX_DRIVES drive C: is the whole file system.
    const char *drives = std::getenv("KVX_DRIVES");
    // An empty KVX_DRIVES counts as unset. Named groups are enough to go on, as they already limit
    // what is crawled.
    if (o.roots.empty() && (!drives || !*drives)) {
        std::fputs(kUnsetDrives, stderr);
        return kExitUsage;
    }

    Module m;
    // Loaded before the index is opened, so a wrong module path is reported without creating the
    // folder or waiting for another crawl. The module is started only further down.
    if (!load_text_library(&error) || !load_module(module_path, &m, &error)) {
        std::fprintf(stderr, "kvxhost crawl: %s\n", error.c_str());
        return kExitUsage;
    }
    // An optional, because the writer is made inside the try block but has to live until the crawl
    // and its summary are done.
    std::optional<store::Writer> writer;
    // The lambda refers to local variables of this function, which outlive the open call below. A
    // process id that is not above zero means the other writer is not known by number.
    wo.on_wait = [&](pid_t pid) {
        if (quiet) return;
        std::string who = pid > 0 ? "another crawl (process " + std::to_string(pid) + ")"
                                  : std::string("another process");
        std::fprintf(stderr, "kvxhost crawl: %s is writing the index %s; waiting for it\n",
                     who.c_str(), db.c_str());
    };
    try {
        writer.emplace(store::Writer::open(db, wo));
    } catch (const store::Error &e) {
        std::fprintf(stderr, "kvxhost crawl: %s\n", index_open_failure(db, e, true).c_str());
        return kExitUsage;
    }
    try {
        std::string renamed;
        std::string name = store::record_host_name(*writer, host_name, &renamed);
        // `renamed` holds the old name, so it is empty when no name was replaced and there is
        // nothing to tell.
        if (!renamed.empty() && !quiet)
            std::fprintf(stderr, "kvxhost crawl: the index %s now names its server %s (it was %s)\n",
                         db.c_str(), name.c_str(), renamed.c_str());
    } catch (const store::Error &e) {
        std::fprintf(stderr, "kvxhost crawl: index %s: %s\n", db.c_str(), e.what());
        return kExitUsage;
    }
    // The count serves only the message, so --quiet saves the query as well.
    if (!quiet) {
        uint64_t again = 0;
        try {
            again = writer->documents_not_of_extraction(crawl::extraction_version(), o.roots);
        } catch (const store::Error &e) {
            std::fprintf(stderr, "kvxhost crawl: index %s: %s\n", db.c_str(), e.what());
            return kExitUsage;
        }
        if (again > 0)
            std::fprintf(stderr,
                         "kvxhost crawl: %s indexed by another version of the text extraction; "
                         "this crawl reads %s again\n",
                         count(again, "document").c_str(), again == 1 ? "it" : "them");
    }
    // Taken before LIB_INIT, so it is never later than the module's stamp.
    Timestamp crawl_start = crawl_start_now();
    if (!start_module(&m, &error)) {
        std::fprintf(stderr, "kvxhost crawl: %s\n", error.c_str());
        return kExitUsage;
    }

    // Declared before report and crawler and so destroyed after them: the JSON stream stays open
    // while they can still write to it, and stdout is restored on both ways out.
    std::optional<StdoutToStderr> redirect;
    if (json) redirect.emplace();
    // The null pointer is what makes Report choose text lines.
    Report report(quiet, json ? redirect->out() : nullptr);
    crawl::Crawler crawler(m, *writer, o, report);
    try {
        crawler.run(crawl_start);
    } catch (const store::Error &e) {
        // A full file system gets words of its own, because the user can act on it by making room
        // and crawling again.
        std::string why = e.problem() == store::Problem::full
                              ? "the file system holding it is full (" + std::string(e.what()) +
                                    ")"
                              : std::string(e.what());
        report.error("index " + db + ": " + why +
                     "; the crawl stopped. The index keeps what was committed before, which the "
                     "summary counts; the next crawl goes on from there");
        // The statistics are read after a stopped crawl too; the summary then shows how far the
        // commits came.
        report.summary(crawler.stats());
        return kExitFailures;
    }
    report.summary(crawler.stats());
    const crawl::Stats &s = crawler.stats();
    // The crawl may reach its end and still count as incomplete. Any of these, or a single failed
    // document, gives exit status 1, so a script can notice without reading the output.
    bool incomplete = s.groups_failed || s.drives_missing || s.no_drives;
    return s.committed.failed || incomplete ? kExitFailures : kExitOk;
}

}  // namespace kvxhost
