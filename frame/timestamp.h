// LibTimestamp: 8 bytes, year big-endian, then month, day, hour, minute,
// second, hundredths. Comparing two as 8 unsigned bytes orders them in time.
#ifndef KVX_FRAME_TIMESTAMP_H
#define KVX_FRAME_TIMESTAMP_H

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "frame/platform.h"

namespace kvx {

using LibTimestamp = std::array<uint8_t, 8>;

LibTimestamp make_timestamp(int year, int month, int day, int hour, int minute, int second);

// A file's last-write time as the directory search reports it: local time,
// seconds rounded down to an even number, hundredths 0.
LibTimestamp file_time_to_timestamp(const LocalTime &write_time);

// The start of the minute before `now` (00:00 stays 00:00 of the same day).
LibTimestamp context_timestamp_from(const LocalTime &now);

// <0, 0, >0 as the first differing byte decides.
inline int compare_timestamps(const uint8_t *a, const uint8_t *b) { return std::memcmp(a, b, 8); }

// "YYYY-MM-DDTHH:MM:SS" for display.
std::string format_timestamp(const uint8_t *ts);

}  // namespace kvx

#endif
