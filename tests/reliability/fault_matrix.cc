// The fault-matrix driver: the counting run, the injected runs, and the
// judgement of each against the clean outcome.
#include "tests/reliability/fault_matrix.h"

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "access/handle.h"
#include "frame/platform.h"

#if defined(__SANITIZE_ADDRESS__)
// From the sanitizer runtime; its header is not always installed.
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif
#if __has_include("mailindex/lookup_cache.h")
#include "mailindex/lookup_cache.h"
// Without the header the name stays undefined, which #if reads as 0, and drop_lookup_cache() then
// clears the folder codes alone.
#define KVX_HAVE_LOOKUP_CACHE 1
#endif

namespace kvxtest {

namespace {

// The export being called, or "" between calls. Host sets it around each call and note() copies
// the pointer into the trace, so it must point to a string that lives as long as the program, such
// as a literal.
const char *g_phase = "";
// A running total shared by CountingPlatform and TracingFaults. It adds up usable sizes, not
// requested ones, because release() gets only the pointer and must subtract exactly what
// allocate() added.
int64_t g_block_bytes = 0;

// Counts the platform blocks allocated and released outside the injected
// runs' own platform (the ContentBuffer set up and dropped around a run).
class CountingPlatform : public kvx::PlatformWrapper {
public:
    // Installs itself and keeps the platform it replaces, which the destructor puts back. Such
    // objects must therefore end in the reverse order of their creation.
    CountingPlatform() : PlatformWrapper(kvx::posix_platform()) { previous_ = kvx::set_platform(this); }
    ~CountingPlatform() override { kvx::set_platform(previous_); }
    void *allocate(size_t size) override {
        void *p = target_.allocate(size);
        if (p) g_block_bytes += static_cast<int64_t>(malloc_usable_size(p));
        return p;
    }
    void release(void *p) override {
        // The size has to be asked before the block is released; afterwards the pointer may no
        // longer be used.
        if (p) g_block_bytes -= static_cast<int64_t>(malloc_usable_size(p));
        target_.release(p);
    }

private:
    kvx::Platform *previous_;
};

// These names also serve as phases: expect_for() compares them with the phase of an Expect row. A
// name changed here alone would make the rows that use it match nothing.
const char *call_name(Call c) {
    switch (c) {
        case Call::init: return "INIT";
        case Call::end: return "END";
        case Call::list_first: return "FIRST";
        case Call::list_next: return "NEXT";
        case Call::list_close: return "CLOSE";
        case Call::access: return "ACCESS";
        case Call::read: return "READ";
        case Call::close_doc: return "CLOSE_DOC";
    }
    return "?";
}

// Success depends on the export: a list may also answer that there is more or that there is
// nothing, and a read that the content has ended. For the other calls only LIB_RC_OK counts.
bool is_success(const Step &s) {
    switch (s.call) {
        case Call::list_first:
        case Call::list_next: return s.rc == LIB_RC_OK || s.rc == LIB_RC_MORE || s.rc == LIB_RC_NONE;
        case Call::read: return s.rc == LIB_RC_OK || s.rc == LIB_RC_END_OF_CONTENT;
        default: return s.rc == LIB_RC_OK;
    }
}

// The codes each export may answer, and whether a text goes with them.
std::string check_step(const Step &s) {
    // Codes are checked before texts, so a code the export may not give is reported as such,
    // whatever text came with it.
    std::vector<uint32_t> allowed;
    switch (s.call) {
        case Call::end:
        case Call::close_doc: allowed = {0}; break;
        case Call::init:
        case Call::list_close: allowed = {0, 8}; break;
        case Call::list_first:
        case Call::list_next: allowed = {0, 1, 3, 8, 18, 104}; break;
        case Call::access: allowed = {0, 8, 103, 104}; break;
        case Call::read: allowed = {0, 4, 8, 104}; break;
    }
    bool ok = false;
    for (uint32_t a : allowed) ok = ok || a == s.rc;
    std::string where = std::string(call_name(s.call)) + " rc " + std::to_string(s.rc);
    if (!ok) return where + " is no code this export gives";
    if (is_success(s) && !s.diag.empty()) return where + " with the text \"" + s.diag + "\"";
    // 8 carries a text, except a read that could not create its buffer.
    if (s.rc == LIB_RC_ERROR && s.diag.empty() && s.call != Call::read)
        return where + " without a text";
    if (s.rc == LIB_RC_NOT_FOUND && !s.diag.empty()) return where + " with a text";
    // Only the first list call is held to this. The same code from a later list call, an access or
    // a read passes with or without a text.
    if (s.rc == LIB_RC_UNREADABLE && s.call == Call::list_first && !s.diag.empty())
        return where + " with a text";
    return "";
}

std::string describe(const Unit &u) {
    std::ostringstream os;
    // Gives, for example, "attributes [FIRST 1, NEXT 0] 240 bytes"; a text follows the code it
    // came with.
    os << u.name << " [";
    for (size_t i = 0; i < u.steps.size(); ++i) {
        if (i) os << ", ";
        os << call_name(u.steps[i].call) << " " << u.steps[i].rc;
        if (!u.steps[i].diag.empty()) os << " \"" << u.steps[i].diag << "\"";
    }
    os << "] " << u.data.size() << " bytes";
    return os.str();
}

// "" when the unit ends in a failure the host sees, after the same answers
// as the clean run and with a prefix of its output.
std::string failed_cleanly(const Unit &got, const Unit &ref) {
    // k becomes the first step whose call or code differs; texts are not compared here. With FIRST
    // 1, NEXT 1, NEXT 0 in the clean run and FIRST 1, NEXT 8 in this one, k is 1 and NEXT 8 is the
    // failure to judge.
    size_t k = 0;
    while (k < got.steps.size() && k < ref.steps.size() && got.steps[k].call == ref.steps[k].call &&
           got.steps[k].rc == ref.steps[k].rc)
        ++k;
    // judge() asks only about units that differ, so agreement in every step is itself a finding:
    // no failure told the host of the difference.
    if (k == got.steps.size()) {
        if (got.data != ref.data) return "the same answers with other output (silent difference)";
        return "fewer calls than the clean run without a failure";
    }
    // k is a valid index of `got` here, but `ref` may have fewer steps, so only the step of `got`
    // is looked at.
    if (is_success(got.steps[k]))
        return std::string("a success where the clean run differs, at ") +
               call_name(got.steps[k].call);
    // Host::document() closes its handle after a failed read as well, so a close is the one call
    // that may follow a failure.
    for (size_t j = k + 1; j < got.steps.size(); ++j) {
        if (got.steps[j].call != Call::close_doc)
            return std::string("calls went on after the failure: ") + call_name(got.steps[j].call);
    }
    // Output delivered before the failure must be right as far as it goes: with "abcd" from the
    // clean run, "ab" passes and "abx" does not.
    if (ref.data.compare(0, got.data.size(), got.data) != 0 || got.data.size() > ref.data.size())
        return "the output before the failure is not a prefix of the clean output";
    return "";
}

// The first answer that differs from the clean run's.
const Step *first_difference(const Outcome &got, const Outcome &ref) {
    // Unlike failed_cleanly() this compares the texts too. Steps beyond those of the clean run
    // count as differences, but a run that merely stops earlier gives null. The pointer returned
    // leads into `got` and is valid only as long as that is.
    for (size_t i = 0; i < got.units.size(); ++i) {
        const auto &g = got.units[i].steps;
        const std::vector<Step> none;
        const auto &r = i < ref.units.size() ? ref.units[i].steps : none;
        for (size_t k = 0; k < g.size(); ++k) {
            if (k >= r.size() || g[k].call != r[k].call || g[k].rc != r[k].rc ||
                g[k].diag != r[k].diag)
                return &g[k];
        }
    }
    return nullptr;
}

bool ends_with(const std::string &s, const char *end) {
    size_t n = std::strlen(end);
    // The length is tested first, because size() - n would wrap around for a string shorter than
    // the ending.
    return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

// The Expect row for the injected call, if one names it.
const Expect *expect_for(const MatrixPath &path, const Injected &inj,
                         const std::vector<TracedCall> &trace) {
    // Rows are tried in their order and the first that fits is taken, so a narrow row must stand
    // before a general one for the same operation.
    for (const auto &e : path.expects) {
        if (e.op != inj.op) continue;
        // A null phase or subject ending in the row fits every call of the operation.
        auto matches = [&](const TracedCall &c) {
            return c.op == e.op && (!e.phase || std::strcmp(c.phase, e.phase) == 0) &&
                   (!e.subject_end || ends_with(c.subject, e.subject_end));
        };
        if (!matches(*inj.call)) continue;
        if (e.occurrence == 0) return &e;
        // Counts the fitting calls up to the injected one. For a row {allocate, "FIRST",
        // occurrence 2}, allocations during INIT are not counted, and the row applies when the
        // second one within FIRST fails. The end is found by address, so inj.call must point into
        // this very trace.
        int seen = 0;
        for (const auto &c : trace) {
            if (matches(c)) ++seen;
            if (&c == inj.call) break;
        }
        if (seen == e.occurrence) return &e;
    }
    return nullptr;
}

std::string differences(const Outcome &got, const Outcome &ref) {
    if (got.units.size() != ref.units.size()) return "another number of units";
    for (size_t i = 0; i < got.units.size(); ++i)
        if (!(got.units[i] == ref.units[i]))
            return describe(got.units[i]) + " instead of " + describe(ref.units[i]);
    return "";
}

std::string judge(const MatrixPath &path, const Outcome &got, const Outcome &ref,
                  const Injected &inj, const std::vector<TracedCall> &trace) {
    // Broken rules of the interface and codes an export may not give are faults in any run, so
    // they are judged before anything is compared with the clean outcome.
    for (const auto &u : got.units) {
        if (!u.violations.empty()) return u.name + ": " + u.violations.front();
        for (const auto &s : u.steps) {
            std::string bad = check_step(s);
            if (!bad.empty()) return u.name + ": " + bad;
        }
    }
    // Rows describe the effect of one failing call; a sticky fault fails the later ones as well,
    // so they are not applied to it. A row that is met does not end the judgement: the checks
    // below still run.
    if (!inj.sticky) {
        if (const Expect *e = expect_for(path, inj, trace)) {
            const Step *f = first_difference(got, ref);
            if (!f) return "expected rc " + std::to_string(e->rc) + " \"" + e->diag +
                           "\", but every answer was the clean one";
            if (f->rc != e->rc || f->diag != e->diag)
                return "expected rc " + std::to_string(e->rc) + " \"" + e->diag + "\", got " +
                       std::to_string(f->rc) + " \"" + f->diag + "\" in " + call_name(f->call);
        }
    }
    // For an operation listed here the outcome must equal the clean one in full, texts included,
    // even when all its later calls fail too.
    for (Op op : path.absorbs) {
        if (op != inj.op) continue;
        std::string d = differences(got, ref);
        if (!d.empty()) return std::string("a failed ") + op_name(op) + " must change no answer: " + d;
    }
    // Without a context nothing more can be asked for, so the only unit allowed is the one that
    // holds the INIT step. The path's run function has to stop when init() returns false.
    if (got.init_failed()) {
        const Step &s = got.units[0].steps[0];
        if (s.diag != "LSD ALLOC ERR") return "LIB_INIT failed with \"" + s.diag + "\"";
        if (got.units.size() != 1) return "calls went on without a context";
        return "";
    }
    if (got.units.size() != ref.units.size())
        return std::to_string(got.units.size()) + " units instead of " +
               std::to_string(ref.units.size());
    // Counts every unit that differs, those that failed cleanly and those the path permits
    // included, for the limit of one after the loop.
    int differing = 0;
    for (size_t i = 0; i < got.units.size(); ++i) {
        const Unit &g = got.units[i], &r = ref.units[i];
        if (g == r) continue;
        ++differing;
        std::string why = failed_cleanly(g, r);
        // The path is asked only when the general rule objects, and an empty answer from it
        // withdraws the objection.
        if (!why.empty() && path.permitted) {
            std::string p = path.permitted(g, r, inj);
            if (p.empty()) why.clear();
        }
        if (!why.empty()) return describe(g) + ": " + why + "; clean: " + describe(r);
    }
    // One failing call harms one list or one document; the next is served.
    if (!inj.sticky && differing > 1)
        return std::to_string(differing) + " lists or documents differ after one failing call";
    return "";
}

// Runs the path once, the context ended before the outcome is returned.
Outcome run_once(const MatrixPath &path) {
    Outcome out;
    {
        // The inner block matters: the destructor of Host calls LIB_END and adds that step to
        // `out`, which must happen before `out` is returned.
        Host host(&out);
        path.run(host);
    }
    return out;
}

std::string run_label(const MatrixPath &path, const Injected &inj) {
    // Reads like "attributes/closed: allocate call 3 and after (FIRST 64 bytes)", which names the
    // operation, the number to inject and the place in the clean run's trace.
    return path.name + ": " + op_name(inj.op) + " call " + std::to_string(inj.nth) +
           (inj.sticky ? " and after" : "") + " (" + inj.call->phase + " " + inj.call->subject +
           ")";
}

void drop_lookup_cache() {
#if KVX_HAVE_LOOKUP_CACHE
    kvx::clear_lookup_cache();
#endif
    kvx::clear_folder_rc_cache();
}

void clear_folder(const std::string &dir) {
    // Empties the folder but keeps the folder itself, as the next run needs it.
    for (const auto &name : list_dir(dir)) remove_tree(dir + "/" + name);
}

}  // namespace

const char *op_name(Op op) {
    switch (op) {
        case Op::stat_path: return "stat_path";
        case Op::set_times: return "set_times";
        case Op::open_dir: return "open_dir";
        case Op::read_dir: return "read_dir";
        case Op::close_dir: return "close_dir";
        case Op::stat_at: return "stat_at";
        case Op::lstat_at: return "lstat_at";
        case Op::open_dir_at: return "open_dir_at";
        case Op::remove_at: return "remove_at";
        case Op::open_file: return "open_file";
        case Op::read_file: return "read_file";
        case Op::write_file: return "write_file";
        case Op::seek_file: return "seek_file";
        case Op::sync_file: return "sync_file";
        case Op::close_file: return "close_file";
        case Op::lock_file: return "lock_file";
        case Op::fstat_file: return "fstat_file";
        case Op::set_blocking: return "set_blocking";
        case Op::rename_path: return "rename_path";
        case Op::remove_path: return "remove_path";
        case Op::remove_folder: return "remove_folder";
        case Op::make_temp_folder: return "make_temp_folder";
        case Op::run_program: return "run_program";
        case Op::allocate: return "allocate";
        case Op::statfs_dir: return "statfs_dir";
        case Op::statfs_path: return "statfs_path";
        case Op::resolve_path: return "resolve_path";
    }
    return "?";
}

kvx::LocalTime matrix_clock() {
    // The same moment at every call, so nothing derived from it can differ between the clean run
    // and an injected one.
    kvx::LocalTime t;
    t.year = 2025;
    t.month = 6;
    t.day = 15;
    t.hour = 12;
    t.minute = 30;
    t.second = 20;
    return t;
}

// --- TracingFaults ---------------------------------------------------------

void TracingFaults::note(Op op, const std::string &subject) {
    // Called before the operation is passed on, so a call is in the trace whether it succeeds or
    // not. The nth entry of an operation is thus its nth call, which run_matrix() relies on when
    // it pairs a number with a traced call.
    if (tracing) trace.push_back(TracedCall{op, g_phase, subject});
}

namespace {
std::string fd_subject(const std::map<int, std::string> &fds, int fd) {
    auto it = fds.find(fd);
    // A descriptor that was not opened through open_file() while tracing has no path and appears
    // as, say, "fd 7".
    return it == fds.end() ? "fd " + std::to_string(fd) : it->second;
}
}  // namespace

int TracingFaults::stat_path(const char *p, kvx::FileInfo *o) {
    note(Op::stat_path, p);
    return FaultPlatform::stat_path(p, o);
}
int TracingFaults::set_times(const char *p, const struct timespec &a, const struct timespec &m) {
    note(Op::set_times, p);
    return FaultPlatform::set_times(p, a, m);
}
int TracingFaults::open_dir(const char *p, kvx::DirHandle **o) {
    note(Op::open_dir, p);
    int rc = FaultPlatform::open_dir(p, o);
    // Only a successful open sets the handle, so the path is stored after the call. Later calls
    // get just the handle and find their subject through this map.
    if (tracing && rc == 0) dirs_[*o] = p;
    return rc;
}
int TracingFaults::read_dir(kvx::DirHandle *d, kvx::DirRecord *o) {
    if (tracing) note(Op::read_dir, dirs_[d]);
    return FaultPlatform::read_dir(d, o);
}
int TracingFaults::close_dir(kvx::DirHandle *d) {
    if (tracing) {
        // The path is needed for the note, so the entry is dropped after it. It must go, because a
        // later folder may get a handle with the same address.
        note(Op::close_dir, dirs_[d]);
        dirs_.erase(d);
    }
    return FaultPlatform::close_dir(d);
}
int TracingFaults::stat_at(kvx::DirHandle *d, const char *n, kvx::FileInfo *o) {
    if (tracing) note(Op::stat_at, dirs_[d] + "/" + n);
    return FaultPlatform::stat_at(d, n, o);
}
int TracingFaults::lstat_at(kvx::DirHandle *d, const char *n, kvx::FileInfo *o) {
    if (tracing) note(Op::lstat_at, dirs_[d] + "/" + n);
    return FaultPlatform::lstat_at(d, n, o);
}
int TracingFaults::statfs_dir(kvx::DirHandle *d, kvx::FileSystemInfo *o) {
    if (tracing) note(Op::statfs_dir, dirs_[d]);
    return FaultPlatform::statfs_dir(d, o);
}
int TracingFaults::statfs_path(const char *p, kvx::FileSystemInfo *o) {
    note(Op::statfs_path, p);
    return FaultPlatform::statfs_path(p, o);
}
int TracingFaults::resolve_path(const char *p, std::string *o) {
    note(Op::resolve_path, p);
    return FaultPlatform::resolve_path(p, o);
}
int TracingFaults::open_dir_at(kvx::DirHandle *d, const char *n, kvx::DirHandle **o,
                               kvx::FileInfo *i) {
    // Built from the parent's stored path, so folders opened one inside another keep their full
    // path. The string serves both the note and the new handle's entry.
    std::string path = tracing ? dirs_[d] + "/" + n : "";
    note(Op::open_dir_at, path);
    int rc = FaultPlatform::open_dir_at(d, n, o, i);
    if (tracing && rc == 0) dirs_[*o] = path;
    return rc;
}
int TracingFaults::remove_at(kvx::DirHandle *d, const char *n, bool folder) {
    if (tracing) note(Op::remove_at, dirs_[d] + "/" + n);
    return FaultPlatform::remove_at(d, n, folder);
}
int TracingFaults::open_file(const char *p, int f, int m) {
    note(Op::open_file, p);
    int fd = FaultPlatform::open_file(p, f, m);
    if (tracing && fd >= 0) fds_[fd] = p;
    return fd;
}
long TracingFaults::read_file(int fd, void *b, size_t n) {
    if (tracing) note(Op::read_file, fd_subject(fds_, fd));
    return FaultPlatform::read_file(fd, b, n);
}
long TracingFaults::read_file_at(int fd, void *b, size_t n, int64_t o) {
    // Reads at a position are traced under the same operation as plain reads, so the two share one
    // numbering.
    if (tracing) note(Op::read_file, fd_subject(fds_, fd));
    return FaultPlatform::read_file_at(fd, b, n, o);
}
long TracingFaults::write_file(int fd, const void *b, size_t n) {
    if (tracing) note(Op::write_file, fd_subject(fds_, fd));
    return FaultPlatform::write_file(fd, b, n);
}
int64_t TracingFaults::seek_file(int fd, int64_t o, int w) {
    if (tracing) note(Op::seek_file, fd_subject(fds_, fd));
    return FaultPlatform::seek_file(fd, o, w);
}
int TracingFaults::sync_file(int fd) {
    if (tracing) note(Op::sync_file, fd_subject(fds_, fd));
    return FaultPlatform::sync_file(fd);
}
int TracingFaults::close_file(int fd) {
    if (tracing) {
        note(Op::close_file, fd_subject(fds_, fd));
        // The system hands out descriptor numbers again, and an entry left behind would give the
        // next file the wrong name.
        fds_.erase(fd);
    }
    return FaultPlatform::close_file(fd);
}
int TracingFaults::lock_file(int fd, int op) {
    if (tracing) note(Op::lock_file, fd_subject(fds_, fd));
    return FaultPlatform::lock_file(fd, op);
}
int TracingFaults::fstat_file(int fd, kvx::FileInfo *o) {
    if (tracing) note(Op::fstat_file, fd_subject(fds_, fd));
    return FaultPlatform::fstat_file(fd, o);
}
int TracingFaults::set_blocking(int fd) {
    if (tracing) note(Op::set_blocking, fd_subject(fds_, fd));
    return FaultPlatform::set_blocking(fd);
}
int TracingFaults::rename_path(const char *a, const char *b) {
    // The subject is the new name, so the subject ending of an Expect row is compared with the
    // target of the rename.
    note(Op::rename_path, b);
    return FaultPlatform::rename_path(a, b);
}
int TracingFaults::remove_path(const char *p) {
    note(Op::remove_path, p);
    return FaultPlatform::remove_path(p);
}
int TracingFaults::remove_folder(const char *p) {
    note(Op::remove_folder, p);
    return FaultPlatform::remove_folder(p);
}
int TracingFaults::make_temp_folder(std::string *p) {
    // The folder's path is not known until the call returns, hence a fixed subject.
    note(Op::make_temp_folder, "TMPDIR");
    return FaultPlatform::make_temp_folder(p);
}
int TracingFaults::run_program(const std::vector<std::string> &argv,
                               const kvx::ProgramLimits &limits) {
    // The last argument stands for the whole command; back() must not be called on an empty
    // vector.
    note(Op::run_program, argv.empty() ? "" : argv.back());
    return FaultPlatform::run_program(argv, limits);
}
void *TracingFaults::allocate(size_t size) {
    note(Op::allocate, std::to_string(size) + " bytes");
    void *p = FaultPlatform::allocate(size);
    // An allocation made to fail returns null and adds nothing to the total.
    if (p) g_block_bytes += static_cast<int64_t>(malloc_usable_size(p));
    return p;
}
void TracingFaults::release(void *p) {
    if (p) g_block_bytes -= static_cast<int64_t>(malloc_usable_size(p));
    FaultPlatform::release(p);
}

// --- Units and the host ------------------------------------------------------

bool Unit::operator==(const Unit &o) const {
    // The strictest comparison: calls, codes, texts, output and violations must all agree. judge()
    // skips a unit only when this holds.
    if (name != o.name || data != o.data || steps.size() != o.steps.size() ||
        violations != o.violations)
        return false;
    for (size_t i = 0; i < steps.size(); ++i)
        if (steps[i].call != o.steps[i].call || steps[i].rc != o.steps[i].rc ||
            steps[i].diag != o.steps[i].diag)
            return false;
    return true;
}

bool Outcome::init_failed() const {
    // The context unit comes first, as the constructor of Host adds it before any other. The tests
    // for emptiness cover a path that never called init().
    return !units.empty() && !units[0].steps.empty() && units[0].steps[0].call == Call::init &&
           units[0].steps[0].rc != LIB_RC_OK;
}

Host::Host(Outcome *out) : out_(out) { out_->units.push_back(Unit{"context", {}, {}, {}}); }

Host::~Host() {
    // No context means that init() failed or was not called, and then there is nothing to end and
    // no END step.
    if (!ctx_) return;
    g_phase = "END";
    uint32_t rc = LIB_END(ctx_);
    g_phase = "";
    // Goes to the context unit, although the units of lists and documents have been added after
    // it.
    out_->units[0].steps.push_back(Step{Call::end, rc, ""});
}

bool Host::init() {
    char diag[16];
    // Filled beforehand so that an area the export did not write is not taken for an empty text.
    std::memset(diag, 'x', sizeof diag);
    void *ctx = nullptr;
    g_phase = "INIT";
    uint32_t rc = LIB_INIT(nullptr, nullptr, &ctx, nullptr, nullptr, diag);
    g_phase = "";
    out_->units[0].steps.push_back(Step{Call::init, rc, diag_text(diag)});
    // Kept only on success, since the destructor ends whatever context is stored here.
    if (rc == LIB_RC_OK) ctx_ = ctx;
    return rc == LIB_RC_OK;
}

void Host::list(const std::string &name, ListExport fn, const std::string &input,
                uint32_t capacity, int close_after) {
    out_->units.push_back(Unit{name, {}, {}, {}});
    void *cont = nullptr;
    // The extra byte gives the export a real address even when the capacity is 0.
    std::vector<uint8_t> out(capacity + 1);
    int more = 0;
    // The bound turns a list that keeps answering "more" into a violation instead of a test that
    // hangs.
    for (int call = 0; call < 10000; ++call) {
        // `more` counts the answers that promised more. With close_after 2 the calls are FIRST,
        // NEXT, CLOSE, provided the first two both answer 1; a list that ends sooner is never
        // closed. With 0 the list is read to its end.
        bool closing = close_after > 0 && more == close_after;
        uint32_t type = call == 0 ? LIB_REQ_FIRST : closing ? LIB_REQ_CLOSE : LIB_REQ_NEXT;
        Call kind = call == 0 ? Call::list_first : closing ? Call::list_close : Call::list_next;
        char diag[16];
        std::memset(diag, 'x', sizeof diag);
        uint32_t length = 0;
        g_phase = call_name(kind);
        uint32_t rc = fn(ctx_, static_cast<uint32_t>(input.size()), input.data(), capacity, type,
                         &cont, &length, out.data(), diag);
        g_phase = "";
        // The attribute export's close leaves the area as it was.
        bool untouched = kind == Call::list_close && std::string(diag, 16) == std::string(16, 'x');
        unit().steps.push_back(Step{kind, rc, untouched ? "" : diag_text(diag)});
        if (kind != Call::list_close) {
            // The bytes are not taken over in this case, because appending them would read past
            // the end of `out`.
            if (length > capacity)
                unit().violations.push_back("output length beyond the capacity");
            else
                unit().data.append(reinterpret_cast<char *>(out.data()), length);
        }
        // Any code but "more" ends the list, and so does a close whatever it answers. The export
        // must have cleared the handle by then.
        if (rc != LIB_RC_MORE || closing) {
            if (cont) {
                unit().violations.push_back("the list is over but its handle is still set");
                // Gives back what the leftover handle holds. The call is not added to the steps,
                // as the violation already tells of it.
                fn(ctx_, 0, nullptr, 0, LIB_REQ_CLOSE, &cont, &length, out.data(), diag);
            }
            return;
        }
        if (!cont) {
            unit().violations.push_back("1 without a continuation handle");
            return;
        }
        ++more;
    }
    unit().violations.push_back("the list never ended");
}

void Host::document(const std::string &id, uint16_t count) {
    out_->units.push_back(Unit{id, {}, {}, {}});
    uint8_t fields[64];
    // A start value other than 21, so the check after the access fails unless the export really
    // wrote the length.
    uint16_t length = 0xBEEF;
    char diag[16];
    std::memset(diag, 'x', sizeof diag);
    // A value that is neither null nor a real handle. It is only compared, never followed, and
    // shows whether the export wrote to the handle.
    void *sentinel = reinterpret_cast<void *>(0x5A5A);
    void *handle = sentinel;
    g_phase = "ACCESS";
    uint32_t rc = LIB_ACCESS_DOC(ctx_, static_cast<uint32_t>(id.size()), id.data(), &length,
                                 fields, &handle, diag);
    g_phase = "";
    unit().steps.push_back(Step{Call::access, rc, diag_text(diag)});
    if (rc != LIB_RC_OK) {
        if (handle != sentinel) unit().violations.push_back("a failing access wrote a handle");
        return;
    }
    if (length != 21 || handle == sentinel || !handle) {
        unit().violations.push_back("an access without its fields or handle");
        return;
    }
    // The fields open the unit's output, so a change in them shows up in the comparison with the
    // clean run just like a change in the content.
    unit().data.append(reinterpret_cast<char *>(fields), length);
    std::vector<uint8_t> out(count + 1u);
    for (int i = 0; i < 100000; ++i) {
        uint16_t delivered = 0;
        std::memset(diag, 'x', sizeof diag);
        g_phase = "READ";
        rc = LIB_READ_DOC_CONTENT(ctx_, handle, 0, count, &delivered, out.data(), diag);
        g_phase = "";
        unit().steps.push_back(Step{Call::read, rc, diag_text(diag)});
        if (delivered > count) {
            unit().violations.push_back("delivered beyond the read count");
            // Leaves the loop but not the function, so that the document is still closed.
            break;
        }
        unit().data.append(reinterpret_cast<char *>(out.data()), delivered);
        // Both the end of the content and a failure end the reading; the step just added tells
        // them apart.
        if (rc != LIB_RC_OK) break;
    }
    g_phase = "CLOSE_DOC";
    rc = LIB_CLOSE_DOC(ctx_, handle);
    g_phase = "";
    unit().steps.push_back(Step{Call::close_doc, rc, ""});
}

// --- The matrix ----------------------------------------------------------------

int64_t platform_block_bytes() { return g_block_bytes; }

size_t allocated_bytes() {
#if defined(__SANITIZE_ADDRESS__)
    // Only builds with the address sanitizer have this figure. Elsewhere both readings are 0 and
    // run_matrix() relies on the platform blocks and descriptors alone.
    return __sanitizer_get_current_allocated_bytes();
#else
    return 0;
#endif
}

void forget_content_buffer() {
    kvx::ContentBuffer &b = kvx::content_buffer();
    // Released through the platform installed at this moment, and the record is then reset so that
    // no one uses the old pointer again.
    kvx::platform().release(b.bytes);
    b = kvx::ContentBuffer{};
}

std::vector<std::string> split_items(const std::string &data, const std::vector<uint16_t> &starts) {
    std::vector<std::string> items;
    size_t pos = 0;
    while (pos + 5 <= data.size()) {
        // A field starts with its length in two bytes, high byte first, and its identifier in two
        // more. The length includes the header of 5 bytes: 00 07 means 2 bytes of text, and the
        // next field starts 7 bytes on.
        size_t ll = static_cast<uint8_t>(data[pos]) << 8 | static_cast<uint8_t>(data[pos + 1]);
        uint16_t id = static_cast<uint16_t>(static_cast<uint8_t>(data[pos + 2]) << 8 |
                                            static_cast<uint8_t>(data[pos + 3]));
        // A length below 5 could keep the loop on the spot, and one beyond the data belongs to a
        // field cut short. Either ends the split, and the items found so far are returned.
        if (ll < 5 || pos + ll > data.size()) break;
        bool start = false;
        for (uint16_t s : starts) start = start || s == id;
        // The first field opens an item even if its identifier is not in `starts`, so back() has
        // something to refer to.
        if (start || items.empty()) items.emplace_back();
        items.back().append(data, pos, ll);
        pos += ll;
    }
    return items;
}

MatrixFigures run_matrix(const MatrixPath &path, const std::string &tmpdir) {
    MatrixFigures figures;
    // Stays installed for the whole matrix, while each TracingFaults lives only for one run inside
    // it. Blocks handled between those runs are therefore counted too.
    CountingPlatform counting_blocks;
    auto nothing = [] {};
    auto prepare = path.prepare ? path.prepare : nothing;
    // Each run starts from, and leaves, an empty lookup cache and no kept
    // folder settings, so that every run reads what it looks up and what it
    // kept counts as released.
    auto enter = [&] {
        drop_lookup_cache();
        if (path.enter) path.enter();
    };
    auto leave = [&] {
        if (path.leave) path.leave();
        drop_lookup_cache();
    };
    auto files_ok = [&](const Outcome &o) {
        // A path without a file check yields the empty string, which means that all is well.
        return path.check_files ? path.check_files(o) : std::string();
    };

    // Warm-up: what a first run allocates for good (the clock's zone, the
    // block registry) is allocated before anything is measured.
    prepare();
    enter();
    {
        TracingFaults warm;
        Outcome o = run_once(path);
    }
    leave();
    clear_folder(tmpdir);

    // The counting run, which is also the clean outcome.
    prepare();
    Outcome ref;
    std::vector<TracedCall> trace;
    enter();
    {
        TracingFaults counting;
        // Only this run is traced. The injected runs are matched to its calls by number, which
        // works because a path makes the same calls up to the fault.
        counting.tracing = true;
        ref = run_once(path);
        // Taken out before the platform object goes, since Injected::call points into this vector
        // in all the runs that follow.
        trace = std::move(counting.trace);
        // Operations the path never used get no entry and are skipped by the loop below.
        for (Op op : kAllOps)
            if (counting.calls(op) > 0) figures.calls[op] = counting.calls(op);
    }
    leave();
    // KVX_MATRIX_TRACE=1 shows the calls that the path's runs make fail.
    if (const char *t = std::getenv("KVX_MATRIX_TRACE"); t && *t == '1') {
        for (const auto &c : trace)
            std::printf("  %-16s %-9s %s\n", op_name(c.op), c.phase, c.subject.c_str());
    }
    for (const auto &u : ref.units) {
        EXPECT_TRUE(u.violations.empty()) << path.name << " clean: " << u.name;
        for (const auto &s : u.steps)
            EXPECT_TRUE(is_success(s)) << path.name << " clean run fails: " << describe(u);
    }
    EXPECT_EQ(files_ok(ref), "") << path.name << " clean run";
    EXPECT_TRUE(list_dir(tmpdir).empty()) << path.name << " clean run left temporary files";
    clear_folder(tmpdir);
    // With a clean run that already fails there is nothing to judge the injected runs against.
    if (::testing::Test::HasFailure()) return figures;

    for (Op op : kAllOps) {
        auto count = figures.calls.find(op);
        if (count == figures.calls.end()) continue;
        // Holds addresses of elements of `trace`, which must not change from here on.
        std::vector<const TracedCall *> of_op;
        for (const auto &c : trace)
            if (c.op == op) of_op.push_back(&c);
        for (int nth = 1; nth <= count->second; ++nth) {
            // Every call fails once alone and once together with all later calls of its operation.
            // A path with 3 allocations and 2 stat_path calls thus has (3 + 2) * 2 = 10 injected
            // runs, each followed by a clean one.
            for (bool sticky : {false, true}) {
                Injected inj{op, nth, sticky, of_op[static_cast<size_t>(nth - 1)]};
                prepare();
                // The figures are taken before enter() and again after leave(); both empty the
                // caches, so cached data does not count as a leak.
                int fds = open_descriptor_count();
                size_t before = allocated_bytes();
                int64_t blocks_before = platform_block_bytes();
                bool reported = false;
                {
                    // Declared in an inner block so that its strings and vectors are freed before
                    // the memory is measured again.
                    Outcome got;
                    enter();
                    {
                        TracingFaults faults;
                        faults.fail(op, nth, op == Op::allocate ? ENOMEM : EIO, sticky);
                        got = run_once(path);
                    }
                    leave();
                    std::string verdict = judge(path, got, ref, inj, trace);
                    if (verdict.empty()) verdict = files_ok(got);
                    if (!verdict.empty()) {
                        ADD_FAILURE() << run_label(path, inj) << ": " << verdict;
                        // One report per run is enough: the later checks are skipped once this is
                        // set, so that a single fault does not fill the log.
                        reported = true;
                    }
                    // Counts the runs in which the fault changed nothing the host could see.
                    if (got.units == ref.units) ++figures.absorbed;
                }
                size_t after = allocated_bytes();
                if (!reported && platform_block_bytes() != blocks_before) {
                    ADD_FAILURE() << run_label(path, inj) << ": "
                                  << platform_block_bytes() - blocks_before
                                  << " bytes of platform blocks still allocated after the run";
                    reported = true;
                }
                if (!reported && after != before) {
                    ADD_FAILURE() << run_label(path, inj) << ": " << after - before
                                  << " bytes more allocated after the run";
                    reported = true;
                }
                if (!reported && open_descriptor_count() != fds) {
                    ADD_FAILURE() << run_label(path, inj) << ": " << open_descriptor_count() - fds
                                  << " descriptors more open after the run";
                    reported = true;
                }
                // The platform refusing a removal is the one reason a
                // temporary file may stay.
                bool removal_refused =
                    op == Op::remove_folder || (op == Op::remove_path && sticky);
                if (!reported && !removal_refused && !list_dir(tmpdir).empty()) {
                    ADD_FAILURE() << run_label(path, inj) << ": temporary files left: "
                                  << list_dir(tmpdir).size();
                    reported = true;
                }
                // Needed even after a reported failure, or the files left here would be blamed on
                // the next run.
                clear_folder(tmpdir);
                ++figures.injected_runs;

                // And nothing of the fault outlives the run.
                prepare();
                {
                    enter();
                    Outcome again;
                    {
                        TracingFaults clean;
                        again = run_once(path);
                    }
                    leave();
                    // Compared in full, without the leeway judge() gives: a difference here means
                    // that the fault left something behind in the process or in the files.
                    std::string d = differences(again, ref);
                    if (d.empty()) d = files_ok(again);
                    if (!reported && !d.empty())
                        ADD_FAILURE() << run_label(path, inj) << ": the clean run after it: " << d;
                }
                clear_folder(tmpdir);
                // After a failure the matrix goes on for at most about 400 injected runs in all,
                // which limits time and output; without a failure it is always completed.
                if (::testing::Test::HasFailure() && figures.injected_runs > 400) return figures;
            }
        }
    }
    return figures;
}

}  // namespace kvxtest
