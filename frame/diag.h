// The 16-byte diagnostic area every export reports failures in.
#ifndef KVX_FRAME_DIAG_H
#define KVX_FRAME_DIAG_H

#include <string>

namespace kvx {

constexpr int kDiagnosticSize = 16;

// Sets all 16 bytes to blanks.
void blank_diagnostic(char *area);

// Formats the text; shorter than 16 characters it is written with one NUL
// after it (the rest keeps its blanks), otherwise its first 16 characters are
// written without terminator. Nothing goes beyond the 16 bytes.
void set_diagnostic(char *area, const char *format, ...) __attribute__((format(printf, 2, 3)));

// The text of an area: up to the first NUL or the 16th byte.
std::string diagnostic_text(const char *area);

}  // namespace kvx

#endif
