// Configuration buffers, the drive map and identifier-to-path mapping.
#include "frame/config.h"

#include <cctype>
#include <cstdint>
#include <cstring>

#include "frame/platform.h"

namespace kvx {

namespace {
Configuration g_config{};
std::string g_drives[26];  // index letter - 'A'; empty: not mapped
bool g_drives_loaded = false;

void ensure_drives() {
    // A drive lookup made before any read_configuration loads the map here; afterwards the flag
    // keeps the loaded map in place.
    if (!g_drives_loaded) load_drive_map(platform().get_env("KVX_DRIVES"));
}
}  // namespace

Configuration &configuration() { return g_config; }

void copy_config_value(char *buffer, const char *value) {
    if (!value) {
        std::memset(buffer, 0, kPathBuffer);
        return;
    }
    // The bound stops the scan at 260 bytes. A longer value gives n = 260, so the fill below has
    // length zero and the last byte is then overwritten, leaving 259 characters.
    size_t n = strnlen(value, kPathBuffer);
    std::memcpy(buffer, value, n);
    std::memset(buffer + n, 0, kPathBuffer - n);
    buffer[kPathBuffer - 1] = '\0';
}

void read_configuration() {
    Platform &p = platform();
    copy_config_value(g_config.html_filter, p.get_env("KVX_HTML_FILTER"));
    copy_config_value(g_config.rc_filename, p.get_env("KVX_RC_FILENAME"));
    copy_config_value(g_config.ignore_ext, p.get_env("KVX_IGNORE_EXT"));
    // A time limit of up to a hundred years, an output of up to an exabyte.
    constexpr int64_t kMaxTimeoutSeconds = int64_t{100} * 366 * 24 * 3600;
    // The limit is parsed in seconds and stored in milliseconds, so the default is divided by 1000
    // first: 60000 becomes 60 and then 60000 again. The cap keeps the product far inside int64_t.
    g_config.filter_timeout_ms =
        parse_positive(p.get_env("KVX_FILTER_TIMEOUT"), kMaxTimeoutSeconds,
                       kDefaultFilterTimeoutMs / 1000) *
        1000;
    g_config.filter_max_bytes = parse_positive(p.get_env("KVX_FILTER_MAX_BYTES"),
                                               int64_t{1} << 60, kDefaultFilterMaxBytes);
    load_drive_map(p.get_env("KVX_DRIVES"));
}

int64_t parse_positive(const char *value, int64_t max, int64_t fallback) {
    if (!value || !*value) return fallback;
    int64_t n = 0;
    for (const char *c = value; *c; ++c) {
        if (*c < '0' || *c > '9') return fallback;
        // Past `max` the number only has to stay past it.
        if (n <= max) n = n > (INT64_MAX - 9) / 10 ? max + 1 : n * 10 + (*c - '0');
    }
    if (n == 0) return fallback;
    return n > max ? max : n;
}

void load_drive_map(const char *value) {
    // Letters from an earlier value must not survive a reload.
    for (auto &d : g_drives) d.clear();
    g_drives_loaded = true;
    if (!value || !*value) {
        // This default applies only to a null or empty value; a value whose entries are all
        // malformed leaves every letter unmapped.
        g_drives['C' - 'A'] = "/";
        return;
    }
    const char *p = value;
    while (*p) {
        const char *end = std::strchr(p, ';');
        size_t len = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // An entry is LETTER=FOLDER with a letter from C to Z and a non-empty folder.
        if (len >= 3 && p[1] == '=') {
            char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(p[0])));
            // For "d=/var/mail" len is 11, and the 9 characters after the equals sign go to D. A
            // later entry for the same letter replaces the earlier one.
            if (letter >= 'C' && letter <= 'Z') g_drives[letter - 'A'].assign(p + 2, len - 2);
        }
        p += len;
        if (*p == ';') ++p;
    }
}

const char *drive_folder(char letter) {
    ensure_drives();
    char up = static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
    if (up < 'A' || up > 'Z') return nullptr;
    const std::string &d = g_drives[up - 'A'];
    // The pointer refers to the map's own string, so it must not be kept across a load_drive_map
    // call.
    return d.empty() ? nullptr : d.c_str();
}

int query_drive(char letter) {
    const char *folder = drive_folder(letter);
    if (!folder) return 15;
    FileInfo info;
    if (platform().stat_path(folder, &info) != 0 || info.kind != FileKind::folder) return 15;
    return 0;
}

bool identifier_to_path(const char *id, std::string *path) {
    path->clear();
    const char *rest = id;
    if (std::isalpha(static_cast<unsigned char>(id[0])) && id[1] == ':') {
        const char *folder = drive_folder(id[0]);
        if (!folder) return false;
        *path = folder;
        while (path->size() > 1 && path->back() == '/') path->pop_back();
        // A root mapping is emptied so that C:\MAIL becomes "/MAIL" and not "//MAIL".
        if (*path == "/") path->clear();
        rest = id + 2;
        // With D mapped to /var/mail, "D:inbox" gains the missing separator and becomes
        // "/var/mail/inbox".
        if (*rest != '\\' && *rest != '\0') *path += '/';
    }
    for (const char *c = rest; *c; ++c) *path += (*c == '\\') ? '/' : *c;
    // Reached by a bare "C:" mapped to the root, and by an empty identifier.
    if (path->empty()) *path = "/";
    return true;
}

}  // namespace kvx
