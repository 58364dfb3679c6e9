// The index folder: inspection, the crawl's lock, atomic creation.
#include "host/store/folder.h"

#include <fcntl.h>
#include <ftw.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "host/store/store.h"

namespace kvxhost::store {

namespace {

// ENOTDIR counts as missing: a part of the path is not a folder, so nothing can exist at the path.
Problem problem_of(int err) {
    switch (err) {
    case EACCES:
    case EPERM:
    case EROFS: return Problem::no_access;
    case ENOSPC:
    case EDQUOT: return Problem::full;
    case ENOENT:
    case ENOTDIR: return Problem::missing;
    default: return Problem::failed;
    }
}

[[noreturn]] void fail(int err, const std::string &what) {
    throw Error(problem_of(err), what + ": " + std::strerror(err));
}

// The folder that holds `path`, and its last name.
void split_path(const std::string &path, std::string *parent, std::string *name) {
    // The examples "/srv/idx//", "/idx" and "idx" give the parents "/srv", "/" and "." with the
    // name "idx" each time.
    std::string p = path;
    while (p.size() > 1 && p.back() == '/') p.pop_back();
    size_t slash = p.rfind('/');
    if (slash == std::string::npos) {
        *parent = ".";
        *name = p;
    } else {
        *parent = slash == 0 ? "/" : p.substr(0, slash);
        *name = p.substr(slash + 1);
    }
}

void remove_tree(const std::string &path) {
    // FTW_DEPTH visits a folder after its contents, as remove needs it empty. FTW_PHYS does not
    // follow symbolic links, so a link is removed and its target left alone.
    nftw(
        path.c_str(),
        [](const char *p, const struct stat *, int, struct FTW *) {
            ::remove(p);
            // 0 keeps the walk going after an entry that could not be removed.
            return 0;
        },
        16, FTW_DEPTH | FTW_PHYS);
}

// Makes a rename inside the folder durable. Failure is ignored, since by then the new name is
// already in place.
void sync_folder(const std::string &path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    fsync(fd);
    ::close(fd);
}

// The process that holds a write lock on `fd`, 0 when none or unknown.
pid_t lock_holder(int fd) {
    // Start and length 0 cover the whole file, however long it is. F_GETLK overwrites fl with the
    // lock in the way, or sets F_UNLCK when there is none.
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    if (fcntl(fd, F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK && fl.l_pid > 0) return fl.l_pid;
    // Held through a lock that does not tell its owner: the file says.
    char buf[32] = {};
    // Reads at most 31 bytes into a zeroed buffer, so the text is always terminated; strtol stops
    // at the line break that take() writes after the number.
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    return n > 0 ? static_cast<pid_t>(std::strtol(buf, nullptr, 10)) : 0;
}

// False means only that another process holds the lock; other failures throw. These locks belong
// to the process, so they do not shut out a second take() within it.
bool try_lock(int fd, bool wait) {
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    for (;;) {
        if (fcntl(fd, wait ? F_SETLKW : F_SETLK, &fl) == 0) return true;
        // A signal can interrupt the wait, which then starts again.
        if (errno == EINTR) continue;
        // POSIX allows either code for a lock held elsewhere.
        if (errno == EACCES || errno == EAGAIN) return false;
        fail(errno, "cannot lock the index");
    }
}

}  // namespace

// *detail is written for `unreadable` and `other` alone, and must not be null.
PathKind inspect_path(const std::string &path, std::string *detail) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return PathKind::missing;
        *detail = std::strerror(errno);
        return PathKind::unreadable;
    }
    if (S_ISDIR(st.st_mode)) {
        // One database in the folder itself, or shards named by a stub file.
        for (const char *marker : {"/iamglass", "/XAPIANDB"}) {
            if (access((path + marker).c_str(), F_OK) == 0) return PathKind::index;
            // Without search permission the marker's absence is unproven, so the folder is not
            // reported as one without an index.
            if (errno == EACCES) {
                *detail = std::strerror(errno);
                return PathKind::unreadable;
            }
        }
        *detail = "a folder that holds no index";
        return PathKind::other;
    }
    // Tested before the open below, which would block on a FIFO that has no writer.
    if (!S_ISREG(st.st_mode)) {
        *detail = "neither a folder nor a file";
        return PathKind::other;
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        *detail = std::strerror(errno);
        return PathKind::unreadable;
    }
    static const char kSqlite[16] = "SQLite format 3";  // and its NUL
    char head[16] = {};
    ssize_t n = pread(fd, head, sizeof head, 0);
    ::close(fd);
    if (n == sizeof head && std::memcmp(head, kSqlite, sizeof head) == 0)
        return PathKind::earlier_format;
    *detail = "a file that is not an index";
    return PathKind::other;
}

// The source is left at -1, so its destructor does not close the descriptor and drop the lock.
FolderLock::FolderLock(FolderLock &&o) noexcept : fd_(o.fd_) { o.fd_ = -1; }

FolderLock &FolderLock::operator=(FolderLock &&o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

// Closing any descriptor of the lock file drops the process's lock on it, so no other code in the
// process may open and close that file while the lock is held.
FolderLock::~FolderLock() {
    if (fd_ >= 0) ::close(fd_);  // closing the one descriptor releases the lock
}

FolderLock FolderLock::take(const std::string &folder, bool wait,
                            const std::function<void(pid_t)> &on_wait) {
    std::string file = folder + "/" + kLockFile;
    FolderLock lock;
    // Opened without O_TRUNC, because until the lock is ours the file still holds the other
    // process's id, which lock_holder may need. A write lock needs a descriptor open for writing.
    lock.fd_ = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock.fd_ < 0) fail(errno, file);
    // Tried without waiting first, so that the holder can be named in the error or to on_wait
    // before this call blocks.
    if (!try_lock(lock.fd_, false)) {
        pid_t holder = lock_holder(lock.fd_);
        if (!wait)
            throw Error(Problem::locked, "another crawl holds the index", holder);
        if (on_wait) on_wait(holder);
        try_lock(lock.fd_, true);
    }
    // For people: the holder's process id. A failure here changes nothing.
    std::string pid = std::to_string(getpid()) + "\n";
    if (ftruncate(lock.fd_, 0) == 0 && pwrite(lock.fd_, pid.data(), pid.size(), 0) < 0) {
        // nothing to do: the lock itself is what counts
    }
    return lock;
}

bool create_index_folder(const std::string &path, mode_t mode,
                         const std::function<void(const std::string &)> &init,
                         FolderLock *lock) {
    std::string parent, name;
    split_path(path, &parent, &name);
    // Built beside its final place, since rename cannot cross file systems: for "/srv/idx" it is
    // "/srv/.idx.new-XXXXXX", and mkdtemp replaces the X's in the string itself.
    std::string tmp = parent + "/." + name + ".new-XXXXXX";
    if (!mkdtemp(tmp.data())) fail(errno, "cannot create the index in " + parent);
    try {
        if (chmod(tmp.c_str(), mode) != 0) fail(errno, "cannot set the mode of the index");
        // Locked before it gets its final name. The lock belongs to the file and survives the
        // rename, so the index never appears at `path` unlocked.
        FolderLock held = FolderLock::take(tmp, false, nullptr);
        init(tmp);
        if (renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) != 0) {
            // Saved at once, as later calls may change errno.
            int err = errno;
            // A file system without RENAME_NOREPLACE: rename refuses to put
            // a folder over a folder that holds anything, and over a file.
            if (err == EINVAL && rename(tmp.c_str(), path.c_str()) == 0) err = 0;
            // A path already taken is an answer, not an error: the new folder is removed, false
            // returned and *lock left untouched.
            if (err == EEXIST || err == ENOTEMPTY || err == EISDIR || err == ENOTDIR) {
                remove_tree(tmp);
                return false;
            }
            if (err != 0) fail(err, "cannot create the index");
        }
        // The new name is an entry of the parent, so the parent is what gets synced.
        sync_folder(parent);
        *lock = std::move(held);
        return true;
    } catch (...) {
        // Also reached when init throws. `held` has been released by then, and the half-built
        // folder goes.
        remove_tree(tmp);
        throw;
    }
}

}  // namespace kvxhost::store
