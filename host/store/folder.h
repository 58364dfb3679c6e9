// The index folder on disk, apart from the engine's files in it: what a
// --db path holds, the crawl's lock, and the atomic creation of a new index.
//
// The lock is a POSIX record lock on the folder's kvxhost.lock, held by the
// one process that writes the index and released by the kernel when that
// process ends however it ends; the file also holds the holder's process id
// for people. Readers never touch it.
#ifndef KVX_HOST_STORE_FOLDER_H
#define KVX_HOST_STORE_FOLDER_H

#include <sys/types.h>

#include <functional>
#include <string>

namespace kvxhost::store {

inline constexpr char kLockFile[] = "kvxhost.lock";

enum class PathKind {
    missing,         // nothing at the path
    index,           // a folder holding an engine database, or shards and their stub
    earlier_format,  // a file of the SQLite crawl database of earlier versions
    other,           // any other file or folder
    unreadable,      // the path cannot be looked at (*detail says why)
};

// What `path` holds; *detail gets a short reason for `other` and `unreadable`.
PathKind inspect_path(const std::string &path, std::string *detail);

// An exclusive lock on <folder>/kvxhost.lock. Moving it keeps the lock;
// destruction releases it.
class FolderLock {
public:
    FolderLock() = default;
    FolderLock(FolderLock &&o) noexcept;
    FolderLock &operator=(FolderLock &&o) noexcept;
    ~FolderLock();

    // Takes the lock of `folder`, creating the lock file when it is missing.
    // When another process holds it: with `wait`, calls on_wait(pid) once and
    // waits; without, throws Error(locked) naming the holder. Throws
    // Error(no_access) when the file cannot be opened for writing.
    static FolderLock take(const std::string &folder, bool wait,
                           const std::function<void(pid_t)> &on_wait);

private:
    int fd_ = -1;
};

// Makes a new index at `path` (which must not exist): a folder of `mode` is
// made beside it under a temporary name, locked, filled by init(temporary
// path), and renamed to `path` only if nothing has appeared there meanwhile.
// True with *lock held on the new index; false when another process created
// `path` first (the temporary folder is removed). Throws Error on failure,
// leaving nothing behind.
bool create_index_folder(const std::string &path, mode_t mode,
                         const std::function<void(const std::string &)> &init,
                         FolderLock *lock);

}  // namespace kvxhost::store

#endif
