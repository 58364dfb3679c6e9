// The one seam between the modules and the operating system.
//
// Every contact with the OS (environment, clock, file status and times,
// directories, descriptors, temporary folders, child processes, and the
// allocation of the blocks the modules hand out) goes through the Platform
// installed here. Tests install a PlatformWrapper subclass to set the clock or
// to fail a chosen call. Not thread-safe: the modules serve one call at a time.
#ifndef KVX_FRAME_PLATFORM_H
#define KVX_FRAME_PLATFORM_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kvx {

// A broken-down local time; month 1-12, day 1-31.
struct LocalTime {
    int year = 0;
    int month = 0;
    int day = 0;
    int hour = 0;
    int minute = 0;
    int second = 0;
};

enum class FileKind : uint8_t { missing, regular, folder, other };

struct FileInfo {
    FileKind kind = FileKind::missing;
    int64_t size = 0;
    struct timespec atime {};
    struct timespec mtime {};
    struct timespec ctime {};  // status change: also a new mode or a new link
    uint64_t device = 0;
    uint64_t inode = 0;
    bool symlink = false;  // set only by lstat_at, which does not follow links
    uint32_t owner = 0;    // user id
};

// The file system a path lies on.
struct FileSystemInfo {
    uint64_t type = 0;    // the kernel's magic number
    bool pseudo = false;  // one of the kernel's own (proc, sysfs, devpts, cgroup, ...)
};

// Kind of a directory entry as the directory itself reports it; `unknown`
// means the caller must ask lstat_at, `link` is a symbolic link.
enum class EntryHint : uint8_t { unknown, regular, folder, other, link };

struct DirRecord {
    const char *name = nullptr;  // valid until the next read_dir on the same handle
    EntryHint hint = EntryHint::unknown;
};

struct DirHandle;  // opaque, owned by the Platform that opened it

// Bounds on a program the modules run (the HTML filter).
struct ProgramLimits {
    int64_t timeout_ms = 0;         // 0: no time limit
    const char *output = nullptr;   // the file the program writes, whose size is bounded
    int64_t max_output_bytes = 0;   // 0: no bound
};

// Results of run_program besides an exit status (0-255).
constexpr int kProgramFailed = -1;    // could not be started, or ended by a signal
constexpr int kProgramTimedOut = -2;  // killed, with its process group, at the time limit
constexpr int kProgramTooBig = -3;    // its output passed the bound; killed with its group

class Platform {
public:
    virtual ~Platform() = default;

    // Environment: null when the variable is not set.
    virtual const char *get_env(const char *name) = 0;

    // Clock: the current local time, and the local time of a file time.
    virtual LocalTime local_now() = 0;
    virtual bool local_time(time_t t, LocalTime *out) = 0;

    // File status, following symbolic links. 0 or an errno value.
    virtual int stat_path(const char *path, FileInfo *out) = 0;
    virtual int set_times(const char *path, const struct timespec &atime,
                          const struct timespec &mtime) = 0;

    // Directory reading. open_dir returns 0 or an errno value; read_dir 0 with
    // an entry, -1 at the end, or an errno value; close_dir 0 or an errno value
    // and always releases the handle.
    virtual int open_dir(const char *path, DirHandle **out) = 0;
    virtual int read_dir(DirHandle *dir, DirRecord *out) = 0;
    virtual int close_dir(DirHandle *dir) = 0;
    virtual int stat_at(DirHandle *dir, const char *name, FileInfo *out) = 0;
    // The entry itself: a symbolic link is not followed (out->symlink, and
    // its kind is FileKind::other).
    virtual int lstat_at(DirHandle *dir, const char *name, FileInfo *out) = 0;
    // The file system of an open folder, or of a path (links followed).
    virtual int statfs_dir(DirHandle *dir, FileSystemInfo *out) = 0;
    virtual int statfs_path(const char *path, FileSystemInfo *out) = 0;
    // The absolute path without links, "." or ".." (realpath). 0 or an errno value.
    virtual int resolve_path(const char *path, std::string *out) = 0;
    // Opens the folder `name` of `dir`, never through a symbolic link, with
    // its status; 0 or an errno value.
    virtual int open_dir_at(DirHandle *dir, const char *name, DirHandle **out,
                            FileInfo *info) = 0;
    // Removes the entry `name` of `dir` (an empty folder with `folder`),
    // never following a symbolic link; 0 or an errno value.
    virtual int remove_at(DirHandle *dir, const char *name, bool folder) = 0;

    // Descriptors. open_file returns a descriptor (never 0-2, close-on-exec)
    // or -errno; the others return the count or 0 on success, -errno on failure.
    virtual int open_file(const char *path, int flags, int mode) = 0;
    virtual long read_file(int fd, void *buf, size_t n) = 0;
    // Reads at `offset` without moving the descriptor's position.
    virtual long read_file_at(int fd, void *buf, size_t n, int64_t offset) = 0;
    virtual long write_file(int fd, const void *buf, size_t n) = 0;
    virtual int64_t seek_file(int fd, int64_t offset, int whence) = 0;
    virtual int sync_file(int fd) = 0;
    virtual int close_file(int fd) = 0;
    virtual int lock_file(int fd, int operation) = 0;
    virtual int fstat_file(int fd, FileInfo *out) = 0;
    // Clears O_NONBLOCK, so that reads wait again; 0 or -errno.
    virtual int set_blocking(int fd) = 0;

    // Names.
    virtual int rename_path(const char *from, const char *to) = 0;
    virtual int remove_path(const char *path) = 0;
    virtual int remove_folder(const char *path) = 0;
    // Creates a private folder (mode 0700) in $TMPDIR or /tmp, named
    // kvx-<process id>-XXXXXX; 0 or errno.
    virtual int make_temp_folder(std::string *path) = 0;

    // This process: its id and its effective user id; whether a process of
    // that id runs (one of another user included; a process that ended and
    // waits to be reaped does not); seconds since the epoch.
    virtual int process_id() = 0;
    virtual uint32_t user_id() = 0;
    virtual bool process_exists(int pid) = 0;
    virtual int64_t time_now() = 0;

    // Runs argv[0] with the given arguments in a process group of its own
    // and waits for it within `limits`; returns its exit status (0-255) or
    // one of the kProgram* results. A program past a limit is killed with
    // every process of its group. The output bound is also the file-size
    // limit of the program and its children, so that a write beyond it
    // fails (SIGXFSZ); an output found larger than the bound after a normal
    // end is kProgramTooBig as well.
    virtual int run_program(const std::vector<std::string> &argv,
                            const ProgramLimits &limits) = 0;

    // Memory for the blocks the modules hand out or keep; null on failure.
    virtual void *allocate(size_t size) = 0;
    virtual void release(void *p) = 0;
};

// The platform in use; the POSIX one unless a test installed another.
Platform &platform();
// Installs `p` (null restores the POSIX platform) and returns the previous one.
// The caller keeps ownership of `p`.
Platform *set_platform(Platform *p);
// The POSIX platform itself, for wrappers that forward to it.
Platform &posix_platform();

// Forwards every call to another platform, so a test overrides only what it
// wants to change.
class PlatformWrapper : public Platform {
public:
    explicit PlatformWrapper(Platform &target) : target_(target) {}
    const char *get_env(const char *name) override { return target_.get_env(name); }
    LocalTime local_now() override { return target_.local_now(); }
    bool local_time(time_t t, LocalTime *out) override { return target_.local_time(t, out); }
    int stat_path(const char *path, FileInfo *out) override { return target_.stat_path(path, out); }
    int set_times(const char *path, const struct timespec &a, const struct timespec &m) override {
        return target_.set_times(path, a, m);
    }
    int open_dir(const char *path, DirHandle **out) override { return target_.open_dir(path, out); }
    int read_dir(DirHandle *dir, DirRecord *out) override { return target_.read_dir(dir, out); }
    int close_dir(DirHandle *dir) override { return target_.close_dir(dir); }
    int stat_at(DirHandle *dir, const char *name, FileInfo *out) override {
        return target_.stat_at(dir, name, out);
    }
    int lstat_at(DirHandle *dir, const char *name, FileInfo *out) override {
        return target_.lstat_at(dir, name, out);
    }
    int statfs_dir(DirHandle *dir, FileSystemInfo *out) override {
        return target_.statfs_dir(dir, out);
    }
    int statfs_path(const char *path, FileSystemInfo *out) override {
        return target_.statfs_path(path, out);
    }
    int resolve_path(const char *path, std::string *out) override {
        return target_.resolve_path(path, out);
    }
    int open_file(const char *path, int flags, int mode) override {
        return target_.open_file(path, flags, mode);
    }
    long read_file(int fd, void *buf, size_t n) override { return target_.read_file(fd, buf, n); }
    long read_file_at(int fd, void *buf, size_t n, int64_t offset) override {
        return target_.read_file_at(fd, buf, n, offset);
    }
    long write_file(int fd, const void *buf, size_t n) override {
        return target_.write_file(fd, buf, n);
    }
    int64_t seek_file(int fd, int64_t off, int whence) override {
        return target_.seek_file(fd, off, whence);
    }
    int sync_file(int fd) override { return target_.sync_file(fd); }
    int close_file(int fd) override { return target_.close_file(fd); }
    int lock_file(int fd, int op) override { return target_.lock_file(fd, op); }
    int fstat_file(int fd, FileInfo *out) override { return target_.fstat_file(fd, out); }
    int set_blocking(int fd) override { return target_.set_blocking(fd); }
    int rename_path(const char *from, const char *to) override {
        return target_.rename_path(from, to);
    }
    int remove_path(const char *path) override { return target_.remove_path(path); }
    int remove_folder(const char *path) override { return target_.remove_folder(path); }
    int open_dir_at(DirHandle *dir, const char *name, DirHandle **out, FileInfo *info) override {
        return target_.open_dir_at(dir, name, out, info);
    }
    int remove_at(DirHandle *dir, const char *name, bool folder) override {
        return target_.remove_at(dir, name, folder);
    }
    int make_temp_folder(std::string *path) override { return target_.make_temp_folder(path); }
    int process_id() override { return target_.process_id(); }
    uint32_t user_id() override { return target_.user_id(); }
    bool process_exists(int pid) override { return target_.process_exists(pid); }
    int64_t time_now() override { return target_.time_now(); }
    int run_program(const std::vector<std::string> &argv, const ProgramLimits &limits) override {
        return target_.run_program(argv, limits);
    }
    void *allocate(size_t size) override { return target_.allocate(size); }
    void release(void *p) override { target_.release(p); }

protected:
    Platform &target_;
};

}  // namespace kvx

#endif
