// The mail date parser over a table of "Date:" header values.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mailindex/rmailidx.h"
#include "tests/mailindex/mail_test_util.h"

namespace {

struct DateCase {
    const char *value;
    bool parses;
    int year, month, day, hour, minute, second;
};

const DateCase kDates[] = {
    // The usual form; the time zone is ignored.
    {"Tue, 3 Mar 1998 14:05:09 +0100", true, 1998, 3, 3, 14, 5, 9},
    {"3 Mar 98 14:05", true, 1998, 3, 3, 14, 5, 0},
    // Day and month, and year and time, each in either order.
    {"Mar 3 14:05:09 1998", true, 1998, 3, 3, 14, 5, 9},
    {"Tue, Mar 03 1998 14:05", true, 1998, 3, 3, 14, 5, 0},
    // Two-digit years: up to 60 in this century.
    {"Tue, 03 Mar 60 01:02:03 GMT", true, 2060, 3, 3, 1, 2, 3},
    {"Tue, 03 Mar 61 01:02:03 GMT", true, 1961, 3, 3, 1, 2, 3},
    {"Tue, 03 Mar 00 01:02:03 GMT", true, 2000, 3, 3, 1, 2, 3},
    // One word before the year and one before the time are passed by.
    {"Tue, 3 Mar 1998 at 14:05", true, 1998, 3, 3, 14, 5, 0},
    {"Tue, 3 Mar in 1998 at 14:05", true, 1998, 3, 3, 14, 5, 0},
    {"Tue, 3 Mar in in 1998 14:05", false, 0, 0, 0, 0, 0, 0},  // "in" taken as a year of 2
    // Without a comma the weekday is a month name: two month names.
    {"Tue Mar  3 14:05:09 1998", false, 0, 0, 0, 0, 0, 0},
    // The first comma lies in the trailing comment.
    {"3 Mar 1998 14:05:09 +0100 (MET, DST)", false, 0, 0, 0, 0, 0, 0},
    {"3 mar 1998 14:05", false, 0, 0, 0, 0, 0, 0},
    {"3 March 1998 14:05", false, 0, 0, 0, 0, 0, 0},
    {"3 Mar 1998 14:05 ", true, 1998, 3, 3, 14, 5, 0},
    {"Tue, 3 Mar 1998", false, 0, 0, 0, 0, 0, 0},
    {"", false, 0, 0, 0, 0, 0, 0},
    {"   ", false, 0, 0, 0, 0, 0, 0},
    {"Tue,", false, 0, 0, 0, 0, 0, 0},
    {"Tue, 3", false, 0, 0, 0, 0, 0, 0},
    {"Tue, 3 3 Mar 1998 14:05", false, 0, 0, 0, 0, 0, 0},    // two days
    {"Tue, 123 Mar 1998 14:05", false, 0, 0, 0, 0, 0, 0},    // a day of 3 characters
    // Times: at most 8 characters, hours and minutes of 1 or 2.
    {"Tue, 3 Mar 1998 14:05:09:10", false, 0, 0, 0, 0, 0, 0},
    {"Tue, 3 Mar 1998 1:2:3:4", false, 0, 0, 0, 0, 0, 0},
    {"Tue, 3 Mar 1998 14:05:", true, 1998, 3, 3, 14, 5, 0},
    {"Tue, 3 Mar 1998 1:2:3", true, 1998, 3, 3, 1, 2, 3},
    {"Tue, 3 Mar 1998 1998 ::14:5", false, 0, 0, 0, 0, 0, 0},  // ":" is no digit: passed by
    {"Tue, 3 Mar 1998 0::14:5", true, 1998, 3, 3, 0, 14, 5},  // the minute is the next part
    {"Tue, 3 Mar 1998 1::2:", true, 1998, 3, 3, 1, 2, 0},  // empty parts are passed by
    {"Tue, 3 Mar 1998 14::5", true, 1998, 3, 3, 14, 5, 0},
    {"Tue, 3 Mar 1998 140:05", false, 0, 0, 0, 0, 0, 0},
    {"Tue, 3 Mar 1998 14:", false, 0, 0, 0, 0, 0, 0},        // no minute
    {"Tue, 3 Mar 14:05 15:06", false, 0, 0, 0, 0, 0, 0},  // two times
    {"Tue, 3 Mar 1998 1999 14:06", false, 0, 0, 0, 0, 0, 0},   // two years
    {"Tue, 3 Mar 998 14:05", false, 0, 0, 0, 0, 0, 0},
    {"Tue, 3 Mar 19980 14:05", false, 0, 0, 0, 0, 0, 0},
    // No value is range-checked.
    {"Tue, 45 Mar 1998 99:99", true, 1998, 3, 45, 99, 99, 0},
    {"Tue, 0 Dec 0000 0:0:0", true, 0, 12, 0, 0, 0, 0},
    {"x,1 Jan 2003 7:8", true, 2003, 1, 1, 7, 8, 0},
    // A tab belongs to its token.
    {"Tue, 3\tMar 1998 14:05", false, 0, 0, 0, 0, 0, 0},
    {"Tue, 3 Mar 1998\t14:05", false, 0, 0, 0, 0, 0, 0},
    // Every month name.
    {"1 Jan 2001 1:1", true, 2001, 1, 1, 1, 1, 0},
    {"1 Feb 2001 1:1", true, 2001, 2, 1, 1, 1, 0},
    {"1 Apr 2001 1:1", true, 2001, 4, 1, 1, 1, 0},
    {"1 May 2001 1:1", true, 2001, 5, 1, 1, 1, 0},
    {"1 Jun 2001 1:1", true, 2001, 6, 1, 1, 1, 0},
    {"1 Jul 2001 1:1", true, 2001, 7, 1, 1, 1, 0},
    {"1 Aug 2001 1:1", true, 2001, 8, 1, 1, 1, 0},
    {"1 Sep 2001 1:1", true, 2001, 9, 1, 1, 1, 0},
    {"1 Oct 2001 1:1", true, 2001, 10, 1, 1, 1, 0},
    {"1 Nov 2001 1:1", true, 2001, 11, 1, 1, 1, 0},
    {"1 Dec 2001 1:1", true, 2001, 12, 1, 1, 1, 0},
    {"1 Sept 2001 1:1", false, 0, 0, 0, 0, 0, 0},
};

}  // namespace

TEST(MailDate, ParsesTheTableOfHeaderValues) {
    for (const auto &c : kDates) {
        SCOPED_TRACE(std::string("Date: ") + c.value);
        uint8_t out[8] = {};
        int rc = kvx::parse_mail_date(c.value, out);
        ASSERT_EQ(rc, c.parses ? 0 : 1);
        if (c.parses) {
            EXPECT_EQ(mailtest::bytes8(out),
                      mailtest::ts(c.year, c.month, c.day, c.hour, c.minute, c.second));
        }
    }
}

TEST(MailDate, StoresTheYearBigEndianAndHundredthsZero) {
    uint8_t out[8];
    std::memset(out, 0xEE, sizeof out);
    ASSERT_EQ(kvx::parse_mail_date("Fri, 31 Dec 1999 23:59:58 -0800", out), 0);
    const uint8_t expected[8] = {0x07, 0xCF, 12, 31, 23, 59, 58, 0};
    EXPECT_EQ(std::memcmp(out, expected, 8), 0);
}
