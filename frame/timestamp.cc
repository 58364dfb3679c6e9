// Conversions into LibTimestamp.
#include "frame/timestamp.h"

#include <cstdio>

namespace kvx {

// Packs calendar fields into the 8-byte form whose plain byte order is time order, and prints that
// form as text. The two LocalTime conversions adjust the minute or second and leave the packing to
// make_timestamp, which checks no ranges: the year 2024 becomes the bytes 07 E8.
LibTimestamp make_timestamp(int year, int month, int day, int hour, int minute, int second) {
    LibTimestamp t{};
    t[0] = static_cast<uint8_t>((year >> 8) & 0xFF);
    t[1] = static_cast<uint8_t>(year & 0xFF);
    t[2] = static_cast<uint8_t>(month);
    t[3] = static_cast<uint8_t>(day);
    t[4] = static_cast<uint8_t>(hour);
    t[5] = static_cast<uint8_t>(minute);
    t[6] = static_cast<uint8_t>(second);
    t[7] = 0;
    return t;
}

LibTimestamp file_time_to_timestamp(const LocalTime &w) {
    // Takes off the odd second: 37 becomes 36, and 36 stays.
    return make_timestamp(w.year, w.month, w.day, w.hour, w.minute, w.second - w.second % 2);
}

LibTimestamp context_timestamp_from(const LocalTime &now) {
    int hour = now.hour;
    int minute = now.minute;
    if (minute > 0) {
        minute -= 1;
    } else if (hour > 0) {
        hour -= 1;
        minute = 59;
    } else {
        hour = 0;
        minute = 0;
    }
    return make_timestamp(now.year, now.month, now.day, hour, minute, 0);
}

std::string format_timestamp(const uint8_t *ts) {
    // Room even for out-of-range bytes: a year of 65535 and five fields of 255 take 25 characters.
    char buf[40];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u",
                  static_cast<unsigned>(ts[0] << 8 | ts[1]), ts[2], ts[3], ts[4], ts[5], ts[6]);
    return buf;
}

}  // namespace kvx
