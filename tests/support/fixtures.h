// Test fixtures shared by every test binary: temporary trees, files with set
// times, environment guards, structured-field builders and parsers.
#ifndef KVX_TESTS_SUPPORT_FIXTURES_H
#define KVX_TESTS_SUPPORT_FIXTURES_H

#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kvxtest {

// A private temporary folder, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

void remove_tree(const std::string &path);
void make_dirs(const std::string &path);
// Writes a file (making its folders); returns its path.
std::string write_file(const std::string &path, const std::string &content);
std::string read_file(const std::string &path);
bool file_exists(const std::string &path);
// Sets access and modification time (seconds since the epoch).
void set_mtime(const std::string &path, time_t t);
time_t get_mtime(const std::string &path);
// Local broken-down time of a file's modification time.
struct tm local_mtime(const std::string &path);
// Names in a folder, sorted; empty when it does not exist.
std::vector<std::string> list_dir(const std::string &path);
// Number of open descriptors of this process.
int open_descriptor_count();

// Sets (or unsets, with nullopt) environment variables, restoring them after.
class EnvGuard {
public:
    EnvGuard() = default;
    ~EnvGuard();
    EnvGuard(const EnvGuard &) = delete;
    EnvGuard &operator=(const EnvGuard &) = delete;
    void set(const std::string &name, std::optional<std::string> value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// One structured field: LL, id, type 193, data.
std::string field(uint16_t id, const std::string &data, uint8_t type = 193);
std::string field16(uint16_t id, uint16_t value);

struct Field {
    uint16_t id = 0;
    uint8_t type = 0;
    std::string data;
};
// Parses a run of fields; a malformed tail makes the test fail (ADD_FAILURE).
std::vector<Field> parse_fields(const void *buf, size_t len);

// Text of a 16-byte diagnostic area up to its first NUL, trailing blanks
// removed (a blank area gives ""). diag_bytes() shows the exact bytes.
std::string diag_text(const char *area);
// The 16 bytes as they stand, for exact comparisons.
inline std::string diag_bytes(const char *area) { return std::string(area, 16); }

// An 8-byte LibTimestamp.
std::string timestamp(int year, int month, int day, int hour, int minute, int second);

}  // namespace kvxtest

#endif
