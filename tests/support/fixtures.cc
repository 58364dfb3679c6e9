/*
 * Builds and inspects the things tests work on: files and folders on the real disk, environment
 * variables, and byte strings of structured fields. Setup that cannot go on, such as a folder or
 * file that cannot be made, throws, while removal and time setting ignore errors. TempDir and
 * EnvGuard undo their work in their destructors, so a test that ends early still leaves its
 * surroundings as they were. field() and parse_fields() are inverses over the same layout, with
 * numbers stored high byte first.
 */
#include "tests/support/fixtures.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace kvxtest {

TempDir::TempDir() {
    const char *tmp = std::getenv("TMPDIR");
    // An empty TMPDIR counts as unset. mkdtemp overwrites the X's in place, which is why it gets
    // the string's own buffer and path_ is taken only afterwards.
    std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvxtest-XXXXXX";
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
    path_ = tmpl;
}

TempDir::~TempDir() { remove_tree(path_); }

// lstat keeps links from being followed: a link to a folder is unlinked and its target left alone.
// A missing path is no error.
void remove_tree(const std::string &path) {
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        // Tests may have taken permissions away from a folder; without this its entries could not
        // be listed or removed.
        chmod(path.c_str(), 0700);
        if (DIR *d = opendir(path.c_str())) {
            while (dirent *e = readdir(d)) {
                if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
                remove_tree(path + "/" + e->d_name);
            }
            closedir(d);
        }
        rmdir(path.c_str());
    } else {
        unlink(path.c_str());
    }
}

// Makes each prefix in turn: "/a/b" gives "/a" at i = 2 and "/a/b" at i = 4. Starting at 1 skips
// the empty prefix before a leading slash. Results are ignored because a folder that already
// exists is fine.
void make_dirs(const std::string &path) {
    for (size_t i = 1; i <= path.size(); ++i) {
        if (i == path.size() || path[i] == '/') mkdir(path.substr(0, i).c_str(), 0755);
    }
}

std::string write_file(const std::string &path, const std::string &content) {
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0) make_dirs(path.substr(0, slash));
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // Closing flushes the buffer, so a late write error such as a full disk shows in the check
    // that follows.
    out.close();
    if (!out) throw std::runtime_error("cannot write " + path);
    return path;
}

// A file that cannot be opened reads as "", just like an empty one; file_exists() tells them
// apart.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

bool file_exists(const std::string &path) {
    struct stat st {};
    // lstat makes a dangling link count as existing.
    return lstat(path.c_str(), &st) == 0;
}

void set_mtime(const std::string &path, time_t t) {
    struct timespec ts[2] = {{t, 0}, {t, 0}};
    // Flags of 0 follow a link, so the target's times change, matching the stat in get_mtime().
    utimensat(AT_FDCWD, path.c_str(), ts, 0);
}

time_t get_mtime(const std::string &path) {
    struct stat st {};
    stat(path.c_str(), &st);
    return st.st_mtime;
}

struct tm local_mtime(const std::string &path) {
    time_t t = get_mtime(path);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

std::vector<std::string> list_dir(const std::string &path) {
    std::vector<std::string> names;
    if (DIR *d = opendir(path.c_str())) {
        while (dirent *e = readdir(d)) {
            if (!std::strcmp(e->d_name, ".") || !std::strcmp(e->d_name, "..")) continue;
            names.push_back(e->d_name);
        }
        closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
}

// Listing the folder holds a descriptor of its own, which the 1 takes off: with 0, 1 and 2 open
// the list has 4 names and the result is 3.
int open_descriptor_count() { return static_cast<int>(list_dir("/proc/self/fd").size()) - 1; }

EnvGuard::~EnvGuard() {
    for (auto &[name, value] : saved_) {
        if (value)
            setenv(name.c_str(), value->c_str(), 1);
        else
            unsetenv(name.c_str());
    }
}

void EnvGuard::set(const std::string &name, std::optional<std::string> value) {
    // Only the first set() of a name saves the old value; a second would otherwise record the
    // test's own value as the one to restore. A saved nullopt means the variable was unset.
    if (!saved_.count(name)) {
        const char *old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value)
        setenv(name.c_str(), value->c_str(), 1);
    else
        unsetenv(name.c_str());
}

std::string field(uint16_t id, const std::string &data, uint8_t type) {
    // The length counts itself (2 bytes), the id (2) and the type (1): 3 bytes of data give 8. It
    // is stored in two bytes, so data may be at most 65530 bytes long.
    size_t ll = data.size() + 5;
    std::string f;
    f += static_cast<char>((ll >> 8) & 0xFF);
    f += static_cast<char>(ll & 0xFF);
    f += static_cast<char>(id >> 8);
    f += static_cast<char>(id & 0xFF);
    f += static_cast<char>(type);
    f += data;
    return f;
}

std::string field16(uint16_t id, uint16_t value) {
    std::string d;
    d += static_cast<char>(value >> 8);
    d += static_cast<char>(value & 0xFF);
    return field(id, d);
}

std::vector<Field> parse_fields(const void *buf, size_t len) {
    const auto *p = static_cast<const uint8_t *>(buf);
    std::vector<Field> out;
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 5) {
            ADD_FAILURE() << "field header cut short at " << pos;
            break;
        }
        size_t ll = static_cast<size_t>(p[pos] << 8 | p[pos + 1]);
        // A length below 5 would make ll - 5 wrap around, and 0 would keep the loop from
        // advancing. Fields parsed before the bad one are still returned.
        if (ll < 5 || pos + ll > len) {
            ADD_FAILURE() << "bad field length " << ll << " at " << pos;
            break;
        }
        Field f;
        f.id = static_cast<uint16_t>(p[pos + 2] << 8 | p[pos + 3]);
        f.type = p[pos + 4];
        f.data.assign(reinterpret_cast<const char *>(p + pos + 5), ll - 5);
        out.push_back(f);
        pos += ll;
    }
    return out;
}

std::string diag_text(const char *area) {
    // The scan stops at 16, so a full area needs no NUL.
    size_t n = 0;
    while (n < 16 && area[n] != '\0') ++n;
    while (n > 0 && area[n - 1] == ' ') --n;
    return std::string(area, n);
}

std::string timestamp(int year, int month, int day, int hour, int minute, int second) {
    // Binary, not text: the year takes two bytes, high first (2024 is 07 E8), and the other parts
    // one each. The eighth byte stays zero.
    std::string t(8, '\0');
    t[0] = static_cast<char>(year >> 8);
    t[1] = static_cast<char>(year & 0xFF);
    t[2] = static_cast<char>(month);
    t[3] = static_cast<char>(day);
    t[4] = static_cast<char>(hour);
    t[5] = static_cast<char>(minute);
    t[6] = static_cast<char>(second);
    return t;
}

}  // namespace kvxtest
