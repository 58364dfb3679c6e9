// The server module's mailbox scanner, index builder and mail date parser.
#ifndef KVX_MAILINDEX_RMAILIDX_H
#define KVX_MAILINDEX_RMAILIDX_H

#include <cstdint>

namespace kvx {

// Brings the index of a mailbox group (identifier form, optionally ending in
// one backslash) up to date. Messages indexed for the first time get
// `timestamp` as their indexed_at. 0 when the index is current afterwards,
// 1 on failure with any previous index left as it was. Prints its findings on
// standard output. A build of the same index by another process at the time
// is waited for, and the index it made is kept when it is current.
int build_mail_index(const char *group_path, const uint8_t timestamp[8]);

// For tests: whether the builder passes lines that no rule acts on by in
// bulk (the default) or hands every line to the rules one by one, as the
// reference the bulk passing is held against; returns the setting before.
bool set_bulk_line_passing(bool on);

// Parses a "Date:" header value into a LibTimestamp; 0 parsed, 1 not parsable.
int parse_mail_date(const char *text, uint8_t out[8]);

}  // namespace kvx

#endif
