// What a module's failure means, as one line an administrator can act on.
// The modules' return codes and texts stay as they are; kvxhost adds a hint
// beside them when it can tell the cause by looking at the files the failing
// identifier names:
//  - a mailbox (a group or a message below a name ending in ".rmail") that is
//    not a Babyl mailbox;
//  - a mailbox index (<mailbox>.rdx) that cannot be read as an index, or
//    whose records lie outside the mailbox: it blocks the mailbox until it
//    is removed and built anew;
//  - a temporary folder ($TMPDIR, else /tmp) that is missing or cannot be
//    written, when a document to be prepared (unpacked, filtered) failed.
// Nothing that is not a regular file is opened, and no file is changed.
// Used by every command that reports a module's failure, and by the crawl.
#ifndef KVX_HOST_HINT_H
#define KVX_HOST_HINT_H

#include <cstdint>
#include <string>

#include "host/walk.h"

namespace kvxhost {

// The hint for a failure (`code` and the diagnostic `text`) of a call about
// `identifier` (a group, a document, or empty when no identifier was
// involved), or empty when kvxhost knows none. For a found document's error
// answer (attrs) pass code 0 and an empty text.
std::string failure_hint(const std::string &identifier, uint32_t code, const std::string &text);

// Writes "kvxhost COMMAND: hint: ..." on stderr when there is a hint that
// this process has not told yet.
void report_hint(const char *command, const std::string &identifier, uint32_t code,
                 const std::string &text);
inline void report_hint(const char *command, const std::string &identifier,
                        const CallError &e) {
    report_hint(command, identifier, e.code, e.text);
}

}  // namespace kvxhost

#endif
