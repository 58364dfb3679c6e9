// What the fuzz targets share: a private scratch folder made once per process,
// small file helpers, a check that turns a broken promise into a crash the
// fuzzer records, and a reader of structured-field runs. The targets are
// test programs, so they talk to the OS directly; the modules under test
// still go through their platform layer. Single-threaded, like the modules.
#ifndef KVX_TESTS_FUZZ_FUZZ_SUPPORT_H
#define KVX_TESTS_FUZZ_FUZZ_SUPPORT_H

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

namespace kvxfuzz {

// Reports the broken promise on stderr and aborts, which libFuzzer keeps as a
// crash with the input that caused it.
[[noreturn]] void fail(const char *file, int line, const char *what);
#define FUZZ_CHECK(cond)                                          \
    do {                                                          \
        if (!(cond)) ::kvxfuzz::fail(__FILE__, __LINE__, #cond);  \
    } while (0)

// A folder made with mkdtemp under $TMPDIR (or /tmp) on first use and removed
// with everything in it when the process exits normally.
const std::string &scratch_root();

void make_dirs(const std::string &path);
void write_file(const std::string &path, const void *data, size_t size);
inline void write_file(const std::string &path, const std::string &data) {
    write_file(path, data.data(), data.size());
}
// The whole file; empty when it cannot be read.
std::string read_file(const std::string &path);
bool exists(const std::string &path);
void remove_path(const std::string &path);
void set_mtime(const std::string &path, time_t seconds);
int64_t file_size(const std::string &path);

// Standard output goes to /dev/null: the index builder reports there and the
// fuzzer's own output is on standard error.
void silence_stdout();

// Sets an environment variable for the LIB_INIT that follows.
void set_env(const char *name, const std::string &value);

struct Field {
    uint16_t id = 0;
    uint8_t type = 0;
    std::string data;
};
// Splits a run of fields; false when it does not consist of whole fields.
bool parse_fields(const uint8_t *buf, size_t len, std::vector<Field> *out);

// One field as the modules write it: LL, id, type 193, data.
std::string field(uint16_t id, const std::string &data);

// A 32-byte index record header followed by its two strings, in the index
// file's own little-endian layout.
std::string index_record(const std::string &key, const std::string &subject, char language,
                         const uint8_t message_date[8], const uint8_t indexed_at[8],
                         int32_t content_offset, int32_t content_length);

// Reads a document to its end with LIB_READ_DOC_CONTENT in pieces of `chunk`
// bytes, appending what arrives to *text; checks that each call keeps within
// its piece and answers 0 (more to come) or 4 (the end). Returns the last
// code; a document that has not ended after `max_calls` calls is a finding.
uint32_t read_document(void *context, void *handle, uint16_t chunk, int max_calls,
                       std::string *text);

// A heap copy of exactly `size` bytes, so that a read past the end of what a
// host passes is caught by AddressSanitizer.
class ExactBuffer {
public:
    // A size of 0 still gives a distinct pointer with no addressable byte.
    explicit ExactBuffer(size_t size) : bytes_(new uint8_t[size]), size_(size) {}
    ExactBuffer(const void *data, size_t size);
    ~ExactBuffer() { delete[] bytes_; }
    ExactBuffer(const ExactBuffer &) = delete;
    ExactBuffer &operator=(const ExactBuffer &) = delete;
    uint8_t *data() { return bytes_; }
    size_t size() const { return size_; }

private:
    uint8_t *bytes_;
    size_t size_;
};

}  // namespace kvxfuzz

#endif
