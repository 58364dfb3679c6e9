// Removal of temporary folders and the sweep of those left by dead processes.
#include "frame/temp_sweep.h"

#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace kvx {

namespace {

// Folders a filter may have nested in its output folder; deeper ones stay.
constexpr int kMaxDepth = 16;

bool is_dot(const char *name) {
    return std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0;
}

bool is_letter_or_digit(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

bool empty_folder_at(DirHandle *dir, int depth) {
    Platform &p = platform();
    // The names first: the folder is not changed while it is being read.
    std::vector<std::string> names;
    DirRecord entry;
    int rc;
    while ((rc = p.read_dir(dir, &entry)) == 0)
        if (!is_dot(entry.name)) names.emplace_back(entry.name);
    bool whole = rc == -1;
    for (const auto &name : names) {
        FileInfo info;
        if (p.lstat_at(dir, name.c_str(), &info) != 0) {
            whole = false;
            continue;
        }
        if (info.kind != FileKind::folder) {
            whole = p.remove_at(dir, name.c_str(), false) == 0 && whole;
            continue;
        }
        DirHandle *sub = nullptr;
        FileInfo opened;
        if (depth >= kMaxDepth || p.open_dir_at(dir, name.c_str(), &sub, &opened) != 0) {
            whole = false;
            continue;
        }
        bool emptied = empty_folder_at(sub, depth + 1);
        p.close_dir(sub);
        whole = emptied && p.remove_at(dir, name.c_str(), true) == 0 && whole;
    }
    return whole;
}

}  // namespace

bool empty_folder(DirHandle *dir) { return empty_folder_at(dir, 0); }

void remove_folder_tree(const std::string &path) {
    Platform &p = platform();
    DirHandle *dir = nullptr;
    if (p.open_dir(path.c_str(), &dir) == 0) {
        empty_folder(dir);
        p.close_dir(dir);
    }
    p.remove_folder(path.c_str());
}

int temp_folder_owner(const char *name) {
    if (std::strncmp(name, "kvx-", 4) != 0) return 0;
    const char *c = name + 4;
    if (*c < '1' || *c > '9') return 0;
    long long pid = 0;
    for (; *c >= '0' && *c <= '9'; ++c) {
        pid = pid * 10 + (*c - '0');
        if (pid > INT_MAX) return 0;
    }
    if (*c++ != '-') return 0;
    for (int i = 0; i < 6; ++i)
        if (!is_letter_or_digit(c[i])) return 0;
    return c[6] == '\0' ? static_cast<int>(pid) : 0;
}

void sweep_stale_temp_folders() {
    Platform &p = platform();
    const char *base = p.get_env("TMPDIR");
    std::string root = (base && *base) ? base : "/tmp";
    DirHandle *tmp = nullptr;
    if (p.open_dir(root.c_str(), &tmp) != 0) return;
    std::vector<std::pair<std::string, int>> candidates;
    DirRecord entry;
    while (p.read_dir(tmp, &entry) == 0) {
        if (entry.hint != EntryHint::folder && entry.hint != EntryHint::unknown) continue;
        if (int pid = temp_folder_owner(entry.name)) candidates.emplace_back(entry.name, pid);
    }
    const uint32_t me = p.user_id();
    const int self = p.process_id();
    const int64_t now = p.time_now();
    for (const auto &[name, pid] : candidates) {
        // A folder of this user's, not a link, left long enough ago by a
        // process that is gone; checked again on the folder opened, so that
        // what is emptied is the very folder that was looked at.
        FileInfo info;
        if (pid == self || p.lstat_at(tmp, name.c_str(), &info) != 0 ||
            info.kind != FileKind::folder || info.owner != me ||
            now - info.mtime.tv_sec < kStaleFolderSeconds || p.process_exists(pid))
            continue;
        DirHandle *dir = nullptr;
        FileInfo opened;
        if (p.open_dir_at(tmp, name.c_str(), &dir, &opened) != 0) continue;
        bool same = opened.device == info.device && opened.inode == info.inode;
        bool emptied = same && empty_folder(dir);
        p.close_dir(dir);
        if (emptied) p.remove_at(tmp, name.c_str(), true);
    }
    p.close_dir(tmp);
}

}  // namespace kvx
