// kvxbench: runs one benchmark operation, a module operation through the
// loaded module's exports or a plain C peer, and prints its result lines.
//
//   kvxbench [options] <operation> <arguments>
//
// bench/run calls it once per figure, each in a fresh process, so that the
// modules' process-wide state (the content buffer, the configuration) and
// the memory figures start anew. The configuration (KVX_DRIVES) comes from
// the environment, as for any host.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/crawl_search.h"
#include "bench/host.h"
#include "bench/measure.h"
#include "bench/peers.h"

namespace kvxbench {
namespace {

// Runs one benchmark operation named on the command line and prints its figures. The entry point
// fills the options, then tries the module operations, the crawl and search group and the peers in
// turn; an unknown name ends in the usage text. An operation passes its timed work to repeat as a
// callback, some with a second one that prepares each repetition. Module operations start a host
// first and print their figure even when that fails, with the error as its note. The returned 0 or
// 1 becomes the exit status.
struct Options {
    std::string name;
    std::string module = KVX_BENCH_SRV_PATH;
    std::string log = "/dev/null";
    // Crawl and search operations receive this value too, so their own default of 5 does not apply
    // when they are started from here.
    int reps = 3;
    // Piece size for read-doc, access and the fread peer; the FTS5 crawl uses a fixed 4000 of its
    // own.
    uint32_t read_count = 4000;
    double budget = 30;     // seconds a full access pass may take before it is projected
    uint32_t sample = 1000;  // messages timed to project a full access pass
    // Read by refresh-unchanged only.
    bool mark = false;      // bracket one call with marker syscalls for strace
    // Read by list only.
    bool filter = false;
    std::vector<std::string> args;
};

// Does not return, so callers need no return statement after it.
[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: kvxbench [--name N] [--reps N] [--module PATH] [--log PATH]\n"
                 "                [--read-count N] [--budget S] [--sample N] [--mark] [--filter]\n"
                 "                <operation> <arguments>\n"
                 "peers:   read|mmap-lines|getline|matcher|regexec|fread|gzread|gzip FILE\n"
                 "         readdir|readdir-stat FOLDER\n"
                 "modules: build GROUP MAILBOX | list GROUP | refresh-unchanged GROUP\n"
                 "         refresh-append SOURCE APPENDIX COPY GROUP-OF-COPY\n"
                 "         access GROUP MAILBOX listing|random | read-doc ID\n"
                 "crawl and search: fts5-crawl DB GROUP | search-fts5 DB QUERIES\n"
                 "         search-xapian INDEX QUERIES | search-engine INDEX QUERIES\n"
                 "         search-process KVXHOST INDEX QUERIES\n"
                 "         help-process KVXHOST\n");
    std::exit(2);
}

// A marker that strace shows: the calls between the two belong to the
// measured call.
void mark(bool on, const char *what) {
    // The path need not exist and the result is ignored; only the system call itself matters, as a
    // visible line in the trace.
    if (on) faccessat(AT_FDCWD, what, F_OK, 0);
}

// Gives -1 for a file that cannot be examined; callers raise that to 0 before converting to an
// unsigned count.
off_t file_size(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? st.st_size : -1;
}

bool start_host(Host *host, const Options &o, Figure *f) {
    quiet_stdout(o.log);
    std::string error;
    if (!host->start(o.module, &error)) {
        f->note = error;
        return false;
    }
    return true;
}

// ---- peers ---------------------------------------------------------------

int run_peer(const Options &o, const std::string &op) {
    if (o.args.size() != 1) usage();
    const std::string &path = o.args[0];
    // Stays null for fread, which also needs the piece size and is called directly below. Any
    // other name in the peer list of run needs an entry in this map as well.
    Tally (*fn)(const std::string &) = nullptr;
    static const std::map<std::string, Tally (*)(const std::string &)> peers = {
        {"read", read_loop},       {"mmap-lines", mmap_lines},
        {"getline", getline_loop}, {"matcher", word_matcher},
        {"regexec", regexec_lines}, {"gzread", gzread_loop},
        {"gzip", gzip_command},    {"readdir", readdir_loop},
        {"readdir-stat", readdir_stat_loop}};
    auto it = peers.find(op);
    if (it != peers.end()) fn = it->second;
    Figure f{o.name.empty() ? op : o.name};
    Tally last;
    repeat(&f, o.reps, [&](Figure *fig) {
        last = op == "fread" ? fread_loop(path, o.read_count) : fn(path);
        if (!last.ok) fig->note = "failed on " + path;
        return last.ok;
    });
    // Bytes, items and word counts come from the last repetition; only the times are gathered over
    // all of them.
    f.bytes = last.bytes;
    f.items = last.items;
    if (op == "matcher" || op == "regexec")
        f.note = "german=" + std::to_string(last.german) + " english=" +
                 std::to_string(last.english);
    if (op == "gzip") f.bytes = 0;
    print(f);
    return last.ok ? 0 : 1;
}

// ---- module operations ---------------------------------------------------

// Index build from scratch: the index is deleted before every repetition and
// the whole group listed, as the indexer does on a new mailbox.
int run_build(const Options &o) {
    if (o.args.size() != 2) usage();
    const std::string &group = o.args[0], &mailbox = o.args[1];
    Figure f{o.name.empty() ? "build" : o.name};
    Host host;
    bool ok = start_host(&host, o, &f);
    ListResult r;
    if (ok) {
        repeat(
            &f, o.reps,
            [&](Figure *fig) {
                r = host.list_documents(group, {});
                if (!r.outcome.ok()) fig->note = r.outcome.text();
                return r.outcome.ok();
            },
            [&](Figure *) {
                // Without this, the second repetition would find the index the first one built and
                // time a plain listing. A file that is already absent is no error, so the step
                // always succeeds.
                unlink((mailbox + ".rdx").c_str());
                unlink((mailbox + ".rdx.new").c_str());
                return true;
            });
        ok = r.outcome.ok();
    }
    // The figure relates the build to the size of the mailbox itself, not to what the listing
    // returned.
    f.bytes = static_cast<uint64_t>(std::max<off_t>(0, file_size(mailbox)));
    f.items = r.entries;
    print(f);
    return ok ? 0 : 1;
}

// A whole list walk of a group whose index is current (folders: every file).
int run_list(const Options &o) {
    if (o.args.size() != 1) usage();
    Figure f{o.name.empty() ? "list" : o.name};
    Host host;
    bool ok = start_host(&host, o, &f);
    ListResult r;
    ListOptions options;
    options.filter = o.filter;
    if (ok) {
        r = host.list_documents(o.args[0], options);  // brings a mailbox index up to date
        repeat(&f, o.reps, [&](Figure *fig) {
            r = host.list_documents(o.args[0], options);
            if (!r.outcome.ok()) fig->note = r.outcome.text();
            return r.outcome.ok();
        });
        ok = r.outcome.ok();
    }
    f.items = r.entries;
    // Set only on success, so that the error text of a failed listing is not overwritten.
    if (ok) f.note = std::to_string(r.calls) + " calls";
    print(f);
    return ok ? 0 : 1;
}

// The listing of a mailbox whose index is current: LIB_REQ_FIRST (which asks
// the builder whether anything changed and fills one 4 KB buffer), then
// LIB_REQ_CLOSE.
int run_refresh_unchanged(const Options &o) {
    if (o.args.size() != 1) usage();
    Figure f{o.name.empty() ? "refresh-unchanged" : o.name};
    Host host;
    bool ok = start_host(&host, o, &f);
    ListOptions first;
    first.first_call_only = true;
    ListResult r;
    if (ok) {
        // An untimed call first, so that any building or refreshing of the index is done before
        // the measured ones.
        r = host.list_documents(o.args[0], first);
        if (o.mark) {
            mark(true, "/kvxbench-mark-begin");
            r = host.list_documents(o.args[0], first);
            mark(true, "/kvxbench-mark-end");
            // A marked run exists for its trace, so one zero is entered where the times would go.
            f.seconds.push_back(0);
        } else {
            repeat(&f, o.reps, [&](Figure *fig) {
                r = host.list_documents(o.args[0], first);
                if (!r.outcome.ok()) fig->note = r.outcome.text();
                return r.outcome.ok();
            });
        }
        ok = r.outcome.ok();
        if (!ok) f.note = r.outcome.text();
    }
    f.items = r.entries;
    print(f);
    return ok ? 0 : 1;
}

bool read_file(const std::string &path, std::string *bytes) {
    FILE *fp = std::fopen(path.c_str(), "rb");
    if (!fp) return false;
    bytes->clear();
    char buf[1 << 16];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, fp)) > 0) bytes->append(buf, n);
    // fread returns 0 both at the end and on an error, so the error flag decides, and it has to be
    // read before the stream is closed.
    bool ok = !std::ferror(fp);
    std::fclose(fp);
    return ok;
}

bool write_file(const std::string &path, const std::string &bytes, bool append) {
    FILE *fp = std::fopen(path.c_str(), append ? "ab" : "wb");
    if (!fp) return false;
    bool ok = std::fwrite(bytes.data(), 1, bytes.size(), fp) == bytes.size();
    // fclose stands first so that it runs even after a short write; it also flushes the buffer, so
    // its failure means the data did not all arrive.
    return std::fclose(fp) == 0 && ok;
}

bool copy_file(const std::string &from, const std::string &to) {
    int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    bool ok = in >= 0 && out >= 0;
    while (ok) {
        // One call may copy less than asked, so the loop goes on until 0 marks the end of the
        // input. The null offsets make both file positions advance by themselves.
        ssize_t n = copy_file_range(in, nullptr, out, nullptr, 1 << 30, 0);
        if (n < 0) ok = false;
        if (n <= 0) break;
    }
    if (in >= 0) close(in);
    if (out >= 0) close(out);
    return ok;
}

// Refresh after appending 10 messages: a copy of the mailbox is indexed, the
// messages are appended, and each repetition puts the index of before the
// append back (with its times) and times the listing call that refreshes it.
int run_refresh_append(const Options &o) {
    if (o.args.size() != 4) usage();
    const std::string &source = o.args[0], &appendix = o.args[1], &copy = o.args[2],
                      &group = o.args[3];
    const std::string index = copy + ".rdx";
    Figure f{o.name.empty() ? "refresh-append" : o.name};
    Figure peer{f.name + ".peer"};
    Host host;
    bool ok = start_host(&host, o, &f);
    std::string saved, extra;
    struct stat saved_st{}, box_st{};
    std::vector<MessageRange> before, after;
    ListOptions first;
    first.first_call_only = true;
    if (ok) {
        // An index left from an earlier run would otherwise be refreshed instead of built anew for
        // the fresh copy.
        unlink(index.c_str());
        ok = copy_file(source, copy);
        if (!ok) f.note = "cannot copy " + source;
    }
    if (ok) {
        ListResult r = host.list_documents(group, first);
        // The order matters: the listing creates the index, its bytes, times and records are
        // saved, and only then is the appendix added to the copy. Every repetition starts again
        // from that saved state.
        ok = r.outcome.ok() && read_file(index, &saved) && stat(index.c_str(), &saved_st) == 0 &&
             read_index(index, &before) && read_file(appendix, &extra) &&
             stat(copy.c_str(), &box_st) == 0 && write_file(copy, extra, true);
        if (!ok) f.note = "setup failed: " + r.outcome.text();
    }
    if (ok) {
        // Two seconds later than the index, whatever the time resolution of
        // the freshness test.
        timespec later[2] = {box_st.st_mtim, box_st.st_mtim};
        later[0].tv_sec += 2;
        later[1].tv_sec += 2;
        utimensat(AT_FDCWD, copy.c_str(), later, 0);
        ListResult r;
        repeat(
            &f, o.reps,
            [&](Figure *fig) {
                r = host.list_documents(group, first);
                if (!r.outcome.ok()) fig->note = r.outcome.text();
                return r.outcome.ok();
            },
            [&](Figure *fig) {
                // The old index is written under another name, given its old times and then
                // renamed into place, so the module sees a complete file. Writing it directly
                // would leave it with the current time, and it could look newer than the appended
                // mailbox.
                std::string staged = index + ".bench";
                timespec times[2] = {saved_st.st_atim, saved_st.st_mtim};
                bool restored = write_file(staged, saved, false) &&
                                utimensat(AT_FDCWD, staged.c_str(), times, 0) == 0 &&
                                rename(staged.c_str(), index.c_str()) == 0;
                if (!restored) fig->note = "cannot restore the index";
                return restored;
            });
        ok = r.outcome.ok();
        // Checks that the last refresh really took in the appendix, which must hold exactly ten
        // messages: 500 records before have to be 510 now. Otherwise the time would describe some
        // other work, and the peer is skipped.
        if (ok && (!read_index(index, &after) || after.size() != before.size() + 10)) {
            f.note = "index has " + std::to_string(after.size()) + " records, expected " +
                     std::to_string(before.size() + 10);
            ok = false;
        }
    }
    f.bytes = static_cast<uint64_t>(std::max<off_t>(0, file_size(copy)));
    f.items = after.size();
    print(f);
    if (ok) {
        Tally t;
        // The peer goes over the grown copy in full, while the figure above covers a refresh after
        // ten added messages.
        repeat(&peer, o.reps, [&](Figure *) { return (t = mmap_lines(copy)).ok; });
        peer.bytes = t.bytes;
        peer.items = t.items;
        print(peer);
    }
    // Both files are removed after a failure as well; the source mailbox is only ever read.
    unlink(index.c_str());
    unlink(copy.c_str());
    return ok ? 0 : 1;
}

// Reading every message of a mailbox through access, read and close, in the
// listing's order or in a random one, beside lseek + read of the same ranges
// in the same order. A module pass that a timed sample projects beyond the
// budget is reported as that projection.
int run_access(const Options &o) {
    if (o.args.size() != 3) usage();
    const std::string &group = o.args[0], &mailbox = o.args[1], &order_name = o.args[2];
    Figure f{o.name.empty() ? "access-" + order_name : o.name};
    Figure peer{f.name + ".peer"};
    Host host;
    bool ok = start_host(&host, o, &f);
    ListResult listed;
    std::vector<MessageRange> ranges;
    if (ok) {
        ListOptions collect;
        collect.collect_ids = true;
        listed = host.list_documents(group, collect);
        // Identifier i of the listing is later paired with record i of the index, so both lists
        // must have the same length, and an empty mailbox is refused.
        ok = listed.outcome.ok() && read_index(mailbox + ".rdx", &ranges) &&
             ranges.size() == listed.ids.size() && !ranges.empty();
        if (!ok)
            f.note = "listing " + listed.outcome.text() + ", " + std::to_string(listed.ids.size()) +
                     " ids, " + std::to_string(ranges.size()) + " records";
    }
    const size_t n = ranges.size();
    std::vector<uint32_t> order(n);
    for (size_t i = 0; i < n; ++i) order[i] = static_cast<uint32_t>(i);
    if (order_name == "random") {
        // The fixed seed gives the same order on every run, which keeps figures comparable. The
        // shuffle works from the end: with three messages, slot 2 swaps with one of 0 to 2, then
        // slot 1 with 0 or 1.
        std::mt19937 rng(8);
        for (size_t i = n; i > 1; --i) std::swap(order[i - 1], order[rng() % i]);
    }
    uint64_t expected = 0;
    for (const auto &r : ranges) expected += static_cast<uint64_t>(std::max<int64_t>(0, r.length));

    uint64_t failures = 0, delivered = 0, wanted = 0;
    std::string first_failure;
    // Adds to the shared counters and carries on after a failed read, keeping only the text of the
    // first failure.
    auto pass = [&](const std::vector<uint32_t> &which) {
        for (uint32_t i : which) {
            uint64_t bytes = 0;
            Outcome out = host.read_document(listed.ids[i], o.read_count, &bytes);
            delivered += bytes;
            wanted += static_cast<uint64_t>(std::max<int64_t>(0, ranges[i].length));
            if (!out.ok()) {
                if (!failures) first_failure = out.text();
                ++failures;
            }
        }
    };
    if (ok) {
        // At least 1, since the option is raised to 1 and an empty mailbox was refused, so the
        // divisions by s below hold.
        size_t s = std::min<size_t>(n, o.sample);
        std::vector<uint32_t> sample;
        // In listing order the sample is spread evenly: 1,000 of 5,000 messages takes 0, 5, 10 and
        // so on. A shuffled order is already mixed, so its first entries serve.
        for (size_t k = 0; k < s; ++k)
            sample.push_back(order_name == "random" ? order[k] : order[k * n / s]);
        long before = rss_kb();
        reset_peak();
        double start = now_seconds();
        pass(sample);
        // Scales the sample to the whole mailbox: 2 seconds for 1,000 of 50,000 messages projects
        // to 100 seconds, beyond the default budget of 30, so no full pass is run.
        double projected = (now_seconds() - start) * static_cast<double>(n) / static_cast<double>(s);
        if (projected <= o.budget) {
            // Only a pass expected to take under 2 seconds is repeated; a longer one runs once.
            int reps = projected < 2 ? o.reps : 1;
            for (int k = 0; k < reps; ++k) {
                // Clears what the sample or the previous pass counted, so the note below describes
                // the last full pass alone. After a projection the counters still hold the
                // sample's own numbers.
                failures = delivered = wanted = 0;
                start = now_seconds();
                pass(order);
                f.seconds.push_back(now_seconds() - start);
            }
        } else {
            f.seconds.push_back(projected);
            f.note = "projected from " + std::to_string(s) + " of " + std::to_string(n) +
                     " messages; ";
        }
        f.rss_growth_kb = std::max(0L, peak_kb() - before);
        if (failures) f.note += std::to_string(failures) + " failed (" + first_failure + "); ";
        // Both sums cover the same messages, so a difference means that reads returned more or
        // fewer bytes than the index records state.
        if (delivered != wanted)
            f.note += "delivered " + std::to_string(delivered) + " of " + std::to_string(wanted) +
                      " bytes; ";
    }
    // Items and bytes stand for the whole mailbox even when the time is a projection, which is
    // scaled to the same extent.
    f.items = n;
    f.bytes = expected;
    print(f);
    if (ok) {
        Tally t;
        repeat(&peer, o.reps, [&](Figure *) { return (t = seek_read(mailbox, ranges, order)).ok; });
        peer.bytes = t.bytes;
        peer.items = t.items;
        print(peer);
    }
    return ok ? 0 : 1;
}

// One document read to its end in `read_count` pieces.
int run_read_doc(const Options &o) {
    if (o.args.size() != 1) usage();
    Figure f{o.name.empty() ? "read-doc" : o.name};
    Host host;
    bool ok = start_host(&host, o, &f);
    uint64_t bytes = 0;
    if (ok) {
        repeat(&f, o.reps, [&](Figure *fig) {
            Outcome out = host.read_document(o.args[0], o.read_count, &bytes);
            if (!out.ok()) fig->note = out.text();
            return out.ok();
        });
        // The outcome is local to the callback, so the note tells the result: it is empty unless a
        // repetition failed.
        ok = f.note.empty();
    }
    f.bytes = bytes;
    f.items = 1;
    print(f);
    return ok ? 0 : 1;
}

int run(int argc, char **argv) {
    Options o;
    int i = 1;
    // Moves i onto the flag's value, and the loop's own increment then steps past it. A flag that
    // ends the command line leads to the usage text.
    auto value = [&](const char *flag) -> std::string {
        if (i + 1 >= argc) usage();
        (void)flag;
        return argv[++i];
    };
    // Options end at the first argument without two leading dashes; whatever follows the operation
    // name is passed on untouched, even if it begins with dashes.
    for (; i < argc && argv[i][0] == '-' && argv[i][1] == '-'; ++i) {
        std::string flag = argv[i];
        // Numbers go through atoi, which reads text that is no number as 0; repetitions and sample
        // size are then raised to 1, so --reps 0 still runs once.
        if (flag == "--name") o.name = value("--name");
        else if (flag == "--reps") o.reps = std::max(1, std::atoi(value("--reps").c_str()));
        else if (flag == "--module") o.module = value("--module");
        else if (flag == "--log") o.log = value("--log");
        else if (flag == "--read-count")
            o.read_count = static_cast<uint32_t>(std::atoi(value("--read-count").c_str()));
        else if (flag == "--budget") o.budget = std::atof(value("--budget").c_str());
        else if (flag == "--sample")
            o.sample = static_cast<uint32_t>(std::max(1, std::atoi(value("--sample").c_str())));
        else if (flag == "--mark") o.mark = true;
        else if (flag == "--filter") o.filter = true;
        else usage();
    }
    if (i >= argc) usage();
    std::string op = argv[i++];
    for (; i < argc; ++i) o.args.emplace_back(argv[i]);
    if (op == "build") return run_build(o);
    if (op == "list") return run_list(o);
    if (op == "refresh-unchanged") return run_refresh_unchanged(o);
    if (op == "refresh-append") return run_refresh_append(o);
    if (op == "access") return run_access(o);
    if (op == "read-doc") return run_read_doc(o);
    // The options are handed over by position, so the field order in CrawlSearchOptions must stay
    // name, module, log, repetitions, arguments.
    if (is_crawl_search_operation(op))
        return run_crawl_search(op, CrawlSearchOptions{o.name, o.module, o.log, o.reps, o.args});
    // Names are checked here before run_peer looks them up, so a new peer has to be added in both
    // places.
    static const char *peers[] = {"read",   "mmap-lines", "getline", "matcher",     "regexec",
                                  "fread",  "gzread",     "gzip",    "readdir",     "readdir-stat"};
    for (const char *p : peers)
        if (op == p) return run_peer(o, op);
    usage();
}

}  // namespace
}  // namespace kvxbench

int main(int argc, char **argv) { return kvxbench::run(argc, argv); }
