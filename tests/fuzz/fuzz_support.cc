// Scratch folder, file helpers, checks and field parsing for the fuzz targets.
#include "tests/fuzz/fuzz_support.h"

#include "kvxlib.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace kvxfuzz {

namespace {

// Empty until scratch_root() has made the folder, so it also tells whether there is anything to
// remove.
std::string g_root;

// Runs as an exit handler, where an exception would end in std::terminate, hence the error_code
// overload. abort() runs no exit handlers, so after fail() the folder stays on disk.
void remove_root() {
    if (g_root.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(g_root, ec);
}

// The cast to unsigned keeps the two's complement bits: -2 is written as FE FF.
void put_le16(std::string *out, int16_t v) {
    auto u = static_cast<uint16_t>(v);
    out->push_back(static_cast<char>(u & 0xFF));
    out->push_back(static_cast<char>(u >> 8));
}

void put_le32(std::string *out, int32_t v) {
    auto u = static_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) out->push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

}  // namespace

const std::string &scratch_root() {
    if (g_root.empty()) {
        const char *tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/kvxfuzz.XXXXXX";
        // mkdtemp writes the final name over the X's, so it needs a writable, NUL-terminated copy.
        std::vector<char> buf(pattern.begin(), pattern.end());
        buf.push_back('\0');
        if (!mkdtemp(buf.data())) fail(__FILE__, __LINE__, "mkdtemp");
        g_root = buf.data();
        std::atexit(remove_root);
    }
    return g_root;
}

void make_dirs(const std::string &path) {
    std::error_code ec;
    // A folder that is already there sets no error, so repeated calls are fine.
    std::filesystem::create_directories(path, ec);
    if (ec) fail(__FILE__, __LINE__, ("create_directories " + path).c_str());
}

void write_file(const std::string &path, const void *data, size_t size) {
    // O_TRUNC matters because targets rewrite one path for each input: a shorter input must not
    // keep the tail of a longer one.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) fail(__FILE__, __LINE__, ("open " + path).c_str());
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped. With
        // size 0 it is skipped and the file is left empty.
        ssize_t n = ::write(fd, p, size);
        if (n <= 0) fail(__FILE__, __LINE__, ("write " + path).c_str());
        p += n;
        size -= static_cast<size_t>(n);
    }
    ::close(fd);
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool exists(const std::string &path) {
    struct stat st;
    // lstat does not follow links, so a dangling symbolic link counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

void remove_path(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
}

void set_mtime(const std::string &path, time_t seconds) {
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    if (::utimensat(AT_FDCWD, path.c_str(), times, 0) != 0)
        fail(__FILE__, __LINE__, ("utimensat " + path).c_str());
}

int64_t file_size(const std::string &path) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return -1;
    return st.st_size;
}

void silence_stdout() {
    // Text still buffered must reach the old standard output before the descriptor is replaced.
    std::fflush(stdout);
    int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
}

void set_env(const char *name, const std::string &value) { ::setenv(name, value.c_str(), 1); }

bool parse_fields(const uint8_t *buf, size_t len, std::vector<Field> *out) {
    out->clear();
    size_t pos = 0;
    while (pos < len) {
        if (len - pos < 5) return false;
        size_t ll = static_cast<size_t>(buf[pos] << 8 | buf[pos + 1]);
        // LL counts its own five header bytes, so a smaller value would make ll - 5 wrap. For 00
        // 07 00 6A C1 41 42, ll is 7, the id 106, the data "AB", and pos moves on by 7. On false,
        // *out keeps the fields read before the bad one.
        if (ll < 5 || ll > len - pos) return false;
        Field f;
        f.id = static_cast<uint16_t>(buf[pos + 2] << 8 | buf[pos + 3]);
        f.type = buf[pos + 4];
        f.data.assign(reinterpret_cast<const char *>(buf + pos + 5), ll - 5);
        out->push_back(std::move(f));
        pos += ll;
    }
    return true;
}

std::string field(uint16_t id, const std::string &data) {
    // LL has 16 bits, so data may hold at most 65530 bytes. Three bytes of data give LL 00 08.
    size_t ll = data.size() + 5;
    std::string f;
    f.push_back(static_cast<char>((ll >> 8) & 0xFF));
    f.push_back(static_cast<char>(ll & 0xFF));
    f.push_back(static_cast<char>(id >> 8));
    f.push_back(static_cast<char>(id & 0xFF));
    f.push_back(static_cast<char>(193));
    return f + data;
}

std::string index_record(const std::string &key, const std::string &subject, char language,
                         const uint8_t message_date[8], const uint8_t indexed_at[8],
                         int32_t content_offset, int32_t content_length) {
    std::string r;
    // Lengths are signed 16-bit: a string of more than 32767 bytes would not be stored with its
    // true length.
    put_le16(&r, static_cast<int16_t>(key.size()));
    r.push_back(language);
    r.push_back('\0');
    put_le16(&r, static_cast<int16_t>(subject.size()));
    r.append(reinterpret_cast<const char *>(message_date), 8);
    r.append(reinterpret_cast<const char *>(indexed_at), 8);
    r.append(2, '\0');
    put_le32(&r, content_offset);
    put_le32(&r, content_length);
    return r + key + subject;
}

uint32_t read_document(void *context, void *handle, uint16_t chunk, int max_calls,
                       std::string *text) {
    for (int i = 0; i < max_calls; ++i) {
        ExactBuffer piece(chunk);
        ExactBuffer diag(16);
        // Preset to a value above any smaller chunk, so a call that leaves it unset fails the
        // check below.
        uint16_t delivered = 0xFFFF;
        uint32_t rc = LIB_READ_DOC_CONTENT(context, handle, 0, chunk, &delivered, piece.data(),
                                           reinterpret_cast<char *>(diag.data()));
        if (rc != LIB_RC_OK && rc != LIB_RC_END_OF_CONTENT) return rc;
        FUZZ_CHECK(delivered <= chunk);
        // Only the last piece may be short: 22 bytes read in chunks of 10 arrive as 10, 10 and 2,
        // the last with the end code.
        if (rc == LIB_RC_OK) FUZZ_CHECK(delivered == chunk);
        text->append(reinterpret_cast<const char *>(piece.data()), delivered);
        if (rc == LIB_RC_END_OF_CONTENT) return rc;
    }
    fail(__FILE__, __LINE__, "the document did not end");
}

ExactBuffer::ExactBuffer(const void *data, size_t size) : ExactBuffer(size) {
    // With size 0 data may be null, which memcpy must not be given.
    if (size) std::memcpy(bytes_, data, size);
}

}  // namespace kvxfuzz
