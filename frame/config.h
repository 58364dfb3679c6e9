// Process-wide configuration read by every LIB_INIT: the three text buffers
// of 260 bytes (259 characters and a NUL) and the drive map. Shared by every
// context; the last LIB_INIT decides.
#ifndef KVX_FRAME_CONFIG_H
#define KVX_FRAME_CONFIG_H

#include <cstdint>
#include <string>

namespace kvx {

constexpr int kPathBuffer = 260;  // the fixed width of paths, identifiers and values

constexpr int64_t kDefaultFilterTimeoutMs = 60 * 1000;
constexpr int64_t kDefaultFilterMaxBytes = int64_t{256} * 1024 * 1024;

struct Configuration {
    char html_filter[kPathBuffer];  // KVX_HTML_FILTER
    char rc_filename[kPathBuffer];  // KVX_RC_FILENAME
    char ignore_ext[kPathBuffer];   // KVX_IGNORE_EXT
    // The HTML filter's limits: KVX_FILTER_TIMEOUT (seconds) and
    // KVX_FILTER_MAX_BYTES; a value that is not a positive whole number
    // leaves the default.
    int64_t filter_timeout_ms = kDefaultFilterTimeoutMs;
    int64_t filter_max_bytes = kDefaultFilterMaxBytes;
};

Configuration &configuration();

// Reads KVX_HTML_FILTER, KVX_RC_FILENAME, KVX_IGNORE_EXT, the filter's
// limits and KVX_DRIVES.
void read_configuration();

// A positive whole number of decimal digits, at most `max` (a larger one is
// `max`); `fallback` for anything else, null and empty included.
int64_t parse_positive(const char *value, int64_t max, int64_t fallback);

// Copies a value into a 260-byte buffer: at most 260 bytes, NUL-filled, the
// 260th byte forced to NUL; null stores an empty text.
void copy_config_value(char *buffer, const char *value);

// The drive map from a KVX_DRIVES value ("C=/srv/docs;D=/var/mail"); null or
// empty maps C: to "/" alone.
void load_drive_map(const char *value);
// The folder mapped to a drive letter (either case), or null.
const char *drive_folder(char letter);
// 0 when a file system is attached to the drive (its folder exists), else 15.
int query_drive(char letter);

// Maps an identifier (C:\MAIL\inbox.rmail, or a relative one without drive)
// to a file-system path; false when its drive letter is not mapped.
bool identifier_to_path(const char *identifier, std::string *path);

}  // namespace kvx

#endif
