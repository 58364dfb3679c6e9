// The plain C loops the modules are measured against.
#include "bench/peers.h"

#include <dirent.h>
#include <fcntl.h>
#include <regex.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

// Does with direct system and library calls what a module would do: reading files, splitting and
// matching lines, fetching messages by position, listing folders and unpacking gzip data. Apart
// from read_index, the public functions return a Tally whose `ok` turns false when the input can't
// be opened or the work can't be started. Mapping and for_each_line serve the memory-mapped
// variants, while the others read through descriptors or streams. read_index turns an index file
// into the kind of ranges that seek_read takes, along with the order to visit them in.
extern char **environ;

namespace kvxbench {

namespace {

// A read-only mapping of a whole file.
class Mapping {
public:
    explicit Mapping(const std::string &path) {
        int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) return;
        struct stat st{};
        // mmap refuses a length of 0, so an empty file gets no mapping and is marked by `empty_`
        // instead, which lets ok() tell it from a failure.
        if (fstat(fd, &st) == 0 && st.st_size > 0) {
            void *p = mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
            if (p != MAP_FAILED) {
                data_ = static_cast<const uint8_t *>(p);
                size_ = static_cast<size_t>(st.st_size);
                madvise(p, size_, MADV_SEQUENTIAL);
            }
        } else if (st.st_size == 0) {
            empty_ = true;
        }
        // The mapping outlives the descriptor, so it can be closed at once.
        close(fd);
    }
    ~Mapping() {
        if (data_) munmap(const_cast<uint8_t *>(data_), size_);
    }
    // A copy would unmap the same pages a second time.
    Mapping(const Mapping &) = delete;
    Mapping &operator=(const Mapping &) = delete;
    bool ok() const { return data_ != nullptr || empty_; }
    const uint8_t *data() const { return data_; }
    size_t size() const { return size_; }

private:
    const uint8_t *data_ = nullptr;
    size_t size_ = 0;
    bool empty_ = false;
};

// Calls `line(begin, end)` for every line of the mapping (line end excluded).
template <class F>
void for_each_line(const Mapping &m, F line) {
    const uint8_t *p = m.data();
    const uint8_t *end = p + m.size();
    while (p < end) {
        const uint8_t *nl = static_cast<const uint8_t *>(std::memchr(p, '\n', end - p));
        const uint8_t *stop = nl ? nl : end;
        line(p, stop);
        // A final line without a newline is still reported, and a newline at the very end adds no
        // empty line: "a\nb" and "a\nb\n" both give two.
        p = nl ? nl + 1 : end;
    }
}

// Indexed by the raw byte and independent of the locale; bytes from 128 up are not word
// characters.
struct WordTable {
    bool word[256] = {};
    WordTable() {
        for (int c = 0; c < 256; ++c)
            word[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      c == '_';
    }
};
const WordTable kWords;

// A word of 2 or 3 bytes folded to lower case (bit 5 set: letters become
// lower case, digits stay, '_' becomes 0x7f, which no listed word holds).
constexpr uint32_t pack(const char *w) {
    uint32_t v = 0;
    for (; *w; ++w) v = (v << 8) | static_cast<uint8_t>(*w);
    return v;
}

void match_line(const uint8_t *p, const uint8_t *end, bool *german, bool *english) {
    *german = *english = false;
    while (p < end) {
        while (p < end && !kWords.word[*p]) ++p;
        const uint8_t *start = p;
        while (p < end && kWords.word[*p]) ++p;
        size_t n = static_cast<size_t>(p - start);
        // The listed words have two or three letters, so other lengths are dropped before any
        // packing. This also covers the empty run after trailing punctuation.
        if (n != 2 && n != 3) continue;
        uint32_t v = 0;
        // "IST" turns into 0x697374, the value of pack("ist"). A two-letter word can't equal a
        // three-letter one, whose third byte is never 0.
        for (size_t i = 0; i < n; ++i) v = (v << 8) | (start[i] | 0x20u);
        switch (v) {
            case pack("der"): case pack("das"): case pack("die"): case pack("es"):
            case pack("ist"):
                *german = true;
                break;
            case pack("the"): case pack("if"): case pack("it"): case pack("is"):
                *english = true;
                break;
            default:
                break;
        }
        // Neither flag is cleared again, so the rest of the line can't change the answer.
        if (*german && *english) return;
    }
}

struct FileCloser {
    void operator()(FILE *f) const {
        if (f) std::fclose(f);
    }
};
using FilePtr = std::unique_ptr<FILE, FileCloser>;

}  // namespace

Tally read_loop(const std::string &path) {
    Tally t;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0, 0, 0, false};
    // One buffer of 1 MiB serves all the reads, and the data itself is not looked at.
    std::vector<char> buffer(1 << 20);
    for (;;) {
        ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0) t.ok = false;
        if (n <= 0) break;
        t.bytes += static_cast<uint64_t>(n);
    }
    close(fd);
    return t;
}

Tally mmap_lines(const std::string &path) {
    Mapping m(path);
    Tally t;
    t.ok = m.ok();
    t.bytes = m.size();
    for_each_line(m, [&](const uint8_t *, const uint8_t *) { ++t.items; });
    return t;
}

Tally getline_loop(const std::string &path) {
    Tally t;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return {0, 0, 0, 0, false};
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    // getline grows and reuses the same buffer, so it is freed once, after the loop. The count
    // includes the newline.
    while ((n = getline(&line, &capacity, f.get())) > 0) {
        t.bytes += static_cast<uint64_t>(n);
        ++t.items;
    }
    std::free(line);
    return t;
}

Tally word_matcher(const std::string &path) {
    Mapping m(path);
    Tally t;
    t.ok = m.ok();
    t.bytes = m.size();
    for_each_line(m, [&](const uint8_t *p, const uint8_t *end) {
        bool german, english;
        match_line(p, end, &german, &english);
        ++t.items;
        // A line adds at most one to each language, however many words match: "the is der" adds
        // one to both.
        t.german += german;
        t.english += english;
    });
    return t;
}

Tally regexec_lines(const std::string &path) {
    Tally t;
    regex_t german, english;
    const int flags = REG_ICASE | REG_NEWLINE | REG_NOSUB;
    // Looks for the same word lists as match_line, with \< and \> keeping "der" from matching
    // inside "under".
    if (regcomp(&german, "\\<\\(der\\|das\\|die\\|es\\|ist\\)\\>", flags) != 0)
        return {0, 0, 0, 0, false};
    if (regcomp(&english, "\\<\\(the\\|if\\|it\\|is\\)\\>", flags) != 0) {
        regfree(&german);
        return {0, 0, 0, 0, false};
    }
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) t.ok = false;
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t n;
    // A file that didn't open skips the loop but still reaches the regfree calls below.
    while (f && (n = getline(&line, &capacity, f.get())) > 0) {
        t.bytes += static_cast<uint64_t>(n);
        ++t.items;
        // regexec takes a C string, so the newline is overwritten by its end. `n` is at least 1
        // here, and the byte count was taken before.
        if (line[n - 1] == '\n') line[n - 1] = '\0';
        t.german += regexec(&german, line, 0, nullptr, 0) == 0;
        t.english += regexec(&english, line, 0, nullptr, 0) == 0;
    }
    std::free(line);
    regfree(&german);
    regfree(&english);
    return t;
}

bool read_index(const std::string &index_path, std::vector<MessageRange> *ranges) {
    ranges->clear();
    Mapping m(index_path);
    if (!m.ok()) return false;
    const uint8_t *p = m.data();
    size_t at = 0;
    auto le16 = [&](size_t o) { return static_cast<int16_t>(p[o] | (p[o + 1] << 8)); };
    auto le32 = [&](size_t o) {
        // The top byte is widened to unsigned first, as shifting a byte of 128 or more by 24 would
        // overflow an int.
        return static_cast<int32_t>(static_cast<uint32_t>(p[o]) | (p[o + 1] << 8) |
                                    (p[o + 2] << 16) | (static_cast<uint32_t>(p[o + 3]) << 24));
    };
    // Each record has a 32-byte head and then the key and the subject. Lengths of 20 and 30 put
    // the next record 82 bytes further on.
    while (at + 32 <= m.size()) {
        int16_t key = le16(at), subject = le16(at + 4);
        // A negative length would become a huge size_t and throw `at` off, so the index is
        // rejected.
        if (key < 0 || subject < 0) return false;
        ranges->push_back({le32(at + 24), le32(at + 28)});
        at += 32 + static_cast<size_t>(key) + static_cast<size_t>(subject);
    }
    // A partial head at the end, or a last record reaching past the file, makes this false. Ranges
    // read up to then stay in *ranges.
    return at == m.size();
}

Tally seek_read(const std::string &mailbox, const std::vector<MessageRange> &ranges,
                const std::vector<uint32_t> &order) {
    Tally t;
    int fd = open(mailbox.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return {0, 0, 0, 0, false};
    std::vector<char> buffer(1 << 16);
    // `order` holds positions in `ranges`, each of which must be below ranges.size(); a repeated
    // position is read and counted again.
    for (uint32_t i : order) {
        const MessageRange &r = ranges[i];
        if (r.length <= 0) continue;
        if (buffer.size() < static_cast<size_t>(r.length) + 1) buffer.resize(r.length + 1);
        if (lseek(fd, r.offset, SEEK_SET) < 0) {
            t.ok = false;
            break;
        }
        size_t got = 0;
        // read may deliver less than asked, so it is repeated until the message is complete. At an
        // early end or error the message still counts, with the bytes it got.
        while (got < static_cast<size_t>(r.length)) {
            ssize_t n = read(fd, buffer.data() + got, static_cast<size_t>(r.length) - got);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        t.bytes += got;
        ++t.items;
    }
    close(fd);
    return t;
}

Tally readdir_loop(const std::string &folder) {
    Tally t;
    DIR *d = opendir(folder.c_str());
    if (!d) return {0, 0, 0, 0, false};
    while (dirent *e = readdir(d)) {
        // Some file systems leave the type unknown; such entries are counted without a check,
        // since a stat call is what this loop does without.
        if (e->d_type == DT_REG || e->d_type == DT_UNKNOWN) ++t.items;
    }
    closedir(d);
    return t;
}

Tally readdir_stat_loop(const std::string &folder) {
    Tally t;
    DIR *d = opendir(folder.c_str());
    if (!d) return {0, 0, 0, 0, false};
    int fd = dirfd(d);
    while (dirent *e = readdir(d)) {
        // Only "." and ".." are skipped; other names starting with a dot go on to the check.
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2])))
            continue;
        struct stat st{};
        // Looking names up relative to the open folder avoids building paths. The flag 0 follows
        // symbolic links, so a link to a regular file counts here, though readdir_loop passes it
        // over.
        if (fstatat(fd, e->d_name, &st, 0) == 0 && S_ISREG(st.st_mode)) ++t.items;
    }
    closedir(d);
    return t;
}

Tally fread_loop(const std::string &path, size_t piece) {
    Tally t;
    FilePtr f(std::fopen(path.c_str(), "rb"));
    if (!f) return {0, 0, 0, 0, false};
    std::vector<char> buffer(piece);
    size_t n;
    // Items are pieces, not lines: 10000 bytes in pieces of 4096 make three. `piece` must be above
    // 0, or nothing is read.
    while ((n = std::fread(buffer.data(), 1, piece, f.get())) > 0) {
        t.bytes += n;
        ++t.items;
    }
    t.ok = !std::ferror(f.get());
    return t;
}

Tally gzread_loop(const std::string &path) {
    Tally t;
    gzFile f = gzopen(path.c_str(), "rb");
    if (!f) return {0, 0, 0, 0, false};
    std::vector<char> buffer(16384);
    int n;
    while ((n = gzread(f, buffer.data(), static_cast<unsigned>(buffer.size()))) > 0)
        t.bytes += static_cast<uint64_t>(n);
    // gzread gives 0 at the end and -1 on an error. The bytes counted are the unpacked ones.
    t.ok = n == 0;
    gzclose(f);
    return t;
}

Tally gzip_command(const std::string &path) {
    Tally t;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The unpacked data goes to /dev/null and never reaches this process, so `bytes` is not
    // counted here.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string program = "gzip", option = "-dc";
    char *argv[] = {program.data(), option.data(), const_cast<char *>(path.c_str()), nullptr};
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "gzip", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // A nonzero code means no child was started, so there is nothing to wait for.
    if (rc != 0) return {0, 0, 0, 0, false};
    int status = 0;
    waitpid(pid, &status, 0);
    // The exit status means something only after a normal exit, so a child ended by a signal
    // counts as failed.
    t.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
    return t;
}

}  // namespace kvxbench
