// Small helpers for kvxhost's command lines.
#ifndef KVX_HOST_CLI_H
#define KVX_HOST_CLI_H

#include <cstdint>
#include <string>
#include <vector>

namespace kvxhost {

// Arguments of one subcommand; options are taken out as they are read.
class Args {
public:
    explicit Args(std::vector<std::string> args) : args_(std::move(args)) {}
    // "--name" present (removed).
    bool flag(const char *name);
    // "--name VALUE" or "--name=VALUE" (removed); false when absent.
    bool option(const char *name, std::string *value);
    // A numeric option; false with *error set when malformed.
    bool number(const char *name, uint64_t *value, std::string *error);
    // The first remaining argument that starts with "--", or empty.
    std::string unknown_option() const;
    const std::vector<std::string> &rest() const { return args_; }

private:
    std::vector<std::string> args_;
};

// Identifiers given as hex (--hex), two digits of either case a byte, turned
// into their bytes in place; false with *error naming the first that is not.
bool decode_hex_identifiers(std::vector<std::string> *ids, std::string *error);

// A group argument ("c:\\docs") as the module names the group: the drive
// letter in capitals, a backslash at the end. `g` must not be empty.
std::string normalize_group(std::string g);

// Exit statuses.
constexpr int kExitOk = 0;
constexpr int kExitFailures = 1;
constexpr int kExitUsage = 2;

// The usage lines of `command`: its help text up to the first empty line.
std::string command_synopsis(const std::string &command);

// Bad usage of `command`: the message, the command's usage lines and where
// to read more, on stderr. Returns kExitUsage.
int usage_error(const std::string &command, const std::string &message);

}  // namespace kvxhost

#endif
