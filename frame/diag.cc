// Writing the diagnostic area.
#include "frame/diag.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kvx {

void blank_diagnostic(char *area) {
    if (area) std::memset(area, ' ', kDiagnosticSize);
}

void set_diagnostic(char *area, const char *format, ...) {
    if (!area) return;
    char text[128];
    va_list ap;
    va_start(ap, format);
    int n = std::vsnprintf(text, sizeof text, format, ap);
    va_end(ap);
    // A formatting error leaves the area as it was.
    if (n < 0) return;
    size_t len = std::strlen(text);
    if (len < kDiagnosticSize) {
        std::memcpy(area, text, len);
        // "LSD ALLOC ERR" has 13 characters, so the NUL lands at index 13 and the last two bytes
        // keep what blank_diagnostic put there. A 15-character text still fits its NUL.
        area[len] = '\0';
    } else {
        std::memcpy(area, text, kDiagnosticSize);
    }
}

std::string diagnostic_text(const char *area) {
    size_t n = 0;
    while (n < kDiagnosticSize && area[n] != '\0') ++n;
    return std::string(area, n);
}

}  // namespace kvx
