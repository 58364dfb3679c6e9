// The fault matrix: one of the exports' main paths is run once with a
// counting platform to learn every call it makes, then once per platform
// operation and call index with that call failing (once, and from then on),
// and each run is judged against the clean one.
//
// A run passes when every export answered a code it may give, with a text
// where the code carries one and none where it does not; when whatever
// differs from the clean run is a failure the host can see (a list or a
// document that ends in an error code, the output placed before it being a
// prefix of the clean output) or a degradation the path declares permitted;
// when the exact code and text are those an Expect row names for that call;
// and when the run leaves no descriptor open, no temporary file behind, no
// memory allocated and the files on disk in a state the path accepts. A clean
// run after each injected one must give the clean outcome again, so a fault
// leaves no lasting state behind. Tests run one at a time per process.
#ifndef KVX_TESTS_RELIABILITY_FAULT_MATRIX_H
#define KVX_TESTS_RELIABILITY_FAULT_MATRIX_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "kvxlib.h"
#include "tests/support/fault_platform.h"
#include "tests/support/fixtures.h"

namespace kvxtest {

constexpr Op kAllOps[] = {
    Op::stat_path,     Op::set_times,   Op::open_dir,    Op::read_dir,      Op::close_dir,
    Op::stat_at,       Op::lstat_at,    Op::open_dir_at, Op::remove_at,     Op::open_file,
    Op::read_file,     Op::write_file,  Op::seek_file,   Op::sync_file,     Op::close_file,
    Op::lock_file,     Op::fstat_file,  Op::set_blocking, Op::rename_path,
    Op::remove_path,   Op::remove_folder, Op::make_temp_folder, Op::run_program, Op::allocate,
    Op::statfs_dir,    Op::statfs_path, Op::resolve_path};

const char *op_name(Op op);

// The clock every matrix run reads, so that context timestamps repeat.
kvx::LocalTime matrix_clock();

// One platform call as the counting run saw it.
struct TracedCall {
    Op op;
    const char *phase;    // the export call it happened in: "INIT", "FIRST", "READ", ...
    std::string subject;  // its path (descriptors and folders by the path opened)
};

// A FaultPlatform on the matrix clock that, while `tracing`, records every call.
class TracingFaults : public FaultPlatform {
public:
    TracingFaults() { set_clock(matrix_clock()); }
    bool tracing = false;
    std::vector<TracedCall> trace;

    int stat_path(const char *p, kvx::FileInfo *o) override;
    int set_times(const char *p, const struct timespec &a, const struct timespec &m) override;
    int open_dir(const char *p, kvx::DirHandle **o) override;
    int read_dir(kvx::DirHandle *d, kvx::DirRecord *o) override;
    int close_dir(kvx::DirHandle *d) override;
    int stat_at(kvx::DirHandle *d, const char *n, kvx::FileInfo *o) override;
    int lstat_at(kvx::DirHandle *d, const char *n, kvx::FileInfo *o) override;
    int statfs_dir(kvx::DirHandle *d, kvx::FileSystemInfo *o) override;
    int statfs_path(const char *p, kvx::FileSystemInfo *o) override;
    int resolve_path(const char *p, std::string *o) override;
    int open_dir_at(kvx::DirHandle *d, const char *n, kvx::DirHandle **o,
                    kvx::FileInfo *i) override;
    int remove_at(kvx::DirHandle *d, const char *n, bool folder) override;
    int open_file(const char *p, int f, int m) override;
    long read_file(int fd, void *b, size_t n) override;
    long read_file_at(int fd, void *b, size_t n, int64_t o) override;
    long write_file(int fd, const void *b, size_t n) override;
    int64_t seek_file(int fd, int64_t o, int w) override;
    int sync_file(int fd) override;
    int close_file(int fd) override;
    int lock_file(int fd, int op) override;
    int fstat_file(int fd, kvx::FileInfo *o) override;
    int set_blocking(int fd) override;
    int rename_path(const char *a, const char *b) override;
    int remove_path(const char *p) override;
    int remove_folder(const char *p) override;
    int make_temp_folder(std::string *p) override;
    int run_program(const std::vector<std::string> &argv,
                    const kvx::ProgramLimits &limits) override;
    void *allocate(size_t size) override;
    void release(void *p) override;

private:
    void note(Op op, const std::string &subject);
    std::map<int, std::string> fds_;
    std::map<const kvx::DirHandle *, std::string> dirs_;
};

enum class Call : uint8_t { init, end, list_first, list_next, list_close, access, read, close_doc };

struct Step {
    Call call;
    uint32_t rc = 0;
    std::string diag;  // the area's text, trailing blanks dropped
};

// One list or one document as the host saw it: the codes of its calls and
// the bytes it received (list output; access fields and content).
struct Unit {
    std::string name;
    std::vector<Step> steps;
    std::string data;
    std::vector<std::string> violations;  // protocol breaches seen by the host
    bool operator==(const Unit &o) const;
};

struct Outcome {
    std::vector<Unit> units;  // units[0] is the context: LIB_INIT and LIB_END
    bool init_failed() const;
};

using ListExport = uint32_t (*)(void *, uint32_t, const void *, uint32_t, uint32_t, void **,
                                uint32_t *, void *, char *);

// Drives the exports the way the indexer and the search client do, recording
// what they answer.
class Host {
public:
    explicit Host(Outcome *out);
    ~Host();  // ends the context
    bool init();
    void *context() const { return ctx_; }

    // A whole list: LIB_REQ_FIRST, then LIB_REQ_NEXT while it answers 1; with
    // `close_after` > 0, LIB_REQ_CLOSE after that many calls that answered 1.
    void list(const std::string &name, ListExport fn, const std::string &input,
              uint32_t capacity, int close_after = 0);
    // One document: access, read in pieces of `count` bytes to its end (or a
    // failure), close.
    void document(const std::string &id, uint16_t count);

private:
    Unit &unit() { return out_->units.back(); }
    Outcome *out_;
    void *ctx_ = nullptr;
};

// The call that fails in an injected run.
struct Injected {
    Op op;
    int nth;      // 1-based among the calls of op
    bool sticky;  // and every later call of op
    const TracedCall *call;  // the n-th call of op in the counting run
};

// The exact answer of the first export call that answers otherwise than in
// the clean run when the n-th call of `op` fails once, for the calls it matches: its phase, the end of its
// subject, and which of the calls so matched (1-based, 0 for any).
struct Expect {
    Op op;
    const char *phase;
    const char *subject_end;  // null for any subject
    int occurrence;
    uint32_t rc;
    const char *diag;  // exact text ("" blank)
};

struct MatrixPath {
    std::string name;
    std::function<void()> prepare;  // before every run: files as the path starts from
    std::function<void()> enter;    // inside the measured window, before the run
    std::function<void()> leave;    // inside the window, after the run
    std::function<void(Host &)> run;
    // After a run: "" when the files on disk are acceptable for that outcome.
    std::function<std::string(const Outcome &)> check_files;
    // "" when `got` may differ from `ref` in this way under the injected fault.
    std::function<std::string(const Unit &got, const Unit &ref, const Injected &)> permitted;
    std::vector<Expect> expects;
    // Operations whose failure, at any call, must leave every answer as in
    // the clean run: the path has a sound way on without them.
    std::vector<Op> absorbs;
};

struct MatrixFigures {
    std::map<Op, int> calls;  // per operation in the clean run
    int injected_runs = 0;
    int absorbed = 0;  // runs whose outcome equals the clean one
};

// The folder that TMPDIR names for the runs; must be empty after each.
MatrixFigures run_matrix(const MatrixPath &path, const std::string &tmpdir);

// Bytes of platform blocks (handles, continuation blocks, buffers) now
// allocated, counted while a matrix runs.
int64_t platform_block_bytes();
// Bytes the process has allocated and not released, where the allocator
// can tell them exactly (the sanitizer build); 0 elsewhere, where tcache
// bins would blur every figure.
size_t allocated_bytes();

// Drops the process-wide ContentBuffer, as a freshly loaded module has none.
void forget_content_buffer();

// Whole entries of list output: runs of fields, each starting with a field
// whose identifier is one of `starts`.
std::vector<std::string> split_items(const std::string &data,
                                     const std::vector<uint16_t> &starts);

}  // namespace kvxtest

#endif
