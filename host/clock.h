// Times as kvxhost handles them: 8-byte LibTimestamps (year big-endian,
// month, day, hour, minute, second, hundredths), their ISO local-time text,
// and the crawl's start taken the way the modules stamp their context.
#ifndef KVX_HOST_CLOCK_H
#define KVX_HOST_CLOCK_H

#include <array>
#include <cstdint>
#include <string>

namespace kvxhost {

using Timestamp = std::array<uint8_t, 8>;

// The start of the minute before the current local minute (minute - 1, or
// hour - 1 and minute 59; 00:00 stays 00:00 of the same day), exactly as
// LIB_INIT stamps its context. Taken just before LIB_INIT, it is never later
// than the module's own stamp.
Timestamp crawl_start_now();

// The current local time to the second.
Timestamp local_now();

// "YYYY-MM-DDTHH:MM:SS" of 8 bytes (hundredths are not shown).
std::string timestamp_iso(const uint8_t *ts);
inline std::string timestamp_iso(const Timestamp &ts) { return timestamp_iso(ts.data()); }
// The reverse; false when `iso` is not of that form.
bool parse_timestamp_iso(const std::string &iso, Timestamp *out);

}  // namespace kvxhost

#endif
