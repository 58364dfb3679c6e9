// Command-line helpers.
#include "host/cli.h"

#include <cstdio>
#include <cstdlib>

namespace kvxhost {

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
    if (!option(name, &text)) return true;
    char *end = nullptr;
    unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (text.empty() || *end != '\0' || text[0] == '-') {
        *error = std::string(name) + " needs a number, not '" + text + "'";
        return false;
    }
    *value = v;
    return true;
}

std::string Args::unknown_option() const {
    for (const auto &a : args_)
        if (a.size() > 1 && a[0] == '-' && a[1] == '-') return a;
    return "";
}

int usage_error(const std::string &command, const std::string &message) {
    std::fprintf(stderr, "kvxhost %s: %s\nTry 'kvxhost %s --help'.\n", command.c_str(),
                 message.c_str(), command.c_str());
    return kExitUsage;
}

}  // namespace kvxhost
