// The local clock for kvxhost.
#include "host/clock.h"

#include <cstdio>
#include <ctime>

namespace kvxhost {

namespace {

// Reads the local clock into 8-byte timestamps and turns them into ISO text and back. Both clock
// functions take their fields from now_tm and pack them with make, which stores the year high byte
// first and checks no ranges; the parser therefore checks them before it calls make.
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
    // struct tm counts years from 1900 and months from 0: 124 and 0 mean January 2024.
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
    // By hand: a crawl formats every listed document's time, and this is a
    // good part of an unchanged re-crawl's own work.
    char buf[48];
    unsigned year = static_cast<unsigned>(ts[0] << 8 | ts[1]);
    // The quick way below writes exactly four and two digits, so larger values go to snprintf,
    // which widens the field.
    if (year > 9999 || ts[2] > 99 || ts[3] > 99 || ts[4] > 99 || ts[5] > 99 || ts[6] > 99) {
        std::snprintf(buf, sizeof buf, "%04u-%02u-%02uT%02u:%02u:%02u", year, ts[2], ts[3],
                      ts[4], ts[5], ts[6]);
        return buf;
    }
    auto two = [](char *at, unsigned v) {
        at[0] = static_cast<char>('0' + v / 10);
        at[1] = static_cast<char>('0' + v % 10);
    };
    // 2024 is written as 20 and then 24.
    two(buf, year / 100);
    two(buf + 2, year % 100);
    buf[4] = '-';
    two(buf + 5, ts[2]);
    buf[7] = '-';
    two(buf + 8, ts[3]);
    buf[10] = 'T';
    two(buf + 11, ts[4]);
    buf[13] = ':';
    two(buf + 14, ts[5]);
    buf[16] = ':';
    two(buf + 17, ts[6]);
    return std::string(buf, 19);
}

bool parse_timestamp_iso(const std::string &iso, Timestamp *out) {
    unsigned y, mo, d, h, mi, s;
    int used = 0;
    // %n stores how many characters were read; comparing that with the length refuses text after
    // the seconds, which sscanf alone would let pass.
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
