// Directory search over opendir/readdir through the platform layer.
//
// A search returns only what a walk of the tree may enter, so that a walk
// ends and stays on its drive: regular files, and folders when the mask
// admits them. System entries are passed by: devices, sockets, pipes, every
// entry whose status cannot be read, a symbolic link whose target lies
// outside the drive's folder or on one of the kernel's pseudo file systems, a
// folder that is the searched folder itself or one above it (by the folders
// along the identifier, and by its real path), and a folder on a pseudo file
// system; a folder that lies on one has no entries at all.
//
// Costs: a file the directory reports as a regular file costs no call beyond
// reading the directory (a status query when times are wanted); a folder
// costs a status query, and a file-system query where another file system is
// mounted; a link costs its status, its real path and, for a file, its file
// system. The folders along the identifier and the real paths of the drive
// and of the searched folder are looked up once per search, when an entry
// first needs them. One search belongs to one caller at a time.
#include "frame/find.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include "frame/config.h"

namespace kvx {

class FindSearch {
public:
    struct FolderId {
        uint64_t device = 0;
        uint64_t inode = 0;
    };
    // A value looked up once, when first needed.
    enum class Lookup : uint8_t { not_yet, done, failed };

    DirHandle *dir = nullptr;  // null for a single-entry search
    uint32_t mask = 0;
    bool want_times = false;
    int dots_left = 0;         // "." and ".." still to deliver
    bool single_done = false;
    bool pseudo = false;       // the folder lies on a kernel pseudo file system
    std::string folder;        // file-system path of the folder searched
    std::string drive;         // file-system path of its drive's folder ("." without a drive)
    std::string below_drive;   // the identifier between the drive and the pattern's '*'

    // The drive's folder and each folder of the identifier below it, down to
    // the searched one (its last element).
    Lookup chain_state = Lookup::not_yet;
    int chain_error = 0;
    std::vector<FolderId> chain;
    // Real paths of the drive's folder and of the searched folder.
    Lookup drive_state = Lookup::not_yet;
    int drive_error = 0;
    std::string drive_real;
    Lookup folder_state = Lookup::not_yet;
    int folder_error = 0;
    std::string folder_real;
};

int find_result_from_errno(int error, bool for_file) {
    switch (error) {
        case 0: return kFindOk;
        case ENOENT: return for_file ? kFindFileNotFound : kFindPathNotFound;
        case ENOTDIR: return kFindPathNotFound;
        case EACCES:
        case EPERM: return kFindAccessDenied;
        case ENOMEM: return kFindNoMemory;
        case ENAMETOOLONG: return kFindNameTooLong;
        default: return kFindOther;
    }
}

namespace {

using Lookup = FindSearch::Lookup;

bool fill_time(const FileInfo &info, FindEntry *entry) {
    return platform().local_time(info.mtime.tv_sec, &entry->write_time);
}

std::string join(const std::string &folder, const char *name) {
    std::string p = folder;
    if (p.empty() || p.back() != '/') p += '/';
    return p + name;
}

// Whether `path` is `root` or lies below it (both real paths).
bool within(const std::string &path, const std::string &root) {
    if (root == "/") return true;
    return path.compare(0, root.size(), root) == 0 &&
           (path.size() == root.size() || path[root.size()] == '/');
}

// Splits a pattern into the folder of its drive and what follows the drive;
// false when its drive letter is not mapped.
bool split_drive(const char *pattern, std::string *drive, std::string *rest) {
    if (std::isalpha(static_cast<unsigned char>(pattern[0])) && pattern[1] == ':') {
        const char *folder = drive_folder(pattern[0]);
        if (!folder) return false;
        *drive = folder;
        *rest = pattern + 2;
    } else {
        *drive = ".";
        *rest = pattern;
    }
    return true;
}

// Looks a real path up once: 0, or the search result of its failure.
int resolved(Lookup *state, int *error, const std::string &path, std::string *real) {
    if (*state == Lookup::not_yet) {
        int rc = platform().resolve_path(path.c_str(), real);
        *state = rc == 0 ? Lookup::done : Lookup::failed;
        *error = find_result_from_errno(rc, false);
    }
    return *state == Lookup::done ? kFindOk : *error;
}

// The folders from the drive's down to the searched one, looked up once: 0,
// or the search result of the failure.
int chain_known(FindSearch *s) {
    if (s->chain_state != Lookup::not_yet)
        return s->chain_state == Lookup::done ? kFindOk : s->chain_error;
    s->chain_state = Lookup::failed;
    std::string path = s->drive;
    FileInfo info;
    int rc = platform().stat_path(path.c_str(), &info);
    if (rc == 0) s->chain.push_back({info.device, info.inode});
    const std::string &rest = s->below_drive;
    for (size_t at = 0; rc == 0 && at < rest.size();) {
        size_t end = rest.find('\\', at);
        if (end == std::string::npos) end = rest.size();
        if (end > at) {
            path = join(path, rest.substr(at, end - at).c_str());
            rc = platform().stat_path(path.c_str(), &info);
            if (rc == 0) s->chain.push_back({info.device, info.inode});
        }
        at = end + 1;
    }
    if (rc != 0) return s->chain_error = find_result_from_errno(rc, false);
    s->chain_state = Lookup::done;
    return kFindOk;
}

// Whether the link `name` leads to a place inside the drive's folder, its
// real path then in *real: 0 it does, -1 it does not (or cannot be
// resolved), or the search result of a failure to resolve the drive.
int link_stays_on_drive(FindSearch *s, const char *name, std::string *real) {
    if (int rc = resolved(&s->drive_state, &s->drive_error, s->drive, &s->drive_real))
        return rc;
    if (platform().resolve_path(join(s->folder, name).c_str(), real) != 0) return -1;
    return within(*real, s->drive_real) ? kFindOk : -1;
}

// Whether a walk may enter the folder `name` (reached through a link when
// `link`), whose status is `info`: 0 it may, -1 it is a system entry, or the
// search result of a failure to look up the searched folder's own place.
int may_enter(FindSearch *s, const char *name, const FileInfo &info, bool link) {
    if (int rc = chain_known(s)) return rc;
    for (const FindSearch::FolderId &f : s->chain)
        if (f.device == info.device && f.inode == info.inode) return -1;  // a way back up
    if (link) {
        std::string real;
        if (int rc = link_stays_on_drive(s, name, &real)) return rc;
        if (int rc = resolved(&s->folder_state, &s->folder_error, s->folder, &s->folder_real))
            return rc;
        if (within(s->folder_real, real)) return -1;  // the searched folder lies inside it
    }
    if (info.device != s->chain.back().device) {  // another file system is mounted there
        FileSystemInfo fs;
        if (platform().statfs_path(join(s->folder, name).c_str(), &fs) != 0 || fs.pseudo)
            return -1;
    }
    return kFindOk;
}

// Whether the link `name` to a regular file may be followed: 0 it may, -1 it
// leaves the drive or leads into a pseudo file system (whose files may block
// when read, /proc/kmsg, or never end), or the search result of a failure to
// resolve the drive.
int may_read_through(FindSearch *s, const char *name) {
    std::string real;
    if (int rc = link_stays_on_drive(s, name, &real)) return rc;
    FileSystemInfo fs;
    if (platform().statfs_path(real.c_str(), &fs) != 0 || fs.pseudo) return -1;
    return kFindOk;
}

// Fills *entry from a folder entry: 0, -1 when the entry is not returned, or
// a search result that ends the search. An entry whose status cannot be read
// (gone, a broken or looping link, a link through a file, a target name too
// long or in a folder the process may not enter, ...) is a system entry; only
// a failure of the directory stream itself ends the search.
int take_entry(FindSearch *s, const DirRecord &rec, FindEntry *entry) {
    const char *name = rec.name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return -1;
    const bool folders = s->mask == kMaskFolders;
    FileKind kind = FileKind::other;
    FileInfo info;
    bool have_info = false;
    bool link = false;
    switch (rec.hint) {
        case EntryHint::regular: kind = FileKind::regular; break;
        case EntryHint::folder:
            if (!folders) return -1;
            kind = FileKind::folder;
            break;
        case EntryHint::other: return -1;
        case EntryHint::link: link = true; break;
        case EntryHint::unknown:
            if (platform().lstat_at(s->dir, name, &info) != 0) return -1;
            link = info.symlink;
            kind = info.kind;
            have_info = !link;
            break;
    }
    if ((link || kind == FileKind::folder || s->want_times) && !have_info) {
        if (platform().stat_at(s->dir, name, &info) != 0) return -1;
        kind = info.kind;
    }
    int judged = kFindOk;
    if (kind == FileKind::folder) {
        judged = folders ? may_enter(s, name, info, link) : -1;
    } else if (kind == FileKind::regular) {
        if (link) judged = may_read_through(s, name);
    } else {
        judged = -1;
    }
    if (judged != kFindOk) return judged;
    if (s->want_times && !fill_time(info, entry)) return kFindOther;
    entry->attributes = kind == FileKind::folder ? kAttrFolder : 0;
    entry->name = name;
    return kFindOk;
}

int next_from_dir(FindSearch *s, FindEntry *entry) {
    if (s->dots_left > 0) {
        entry->attributes = kAttrFolder;
        entry->name = s->dots_left == 2 ? "." : "..";
        if (s->want_times) {
            FileInfo info;
            std::string p = s->folder + (s->dots_left == 2 ? "/." : "/..");
            if (platform().stat_path(p.c_str(), &info) == 0) fill_time(info, entry);
        }
        --s->dots_left;
        return kFindOk;
    }
    if (s->pseudo) return kFindNoMore;  // every entry there is a system entry
    for (;;) {
        DirRecord rec;
        int rc = platform().read_dir(s->dir, &rec);
        if (rc == -1) return kFindNoMore;
        if (rc != 0) return find_result_from_errno(rc, false);
        int t = take_entry(s, rec, entry);
        if (t >= 0) return t;
    }
}

}  // namespace

int find_first(const char *pattern, uint32_t mask, bool want_times, FindSearch **search,
               FindEntry *entry) {
    *search = nullptr;
    std::string path, drive, below_drive;
    if (!identifier_to_path(pattern, &path) || !split_drive(pattern, &drive, &below_drive))
        return kFindPathNotFound;
    auto *s = new (std::nothrow) FindSearch;
    if (!s) return kFindNoMemory;
    s->mask = mask;
    s->want_times = want_times;
    s->drive = std::move(drive);
    size_t plen = std::strlen(pattern);
    if (plen > 0 && pattern[plen - 1] == '*') {
        path.pop_back();  // the '*'
        if (path.empty()) path = ".";
        s->folder = path;
        below_drive.pop_back();
        s->below_drive = std::move(below_drive);
        int rc = platform().open_dir(path.c_str(), &s->dir);
        if (rc != 0) {
            delete s;
            return find_result_from_errno(rc, false);
        }
        // When the file system cannot be told, the entries are judged one
        // by one as on any other.
        FileSystemInfo fs;
        s->pseudo = platform().statfs_dir(s->dir, &fs) == 0 && fs.pseudo;
        s->dots_left = mask == kMaskFolders ? 2 : 0;
        int r = next_from_dir(s, entry);
        if (r != kFindOk) {
            find_close(s);
            return r;
        }
        *search = s;
        return kFindOk;
    }
    // One full path: that entry alone.
    FileInfo info;
    int rc = platform().stat_path(path.c_str(), &info);
    int result = kFindOk;
    if (rc == ENOENT) {
        // 2 when the folder exists, 3 when it does not.
        std::string parent = path;
        size_t slash = parent.find_last_of('/');
        parent = slash == std::string::npos ? "." : (slash == 0 ? "/" : parent.substr(0, slash));
        FileInfo pinfo;
        bool folder_ok = platform().stat_path(parent.c_str(), &pinfo) == 0 &&
                         pinfo.kind == FileKind::folder;
        result = folder_ok ? kFindFileNotFound : kFindPathNotFound;
    } else if (rc != 0) {
        result = find_result_from_errno(rc, true);
    } else if (info.kind == FileKind::other ||
               (info.kind == FileKind::folder && mask != kMaskFolders)) {
        result = kFindNoMore;
    } else {
        // Reached through a link that leaves the drive: a system entry.
        std::string real;
        result = resolved(&s->drive_state, &s->drive_error, s->drive, &s->drive_real);
        if (result == kFindOk &&
            (platform().resolve_path(path.c_str(), &real) != 0 || !within(real, s->drive_real)))
            result = kFindNoMore;
    }
    if (result != kFindOk) {
        delete s;
        return result;
    }
    size_t slash = path.find_last_of('/');
    entry->name = slash == std::string::npos ? path : path.substr(slash + 1);
    entry->attributes = info.kind == FileKind::folder ? kAttrFolder : 0;
    if (want_times && !fill_time(info, entry)) {
        delete s;
        return kFindOther;
    }
    s->single_done = true;
    *search = s;
    return kFindOk;
}

int find_next(FindSearch *s, FindEntry *entry) {
    if (!s) return kFindOther;
    if (!s->dir) return kFindNoMore;
    return next_from_dir(s, entry);
}

int find_close(FindSearch *s) {
    if (!s) return kFindOther;
    int rc = 0;
    if (s->dir) rc = platform().close_dir(s->dir);
    delete s;
    return rc == 0 ? kFindOk : find_result_from_errno(rc, false);
}

}  // namespace kvx
