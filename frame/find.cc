// Directory search over opendir/readdir through the platform layer.
#include "frame/find.h"

#include <cerrno>
#include <cstring>
#include <new>

#include "frame/config.h"

namespace kvx {

class FindSearch {
public:
    DirHandle *dir = nullptr;  // null for a single-entry search
    uint32_t mask = 0;
    bool want_times = false;
    int dots_left = 0;         // "." and ".." still to deliver
    bool single_done = false;
    std::string folder;        // file-system path of the folder searched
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

bool fill_time(const FileInfo &info, FindEntry *entry) {
    return platform().local_time(info.mtime.tv_sec, &entry->write_time);
}

// Fills *entry from a folder entry: 0, -1 when the entry is not returned, or
// a search result that ends the search.
int take_entry(FindSearch *s, const DirRecord &rec, FindEntry *entry) {
    const char *name = rec.name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) return -1;
    FileKind kind = FileKind::other;
    bool need_stat = s->want_times;
    switch (rec.hint) {
        case EntryHint::regular: kind = FileKind::regular; break;
        case EntryHint::folder: kind = FileKind::folder; break;
        case EntryHint::other: return -1;
        case EntryHint::unknown: need_stat = true; break;
    }
    if (kind == FileKind::folder && s->mask != kMaskFolders && !need_stat) return -1;
    FileInfo info;
    if (need_stat) {
        // An entry whose status cannot be read (gone, a broken or looping
        // link, a link through a file, a target name too long or in a folder
        // the process may not enter, ...) is a system entry; only a failure of
        // the directory stream itself ends the search.
        if (platform().stat_at(s->dir, name, &info) != 0) return -1;
        kind = info.kind;
        if (s->want_times && !fill_time(info, entry)) return kFindOther;
    }
    if (kind == FileKind::other || kind == FileKind::missing) return -1;
    if (kind == FileKind::folder && s->mask != kMaskFolders) return -1;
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
    std::string path;
    if (!identifier_to_path(pattern, &path)) return kFindPathNotFound;
    auto *s = new (std::nothrow) FindSearch;
    if (!s) return kFindNoMemory;
    s->mask = mask;
    s->want_times = want_times;
    size_t plen = std::strlen(pattern);
    if (plen > 0 && pattern[plen - 1] == '*') {
        path.pop_back();  // the '*'
        if (path.empty()) path = ".";
        s->folder = path;
        int rc = platform().open_dir(path.c_str(), &s->dir);
        if (rc != 0) {
            delete s;
            return find_result_from_errno(rc, false);
        }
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
