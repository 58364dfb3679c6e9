// The local clock for kvxhost.
#include "host/clock.h"

#include <cstdio>
#include <ctime>

namespace kvxhost {

namespace {

Timestamp make(int year, int month, int day, int hour, int minute, int second) {
    return {static_cast<uint8_t>(year >> 8), static_cast<uint8_t>(year & 0xFF),
            static_cast<uint8_t>(month), static_cast<uint8_t>(day),
            static_cast<uint8_t>(hour), static_cast<uint8_t>(minute),
            static_cast<uint8_t>(second), 0};
}

struct tm now_tm() {
    time_t t = time(nullptr);
    struct tm tm {};
    localtime_r(&t, &tm);
    return tm;
}

}  // namespace

Timestamp local_now() {
    struct tm tm = now_tm();
    return make(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

Timestamp crawl_start_now() {
    struct tm tm = now_tm();
    int hour = tm.tm_hour, minute = tm.tm_min;
    if (minute > 0) {
        minute -= 1;
    } else if (hour > 0) {
        hour -= 1;
        minute = 59;
    }
    return make(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, hour, minute, 0);
}

std::string timestamp_iso(const uint8_t *ts) {
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u",
                  static_cast<unsigned>(ts[0] << 8 | ts[1]), ts[2], ts[3], ts[4], ts[5], ts[6]);
    return buf;
}

bool parse_timestamp_iso(const std::string &iso, Timestamp *out) {
    unsigned y, mo, d, h, mi, s;
    int used = 0;
    if (std::sscanf(iso.c_str(), "%4u-%2u-%2uT%2u:%2u:%2u%n", &y, &mo, &d, &h, &mi, &s,
                    &used) != 6 ||
        static_cast<size_t>(used) != iso.size() || mo < 1 || mo > 12 || d < 1 || d > 31 ||
        h > 23 || mi > 59 || s > 59)
        return false;
    *out = make(static_cast<int>(y), static_cast<int>(mo), static_cast<int>(d),
                static_cast<int>(h), static_cast<int>(mi), static_cast<int>(s));
    return true;
}

}  // namespace kvxhost
