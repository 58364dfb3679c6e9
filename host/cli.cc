// Command-line helpers.
#include "host/cli.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "host/commands.h"

namespace kvxhost {

// Takes a subcommand's arguments apart and builds its usage messages. The readers remove what they
// match, so a command reads its options first; what is left is a group or identifier, or an
// unknown option if it starts with two dashes. The usage lines in an error message come from
// running the command with --help and catching its stdout.
bool Args::flag(const char *name) {
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        if (*it == name) {
            args_.erase(it);
            return true;
        }
    }
    return false;
}

bool Args::option(const char *name, std::string *value) {
    std::string eq = std::string(name) + "=";
    for (auto it = args_.begin(); it != args_.end(); ++it) {
        // The next argument is taken as the value even if it starts with dashes. A name at the
        // very end stays in the list, where unknown_option finds it.
        if (*it == name && it + 1 != args_.end()) {
            *value = *(it + 1);
            args_.erase(it, it + 2);
            return true;
        }
        if (it->rfind(eq, 0) == 0) {
            *value = it->substr(eq.size());
            args_.erase(it);
            return true;
        }
    }
    return false;
}

bool Args::number(const char *name, uint64_t *value, std::string *error) {
    std::string text;
    // Absent is no error: *value keeps the default the caller put there.
    if (!option(name, &text)) return true;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    // strtoull accepts a minus sign and wraps the number round, hence the check of the first
    // character.
    if (text.empty() || *end != '\0' || text[0] == '-') {
        *error = std::string(name) + " needs a number, not '" + text + "'";
        return false;
    }
    *value = v;
    return true;
}

std::string normalize_group(std::string g) {
    if (g.size() >= 2 && g[1] == ':' && g[0] >= 'a' && g[0] <= 'z')
        g[0] = static_cast<char>(g[0] - 'a' + 'A');
    if (g.back() != '\\') g += '\\';
    return g;
}

bool decode_hex_identifiers(std::vector<std::string> *ids, std::string *error) {
    auto digit = [](char c) {
        return c >= '0' && c <= '9'   ? c - '0'
               : c >= 'a' && c <= 'f' ? c - 'a' + 10
               : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                      : -1;
    };
    for (auto &id : *ids) {
        std::string bytes;
        bool ok = id.size() % 2 == 0;
        for (size_t i = 0; ok && i < id.size(); i += 2) {
            int hi = digit(id[i]), lo = digit(id[i + 1]);
            ok = hi >= 0 && lo >= 0;
            // 4A gives 4 << 4 | 10, the byte 74. After a bad digit `bytes` is thrown away.
            bytes += static_cast<char>(hi << 4 | lo);
        }
        if (!ok) {
            *error = "'" + id + "' is not hex (two digits a byte)";
            // The identifiers before the bad one are already converted.
            return false;
        }
        id = std::move(bytes);
    }
    return true;
}

std::string Args::unknown_option() const {
    for (const auto &a : args_)
        if (a.size() > 1 && a[0] == '-' && a[1] == '-') return a;
    return "";
}

namespace {

// What `command --help` writes, taken from stdout into a memory file while
// the command runs with "--help" alone (which only writes its text). The help
// texts stay with their commands; this reads them without a second copy.
std::string help_text(const Command &c) {
    // Text still buffered belongs to the real stdout and would otherwise land in the memory file.
    std::fflush(stdout);
    int mem = memfd_create("kvxhost-help", MFD_CLOEXEC);
    if (mem < 0) return "";
    int saved = dup(1);
    std::string text;
    if (saved >= 0 && dup2(mem, 1) == 1) {
        c.run({"--help"});
        // Flushed before descriptor 1 is switched back, or the help would appear on the real
        // stdout.
        std::fflush(stdout);
        dup2(saved, 1);
        char buf[4096];
        ssize_t n;
        for (off_t at = 0; (n = pread(mem, buf, sizeof buf, at)) > 0; at += n)
            text.append(buf, static_cast<size_t>(n));
    }
    if (saved >= 0) close(saved);
    close(mem);
    return text;
}

}  // namespace

std::string command_synopsis(const std::string &command) {
    for (const auto &c : commands()) {
        if (command != c.name) continue;
        std::string text = help_text(c);
        size_t blank = text.find("\n\n");
        // The extra character keeps the newline of the last usage line.
        return blank == std::string::npos ? text : text.substr(0, blank + 1);
    }
    return "";
}

int usage_error(const std::string &command, const std::string &message) {
    std::string synopsis = command_synopsis(command);
    std::fprintf(stderr, "kvxhost %s: %s\n%sTry 'kvxhost %s --help'.\n", command.c_str(),
                 message.c_str(), synopsis.c_str(), command.c_str());
    return kExitUsage;
}

}  // namespace kvxhost
