// A platform for unit tests: a settable clock and failures on demand.
//
// Each operation has a counter; fail(op, n, err) makes its n-th call from now
// (1 = the next) fail with `err`, once, or from then on with `sticky`.
// Installed for the lifetime of the object; restores the previous platform.
#ifndef KVX_TESTS_SUPPORT_FAULT_PLATFORM_H
#define KVX_TESTS_SUPPORT_FAULT_PLATFORM_H

#include <cerrno>
#include <map>
#include <optional>
#include <string>

#include "frame/platform.h"

namespace kvxtest {

// Counts calls to the platform operations and makes chosen ones fail, so that a test can drive
// error paths the real system seldom takes. An override asks hit() whether its operation fails
// this time, then either returns the error in the form that operation uses or forwards the call to
// target_. One counter per Op runs from construction, and a rule set by fail() names a position on
// that counter. The clock stands apart from this: it is neither counted nor made to fail.
enum class Op {
    stat_path, set_times, open_dir, read_dir, close_dir, stat_at, lstat_at, open_dir_at,
    remove_at, open_file, read_file, write_file, seek_file, sync_file, close_file, lock_file,
    fstat_file, set_blocking, rename_path, remove_path, remove_folder,
    make_temp_folder, run_program, allocate, statfs_dir, statfs_path, resolve_path
};

// Descriptor calls, whose good results may be a number such as a byte count, report an injected
// error negated. Path and folder calls, and fstat_file too, return it as a positive errno. An
// override for a further operation has to keep the convention of its own kind, or callers will
// misread the failure.
class FaultPlatform : public kvx::PlatformWrapper {
public:
    // The wrapper is built over posix_platform(), not over the platform it displaces, so rules of
    // an outer FaultPlatform do not act while an inner one is installed.
    FaultPlatform() : PlatformWrapper(kvx::posix_platform()) { previous_ = kvx::set_platform(this); }
    // Puts back what was installed at construction, so nested objects must go in reverse order of
    // creation.
    ~FaultPlatform() override { kvx::set_platform(previous_); }

    void set_clock(const kvx::LocalTime &t) { clock_ = t; }
    // Turns the relative `nth` into an absolute count. After 3 calls, fail(op, 2, ENOSPC) stores
    // at = 5: the 4th call passes and the 5th fails. An operation holds one rule at a time, so a
    // second fail() for it replaces the first.
    void fail(Op op, int nth, int err, bool sticky = false) {
        rules_[op] = Rule{calls_[op] + nth, err, sticky};
    }
    // Drops the pending failures only; the counters and a set clock stay as they are.
    void clear() { rules_.clear(); }
    // Includes calls that were made to fail, since hit() counts before it decides. The lookup uses
    // find() because operator[] would insert and is not available on a const map.
    int calls(Op op) const {
        auto it = calls_.find(op);
        return it == calls_.end() ? 0 : it->second;
    }

    // A set clock stands still until set_clock() is called again; without one the time comes from
    // target_.
    kvx::LocalTime local_now() override { return clock_ ? *clock_ : target_.local_now(); }
    int stat_path(const char *p, kvx::FileInfo *o) override {
        if (int e = hit(Op::stat_path)) return e;
        return target_.stat_path(p, o);
    }
    int set_times(const char *p, const struct timespec &a, const struct timespec &m) override {
        if (int e = hit(Op::set_times)) return e;
        return target_.set_times(p, a, m);
    }
    int open_dir(const char *p, kvx::DirHandle **o) override {
        if (int e = hit(Op::open_dir)) return e;
        return target_.open_dir(p, o);
    }
    int read_dir(kvx::DirHandle *d, kvx::DirRecord *o) override {
        if (int e = hit(Op::read_dir)) return e;
        return target_.read_dir(d, o);
    }
    int close_dir(kvx::DirHandle *d) override {
        // The fault is drawn first but returned last: the real close must still run, or an
        // injected failure would leak the handle in the test process. An injected error wins over
        // the real result.
        int e = hit(Op::close_dir);
        int rc = target_.close_dir(d);  // always releases the handle
        return e ? e : rc;
    }
    int stat_at(kvx::DirHandle *d, const char *n, kvx::FileInfo *o) override {
        if (int e = hit(Op::stat_at)) return e;
        return target_.stat_at(d, n, o);
    }
    int lstat_at(kvx::DirHandle *d, const char *n, kvx::FileInfo *o) override {
        if (int e = hit(Op::lstat_at)) return e;
        return target_.lstat_at(d, n, o);
    }
    int statfs_dir(kvx::DirHandle *d, kvx::FileSystemInfo *o) override {
        if (int e = hit(Op::statfs_dir)) return e;
        return target_.statfs_dir(d, o);
    }
    int statfs_path(const char *p, kvx::FileSystemInfo *o) override {
        if (int e = hit(Op::statfs_path)) return e;
        return target_.statfs_path(p, o);
    }
    int resolve_path(const char *p, std::string *o) override {
        if (int e = hit(Op::resolve_path)) return e;
        return target_.resolve_path(p, o);
    }
    int open_dir_at(kvx::DirHandle *d, const char *n, kvx::DirHandle **o,
                    kvx::FileInfo *i) override {
        if (int e = hit(Op::open_dir_at)) return e;
        return target_.open_dir_at(d, n, o, i);
    }
    int remove_at(kvx::DirHandle *d, const char *n, bool folder) override {
        if (int e = hit(Op::remove_at)) return e;
        return target_.remove_at(d, n, folder);
    }
    int open_file(const char *p, int f, int m) override {
        // Negated because a non-negative result is a descriptor.
        if (int e = hit(Op::open_file)) return -e;
        return target_.open_file(p, f, m);
    }
    long read_file(int fd, void *b, size_t n) override {
        if (int e = hit(Op::read_file)) return -e;
        return target_.read_file(fd, b, n);
    }
    // A positioned read is a read as far as faults go.
    long read_file_at(int fd, void *b, size_t n, int64_t o) override {
        // Shares the counter of read_file: with fail(Op::read_file, 2, EIO), one read_file
        // followed by one read_file_at makes the latter fail.
        if (int e = hit(Op::read_file)) return -e;
        return target_.read_file_at(fd, b, n, o);
    }
    long write_file(int fd, const void *b, size_t n) override {
        if (int e = hit(Op::write_file)) return -e;
        return target_.write_file(fd, b, n);
    }
    int64_t seek_file(int fd, int64_t o, int w) override {
        if (int e = hit(Op::seek_file)) return -e;
        return target_.seek_file(fd, o, w);
    }
    int sync_file(int fd) override {
        if (int e = hit(Op::sync_file)) return -e;
        return target_.sync_file(fd);
    }
    int close_file(int fd) override {
        // Same order as close_dir, with the error negated for a descriptor call.
        int e = hit(Op::close_file);
        int rc = target_.close_file(fd);  // the descriptor is gone either way
        return e ? -e : rc;
    }
    int lock_file(int fd, int op) override {
        if (int e = hit(Op::lock_file)) return -e;
        return target_.lock_file(fd, op);
    }
    int fstat_file(int fd, kvx::FileInfo *o) override {
        if (int e = hit(Op::fstat_file)) return e;
        return target_.fstat_file(fd, o);
    }
    int set_blocking(int fd) override {
        if (int e = hit(Op::set_blocking)) return -e;
        return target_.set_blocking(fd);
    }
    int rename_path(const char *a, const char *b) override {
        if (int e = hit(Op::rename_path)) return e;
        return target_.rename_path(a, b);
    }
    int remove_path(const char *p) override {
        if (int e = hit(Op::remove_path)) return e;
        return target_.remove_path(p);
    }
    int remove_folder(const char *p) override {
        if (int e = hit(Op::remove_folder)) return e;
        return target_.remove_folder(p);
    }
    int make_temp_folder(std::string *p) override {
        if (int e = hit(Op::make_temp_folder)) return e;
        return target_.make_temp_folder(p);
    }
    int run_program(const std::vector<std::string> &argv,
                    const kvx::ProgramLimits &limits) override {
        // The result is a fixed code, so the `err` given to fail() plays no part here; nor does it
        // in allocate, which answers with null.
        if (hit(Op::run_program)) return kvx::kProgramFailed;
        return target_.run_program(argv, limits);
    }
    void *allocate(size_t size) override {
        if (hit(Op::allocate)) return nullptr;
        return target_.allocate(size);
    }

private:
    struct Rule {
        // Absolute call count at which the rule fires, on the scale of calls_.
        int at;
        int err;
        bool sticky;
    };
    // Counts the call, then returns the errno to inject, or 0 to let it through. Each override
    // must call it exactly once per call, or the positions given to fail() shift.
    int hit(Op op) {
        int n = ++calls_[op];
        auto it = rules_.find(op);
        if (it == rules_.end()) return 0;
        if (n == it->second.at || (it->second.sticky && n > it->second.at)) {
            // An `err` of 0 becomes EIO, because 0 would tell the override that nothing is to
            // fail. The value is copied before the erase below, which invalidates `it`.
            int e = it->second.err ? it->second.err : EIO;
            // A one-shot rule is spent once it fires; a sticky one stays and matches every later
            // count.
            if (!it->second.sticky) rules_.erase(it);
            return e;
        }
        return 0;
    }

    kvx::Platform *previous_ = nullptr;
    // Empty until set_clock() is called.
    std::optional<kvx::LocalTime> clock_;
    std::map<Op, int> calls_;
    std::map<Op, Rule> rules_;
};

}  // namespace kvxtest

#endif
