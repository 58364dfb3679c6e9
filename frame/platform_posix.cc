// The POSIX platform: the only file that calls the operating system.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <linux/magic.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "frame/platform.h"

extern char **environ;

namespace kvx {

struct DirHandle {
    DIR *dir;
};

namespace {

void fill_info(const struct stat &st, FileInfo *out) {
    out->symlink = S_ISLNK(st.st_mode);
    if (S_ISREG(st.st_mode))
        out->kind = FileKind::regular;
    else if (S_ISDIR(st.st_mode))
        out->kind = FileKind::folder;
    else
        out->kind = FileKind::other;
    out->size = st.st_size;
    out->atime = st.st_atim;
    out->mtime = st.st_mtim;
    out->ctime = st.st_ctim;
    out->device = st.st_dev;
    out->inode = st.st_ino;
    out->owner = st.st_uid;
}

// The state letter of process `pid` in /proc/<pid>/stat ('R', 'S', 'Z', ...),
// or 0 when it cannot be read. The letter follows the command name, which
// is in parentheses and may itself hold any character: it comes after the
// last ')'.
char process_state(int pid) {
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return 0;
    char buf[512];
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return 0;
    std::string_view stat(buf, static_cast<size_t>(n));
    size_t close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size()) return 0;
    return stat[close_paren + 2];
}

int64_t monotonic_ms() {
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// The kernel's own file systems, which show its state as files and folders
// (some of which block when read, or never end): their magic numbers as
// <linux/magic.h> gives them, and three it does not.
constexpr uint64_t kConfigfsMagic = 0x62656570;
constexpr uint64_t kFusectlMagic = 0x65735543;
constexpr uint64_t kMqueueMagic = 0x19800202;

bool pseudo_file_system(uint64_t type) {
    switch (type) {
        case PROC_SUPER_MAGIC:
        case SYSFS_MAGIC:
        case DEVPTS_SUPER_MAGIC:
        case CGROUP_SUPER_MAGIC:
        case CGROUP2_SUPER_MAGIC:
        case DEBUGFS_MAGIC:
        case TRACEFS_MAGIC:
        case SECURITYFS_MAGIC:
        case PSTOREFS_MAGIC:
        case BPF_FS_MAGIC:
        case HUGETLBFS_MAGIC:
        case AUTOFS_SUPER_MAGIC:
        case BINFMTFS_MAGIC:
        case EFIVARFS_MAGIC:
        case SELINUX_MAGIC:
        case SMACK_MAGIC:
        case NSFS_MAGIC:
        case RDTGROUP_SUPER_MAGIC:
        case OPENPROM_SUPER_MAGIC:
        case USBDEVICE_SUPER_MAGIC:
        case BINDERFS_SUPER_MAGIC:
        case AAFS_MAGIC:
        case kConfigfsMagic:
        case kFusectlMagic:
        case kMqueueMagic:
            return true;
        default:
            return false;
    }
}

void fill_fs_info(const struct statfs &st, FileSystemInfo *out) {
    out->type = static_cast<uint64_t>(static_cast<uint32_t>(st.f_type));
    out->pseudo = pseudo_file_system(out->type);
}

LocalTime from_tm(const struct tm &tm) {
    LocalTime t;
    t.year = tm.tm_year + 1900;
    t.month = tm.tm_mon + 1;
    t.day = tm.tm_mday;
    t.hour = tm.tm_hour;
    t.minute = tm.tm_min;
    t.second = tm.tm_sec;
    return t;
}

class PosixPlatform final : public Platform {
public:
    const char *get_env(const char *name) override { return std::getenv(name); }

    LocalTime local_now() override {
        // time() rather than clock_gettime so that the faketime tool applies.
        time_t now = time(nullptr);
        LocalTime t;
        local_time(now, &t);
        return t;
    }

    bool local_time(time_t t, LocalTime *out) override {
        struct tm tm {};
        if (!localtime_r(&t, &tm)) return false;
        *out = from_tm(tm);
        return true;
    }

    int stat_path(const char *path, FileInfo *out) override {
        struct stat st {};
        if (::stat(path, &st) != 0) return errno;
        fill_info(st, out);
        return 0;
    }

    int set_times(const char *path, const struct timespec &atime,
                  const struct timespec &mtime) override {
        struct timespec ts[2] = {atime, mtime};
        return utimensat(AT_FDCWD, path, ts, 0) == 0 ? 0 : errno;
    }

    int open_dir(const char *path, DirHandle **out) override {
        DIR *d = opendir(path);
        if (!d) return errno;
        auto *h = new (std::nothrow) DirHandle{d};
        if (!h) {
            closedir(d);
            return ENOMEM;
        }
        *out = h;
        return 0;
    }

    int read_dir(DirHandle *dir, DirRecord *out) override {
        errno = 0;
        struct dirent *e = readdir(dir->dir);
        if (!e) return errno ? errno : -1;
        out->name = e->d_name;
        switch (e->d_type) {
            case DT_REG: out->hint = EntryHint::regular; break;
            case DT_DIR: out->hint = EntryHint::folder; break;
            case DT_LNK: out->hint = EntryHint::link; break;
            case DT_UNKNOWN: out->hint = EntryHint::unknown; break;
            default: out->hint = EntryHint::other; break;
        }
        return 0;
    }

    int close_dir(DirHandle *dir) override {
        int rc = closedir(dir->dir) == 0 ? 0 : errno;
        delete dir;
        return rc;
    }

    int stat_at(DirHandle *dir, const char *name, FileInfo *out) override {
        struct stat st {};
        if (fstatat(dirfd(dir->dir), name, &st, 0) != 0) return errno;
        fill_info(st, out);
        return 0;
    }

    int lstat_at(DirHandle *dir, const char *name, FileInfo *out) override {
        struct stat st {};
        if (fstatat(dirfd(dir->dir), name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        fill_info(st, out);
        return 0;
    }

    int statfs_dir(DirHandle *dir, FileSystemInfo *out) override {
        struct statfs st {};
        if (fstatfs(dirfd(dir->dir), &st) != 0) return errno;
        fill_fs_info(st, out);
        return 0;
    }

    int statfs_path(const char *path, FileSystemInfo *out) override {
        struct statfs st {};
        if (::statfs(path, &st) != 0) return errno;
        fill_fs_info(st, out);
        return 0;
    }

    int resolve_path(const char *path, std::string *out) override {
        char *resolved = realpath(path, nullptr);
        if (!resolved) return errno;
        *out = resolved;
        std::free(resolved);
        return 0;
    }

    int open_dir_at(DirHandle *dir, const char *name, DirHandle **out, FileInfo *info) override {
        int fd = openat(dirfd(dir->dir), name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) return errno;
        struct stat st {};
        if (fstat(fd, &st) != 0) {
            int e = errno;
            ::close(fd);
            return e;
        }
        DIR *d = fdopendir(fd);
        if (!d) {
            int e = errno;
            ::close(fd);
            return e;
        }
        auto *h = new (std::nothrow) DirHandle{d};
        if (!h) {
            closedir(d);
            return ENOMEM;
        }
        fill_info(st, info);
        *out = h;
        return 0;
    }

    int remove_at(DirHandle *dir, const char *name, bool folder) override {
        return unlinkat(dirfd(dir->dir), name, folder ? AT_REMOVEDIR : 0) == 0 ? 0 : errno;
    }

    int open_file(const char *path, int flags, int mode) override {
        int fd;
        do {
            fd = ::open(path, flags | O_CLOEXEC, mode);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) return -errno;
        // Never hand out 0-2: a stray write to "stdout" must not land in a file.
        if (fd <= 2) {
            int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
            int saved = errno;
            ::close(fd);
            if (moved < 0) return -saved;
            fd = moved;
        }
        return fd;
    }

    long read_file(int fd, void *buf, size_t n) override {
        ssize_t r;
        do {
            r = ::read(fd, buf, n);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : static_cast<long>(r);
    }

    long read_file_at(int fd, void *buf, size_t n, int64_t offset) override {
        ssize_t r;
        do {
            r = ::pread(fd, buf, n, static_cast<off_t>(offset));
        } while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : static_cast<long>(r);
    }

    long write_file(int fd, const void *buf, size_t n) override {
        ssize_t r;
        do {
            r = ::write(fd, buf, n);
        } while (r < 0 && errno == EINTR);
        return r < 0 ? -errno : static_cast<long>(r);
    }

    int64_t seek_file(int fd, int64_t offset, int whence) override {
        off_t r = lseek(fd, offset, whence);
        return r < 0 ? -errno : static_cast<int64_t>(r);
    }

    int sync_file(int fd) override { return fsync(fd) == 0 ? 0 : -errno; }
    int close_file(int fd) override { return ::close(fd) == 0 ? 0 : -errno; }

    int lock_file(int fd, int operation) override {
        int r;
        do {
            r = flock(fd, operation);
        } while (r < 0 && errno == EINTR);
        return r == 0 ? 0 : -errno;
    }

    int fstat_file(int fd, FileInfo *out) override {
        struct stat st {};
        if (fstat(fd, &st) != 0) return errno;
        fill_info(st, out);
        return 0;
    }

    int set_blocking(int fd) override {
        int flags = fcntl(fd, F_GETFL);
        if (flags < 0) return -errno;
        if ((flags & O_NONBLOCK) == 0) return 0;
        return fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 ? 0 : -errno;
    }

    int rename_path(const char *from, const char *to) override {
        return ::rename(from, to) == 0 ? 0 : errno;
    }
    int remove_path(const char *path) override { return ::unlink(path) == 0 ? 0 : errno; }
    int remove_folder(const char *path) override { return ::rmdir(path) == 0 ? 0 : errno; }

    int make_temp_folder(std::string *path) override {
        const char *base = std::getenv("TMPDIR");
        std::string tmpl = (base && *base) ? base : "/tmp";
        if (tmpl.back() != '/') tmpl += '/';
        // The owner's id in the name lets a later process tell the folders
        // of processes that are gone (killed before they closed a document).
        tmpl += "kvx-" + std::to_string(getpid()) + "-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) return errno;
        *path = buf.data();
        return 0;
    }

    int run_program(const std::vector<std::string> &argv, const ProgramLimits &limits) override {
        // Everything the child needs is made before the fork: after it, the
        // child calls only what is safe in a copy of a threaded process.
        std::vector<char *> args;
        args.reserve(argv.size() + 1);
        for (const auto &a : argv) args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        // One byte past the bound, so that an output of exactly the bound
        // is whole and anything larger is seen; never above a limit already
        // in force.
        const bool bounded = limits.max_output_bytes > 0 && limits.output;
        struct rlimit fsize {};
        bool limit_size = bounded && getrlimit(RLIMIT_FSIZE, &fsize) == 0;
        if (limit_size) {
            rlim_t want = static_cast<rlim_t>(limits.max_output_bytes) + 1;
            if (fsize.rlim_max == RLIM_INFINITY || fsize.rlim_max > want) fsize.rlim_max = want;
            if (fsize.rlim_cur == RLIM_INFINITY || fsize.rlim_cur > fsize.rlim_max)
                fsize.rlim_cur = fsize.rlim_max;
        }
        struct sigaction default_action {};
        default_action.sa_handler = SIG_DFL;
        sigset_t xfsz;
        sigemptyset(&xfsz);
        sigaddset(&xfsz, SIGXFSZ);

        pid_t pid = fork();
        if (pid < 0) return kProgramFailed;
        if (pid == 0) {
            setpgid(0, 0);
            // A write past the file-size limit ends the program, whatever
            // the host did with the signal.
            sigaction(SIGXFSZ, &default_action, nullptr);
            sigprocmask(SIG_UNBLOCK, &xfsz, nullptr);
            if (limit_size) setrlimit(RLIMIT_FSIZE, &fsize);
            execve(args[0], args.data(), environ);
            _exit(127);
        }
        setpgid(pid, pid);  // as the child does, whichever runs first

        auto output_too_big = [&] {
            struct stat st {};
            return bounded && ::stat(limits.output, &st) == 0 &&
                   st.st_size > limits.max_output_bytes;
        };
        const int64_t start = monotonic_ms();
        long pause_us = 500;
        for (;;) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                if (WIFSIGNALED(status) && WTERMSIG(status) == SIGXFSZ) return kProgramTooBig;
                if (output_too_big()) return kProgramTooBig;
                return WIFEXITED(status) ? WEXITSTATUS(status) : kProgramFailed;
            }
            // Reaped elsewhere (the host ignores SIGCHLD): its status is lost.
            if (r < 0 && errno != EINTR) return kProgramFailed;
            int verdict = 0;
            if (output_too_big())
                verdict = kProgramTooBig;
            else if (limits.timeout_ms > 0 && monotonic_ms() - start >= limits.timeout_ms)
                verdict = kProgramTimedOut;
            if (verdict != 0) {
                // The program is not reaped yet, so its group cannot be
                // another's: every process in it goes.
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                return verdict;
            }
            // Short waits first, so that a quick program costs next to
            // nothing; then a few checks a second.
            struct timespec pause = {0, pause_us * 1000};
            nanosleep(&pause, nullptr);
            if (pause_us < 20000) pause_us *= 2;
        }
    }

    int process_id() override { return getpid(); }
    uint32_t user_id() override { return geteuid(); }
    bool process_exists(int pid) override {
        if (pid <= 0 || (kill(pid, 0) != 0 && errno != EPERM)) return false;
        // An ended process whose parent has not reaped it yet (as a worker
        // orphaned by a killed crawl may stay, where the first process
        // reaps late) still answers kill(); its state tells.
        return process_state(pid) != 'Z';
    }
    int64_t time_now() override { return time(nullptr); }

    void *allocate(size_t size) override { return std::malloc(size ? size : 1); }
    void release(void *p) override { std::free(p); }
};

Platform *g_current = nullptr;

}  // namespace

Platform &posix_platform() {
    static PosixPlatform instance;
    return instance;
}

Platform &platform() { return g_current ? *g_current : posix_platform(); }

Platform *set_platform(Platform *p) {
    Platform *old = g_current ? g_current : &posix_platform();
    g_current = (p == &posix_platform()) ? nullptr : p;
    return old;
}

}  // namespace kvx
