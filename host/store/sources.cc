// The sources of a search: --db arguments, stub files, host names.
#include "host/store/sources.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace kvxhost::store {

namespace {

// Turns the index arguments of a search into a flat list of sources without duplicates, and
// handles the server names that go with indexes. An argument with the tcp scheme is parsed as an
// address; one without it is a path, taken either as an index or as a stub file whose lines are
// followed recursively. A single Collector sees every source of a call, so an index reached by two
// routes is listed once, where it was first named. Malformed addresses and stub lines throw, while
// a path that cannot be read is passed on as an index, to fail when it is opened.
constexpr char kTcpScheme[] = "tcp://";
constexpr size_t kMaxStubBytes = 1 << 20;
constexpr int kMaxStubDepth = 8;  // stub files naming stub files

[[noreturn]] void bad_stub(const std::string &file, size_t line, const std::string &why) {
    throw Error(Problem::not_index,
                file + (line ? ":" + std::to_string(line) : std::string()) + ": " + why);
}

std::string trimmed(std::string_view s) {
    size_t a = 0, b = s.size();
    while (a < b && (s[a] == ' ' || s[a] == '\t')) ++a;
    while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t' || s[b - 1] == '\r')) --b;
    return std::string(s.substr(a, b - a));
}

// "HOST:PORT" or "[ADDRESS]:PORT"; false when it is neither.
bool parse_address(const std::string &text, Source *s) {
    // The last colon splits host from port, so an IPv6 address works even without brackets:
    // "::1:8080" gives host "::1" and port 8080.
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == text.size()) return false;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    // At most five digits keeps strtoul far from overflow; a value such as 99999 still gets this
    // far and is refused by the range check below.
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    unsigned long p = std::strtoul(port.c_str(), nullptr, 10);
    if (p == 0 || p > 65535) return false;
    if (host.front() == '[') {  // an IPv6 address may go in brackets
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    if (host.find_first_of(" \t/") != std::string::npos) return false;
    // *s is written only once every check has passed, so a refused text leaves it untouched.
    s->type = Source::Type::tcp;
    s->host = host;
    s->port = static_cast<unsigned>(p);
    return true;
}

std::string folder_of(const std::string &file) {
    size_t slash = file.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : file.substr(0, slash);
}

// What a --db path or a stub's `auto` line names: a stub file, or an index
// (which Reader::open checks).
enum class PathUse { stub, index };

// A regular file of text (no NUL, within the size a stub may have) that is
// no database of an earlier kvxhost is read as a stub file; *text gets it.
PathUse use_of(const std::string &path, std::string *text) {
    struct stat st {};
    // stat follows symbolic links, so a link to a stub file counts as one. A folder, a missing
    // path or a file over the limit goes on as an index.
    if (stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        st.st_size > static_cast<off_t>(kMaxStubBytes))
        return PathUse::index;
    // O_NONBLOCK keeps the open from waiting for a writer should the path have become a FIFO since
    // the stat.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return PathUse::index;  // Reader::open tells why
    std::string data;
    char buf[8192];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || data.size() + static_cast<size_t>(n) > kMaxStubBytes) break;
        data.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (data.find('\0') != std::string::npos) return PathUse::index;  // SQLite, or anything else
    *text = std::move(data);
    return PathUse::stub;
}

class Collector {
public:
    void add(Source s) {
        // The key must be taken before the source is moved into the list. For a local index the
        // resolved path replaces it, so "a", "./a" and a link to it count as one; when realpath
        // fails, the path as written stays the key.
        std::string key = s.label();
        if (s.type == Source::Type::local) {
            char real[PATH_MAX];
            if (realpath(s.path.c_str(), real)) key = real;
        }
        if (seen_.insert(key).second) out_.push_back(std::move(s));
    }

    void add_path(const std::string &path, int depth) {
        std::string text;
        if (use_of(path, &text) == PathUse::index) {
            Source s;
            s.path = path;
            add(std::move(s));
            return;
        }
        // Only stub files are held to the limit: an index named by a stub at depth 8 is still
        // accepted. This is also what ends a stub file that names itself.
        if (depth > kMaxStubDepth) bad_stub(path, 0, "stub files name each other too deep");
        add_stub(path, text, depth);
    }

    std::vector<Source> take() { return std::move(out_); }

private:
    void add_stub(const std::string &file, const std::string &text, int depth) {
        size_t number = 0, listed = 0;
        size_t start = 0;
        while (start < text.size()) {
            size_t end = text.find('\n', start);
            // A last line without a newline runs to the end of the text; start then lies past the
            // end and the loop stops.
            if (end == std::string::npos) end = text.size();
            std::string line = trimmed(std::string_view(text).substr(start, end - start));
            start = end + 1;
            ++number;
            if (line.empty() || line[0] == '#') continue;
            // Counted before the source is added, so a stub whose indexes were all listed already
            // is not taken for an empty one.
            ++listed;
            size_t space = line.find_first_of(" \t");
            std::string type = line.substr(0, space);
            std::string rest = space == std::string::npos ? "" : trimmed(line.substr(space));
            if ((type == "auto" || type == "glass") && !rest.empty()) {
                // A relative path is resolved against the stub's own folder, not the working
                // directory: "auto b" in /x/all.stub names /x/b.
                std::string path = rest[0] == '/' ? rest : folder_of(file) + "/" + rest;
                if (type == "auto") {
                    add_path(path, depth + 1);
                } else {
                    Source s;
                    s.path = path;
                    add(std::move(s));
                }
                continue;
            }
            if (type == "remote" && !rest.empty()) {
                Source s;
                if (rest[0] == ':') {
                    size_t gap = rest.find_first_of(" \t");
                    s.type = Source::Type::program;
                    // The count leaves out the leading colon: for ":prog -v" the gap is at 5, and
                    // 4 characters from position 1 give "prog". With a blank right after the colon
                    // the name is empty and the line is refused.
                    s.program = rest.substr(1, gap == std::string::npos ? gap : gap - 1);
                    s.args = gap == std::string::npos ? "" : trimmed(rest.substr(gap));
                    if (s.program.empty()) bad_stub(file, number, "'remote :' names no program");
                } else if (!parse_address(rest, &s)) {
                    bad_stub(file, number,
                             "'" + line + "' names no remote index (write remote HOST:PORT, "
                             "or remote :PROGRAM ARGS)");
                }
                add(std::move(s));
                continue;
            }
            if (type == "inmemory" || type == "chert" || type == "honey" || type == "flint")
                bad_stub(file, number, "a " + type + " database holds no kvxhost index");
            bad_stub(file, number, "'" + line + "' is no line of a stub file (auto PATH, " +
                                       "remote HOST:PORT, remote :PROGRAM ARGS)");
        }
        if (listed == 0) bad_stub(file, 0, "the stub file lists no index");
    }

    std::vector<Source> out_;
    std::set<std::string> seen_;
};

}  // namespace

std::string Source::label() const {
    switch (type) {
    case Type::local: return path;
    case Type::tcp:
        return std::string(kTcpScheme) +
               (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
               std::to_string(port);
    case Type::program: return args.empty() ? program : program + " " + args;
    }
    return path;
}

std::vector<Source> read_sources(const std::vector<std::string> &db_arguments) {
    Collector c;
    for (const auto &arg : db_arguments) {
        if (arg.compare(0, sizeof kTcpScheme - 1, kTcpScheme) == 0) {
            Source s;
            // sizeof counts the terminating NUL of the scheme, hence the 1 taken off here and in
            // the comparison.
            if (!parse_address(arg.substr(sizeof kTcpScheme - 1), &s))
                throw Error(Problem::not_index,
                            "'" + arg + "' names no remote index (write tcp://HOST:PORT)");
            c.add(std::move(s));
            continue;
        }
        c.add_path(arg, 0);
    }
    return c.take();
}

std::string this_host_name() {
    char buf[256] = {};
    // The last byte of the zeroed buffer is never offered to gethostname, so even a name cut short
    // ends in a NUL.
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "localhost";
    return buf;
}

std::string record_host_name(Writer &w, const std::string &given, std::string *renamed) {
    renamed->clear();
    std::string stored = w.host_name();
    // A given name wins over the stored one, and the stored one over this machine's.
    std::string name = !given.empty() ? given : !stored.empty() ? stored : this_host_name();
    if (name == stored) return name;
    // *renamed is set only when an earlier name is replaced; it stays empty when an index gets its
    // first name.
    if (!stored.empty()) *renamed = stored;
    w.set_host_name(name);
    return name;
}

bool valid_host_name(const std::string &name, std::string *why) {
    if (name.empty() || name.size() > 64) {
        *why = "a server name has 1 to 64 bytes";
        return false;
    }
    // Bytes are read as unsigned, so those of UTF-8 letters, 0x80 and up, pass the comparison with
    // the blank.
    for (unsigned char c : name) {
        if (c <= ' ' || c == 0x7F || c == ':' || c == '\\') {
            *why = "a server name holds no blanks, control characters, ':' or '\\'";
            return false;
        }
    }
    return true;
}

bool same_host_name(const std::string &a, const std::string &b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        // Folds ASCII letters only, whatever the locale; other bytes must match exactly.
        auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
        if (lower(static_cast<unsigned char>(a[i])) != lower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

std::string stored_name(const Hit &h) {
    // Mail without a title falls through to the id, whose part after the last backslash is used:
    // "a\b\c.txt" gives "c.txt", and stored_location gives "a\b".
    if (h.kind == Kind::mail && !h.title.empty()) return h.title;
    size_t backslash = h.id.rfind('\\');
    return backslash == std::string::npos ? h.id : h.id.substr(backslash + 1);
}

std::string stored_location(const Hit &h) {
    size_t backslash = h.id.rfind('\\');
    return backslash == std::string::npos ? std::string() : h.id.substr(0, backslash);
}

}  // namespace kvxhost::store
