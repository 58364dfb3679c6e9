// Hints for module failures: the files behind an identifier, looked at.
#include "host/hint.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>

#include "frame/config.h"
#include "frame/file.h"
#include "kvxlib.h"
#include "mailindex/rmail.h"

namespace kvxhost {

namespace {

constexpr char kBabylStart[] = "BABYL OPTIONS:";
constexpr size_t kBabylStartLength = sizeof kBabylStart - 1;

// A descriptor of a regular file opened for reading without waiting (a pipe
// or a device under the name is refused), closed on every path.
class RegularFile {
public:
    explicit RegularFile(const std::string &path) {
        fd_ = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        if (fd_ < 0) return;
        struct stat st {};
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) {
            ::close(fd_);
            fd_ = -1;
            return;
        }
        size_ = st.st_size;
    }
    ~RegularFile() {
        if (fd_ >= 0) ::close(fd_);
    }
    RegularFile(const RegularFile &) = delete;
    RegularFile &operator=(const RegularFile &) = delete;
    bool ok() const { return fd_ >= 0; }
    int fd() const { return fd_; }
    int64_t size() const { return size_; }

private:
    int fd_ = -1;
    int64_t size_ = 0;
};

bool ends_with_ci(const std::string &s, const char *suffix) {
    size_t n = std::strlen(suffix);
    return s.size() >= n && strcasecmp(s.c_str() + s.size() - n, suffix) == 0;
}

// The mailbox an identifier is about: the group itself ("...\x.rmail\") or
// the mailbox of a message ("...\x.rmail\KEY"); empty for anything else.
std::string mailbox_of(const std::string &identifier) {
    std::string id = identifier;
    if (!id.empty() && id.back() == '\\') id.pop_back();
    if (ends_with_ci(id, ".rmail")) return id;
    size_t slash = id.find_last_of('\\');
    if (slash == std::string::npos) return "";
    std::string above = id.substr(0, slash);
    return ends_with_ci(above, ".rmail") ? above : "";
}

// Why the index cannot serve the mailbox, or empty when it can (or is absent).
std::string index_problem(const std::string &index_path, int64_t mailbox_size) {
    RegularFile index(index_path);
    if (!index.ok()) return "";
    // The index reader reads through its own stream; the name of the open
    // descriptor reaches the very file checked above.
    std::string self = "/proc/self/fd/" + std::to_string(index.fd());
    std::unique_ptr<kvx::File> stream = kvx::File::open(self.c_str(), kvx::File::Mode::read);
    if (!stream) return "";
    kvx::MailIndexRecord r;
    int rc;
    while ((rc = kvx::read_mail_index_record(stream.get(), &r)) == kvx::kIndexOk) {
        int64_t offset = r.content_offset, length = r.content_length;
        if (offset < 0 || length < 0 || offset + length > mailbox_size)
            return "its records do not fit the mailbox";
    }
    return rc == kvx::kIndexEnd ? "" : "it cannot be read as an index (damaged, or not written "
                                       "by this system)";
}

std::string mailbox_hint(const std::string &mailbox) {
    std::string path;
    if (!kvx::identifier_to_path(mailbox.c_str(), &path)) return "";
    RegularFile box(path);
    if (!box.ok()) return "";
    char start[kBabylStartLength] = {};
    ssize_t n = pread(box.fd(), start, sizeof start, 0);
    if (n != static_cast<ssize_t>(sizeof start) ||
        strncasecmp(start, kBabylStart, kBabylStartLength) != 0)
        return mailbox + " (" + path + ") is not a Babyl mailbox: its first line does not begin "
               "with \"" + kBabylStart + "\"; give it a name that does not end in .rmail, or "
               "move it out of the crawled folders";
    std::string problem = index_problem(path + ".rdx", box.size());
    if (problem.empty()) return "";
    return "remove " + mailbox + ".rdx (" + path + ".rdx) to have it rebuilt: " + problem;
}

// Prepared documents get a private folder in $TMPDIR (else /tmp).
std::string temporary_folder_hint() {
    const char *set = std::getenv("TMPDIR");
    bool named = set && *set;
    std::string dir = named ? set : "/tmp";
    struct stat st {};
    std::string wrong;
    if (stat(dir.c_str(), &st) != 0)
        wrong = errno == ENOENT ? "does not exist" : std::string("cannot be reached (") +
                                                         std::strerror(errno) + ")";
    else if (!S_ISDIR(st.st_mode))
        wrong = "is not a folder";
    else if (access(dir.c_str(), W_OK | X_OK) != 0)
        wrong = "cannot be written";
    if (wrong.empty()) return "";
    return "the temporary folder " + dir + (named ? " (TMPDIR) " : " (TMPDIR is unset) ") +
           wrong + "; set TMPDIR to a folder this user may write, where documents are " +
           "unpacked and filtered";
}

}  // namespace

std::string failure_hint(const std::string &identifier, uint32_t code, const std::string &text) {
    std::string mailbox = mailbox_of(identifier);
    if (!mailbox.empty()) return mailbox_hint(mailbox);
    if (code == LIB_RC_UNREADABLE && (text == "file_uncompress" || text == "unh fehler"))
        return temporary_folder_hint();
    return "";
}

void report_hint(const char *command, const std::string &identifier, uint32_t code,
                 const std::string &text) {
    // Every message of a blocked mailbox fails alike: each hint is told once.
    static std::set<std::string> told;
    std::string hint = failure_hint(identifier, code, text);
    if (hint.empty() || !told.insert(hint).second) return;
    std::fflush(stdout);
    std::fprintf(stderr, "kvxhost %s: hint: %s\n", command, hint.c_str());
}

}  // namespace kvxhost
