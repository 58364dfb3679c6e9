// The mail date parser: a "Date:" header value into a LibTimestamp, token by
// token, without time-zone conversion and without range checks.
//
// Tokens are runs of characters other than the space; nothing else separates
// them. Pure function of its input; safe on any thread.
#include <cstddef>
#include <cstring>

#include "mailindex/rmailidx.h"

namespace kvx {

namespace {

struct Token {
    const char *text = nullptr;
    size_t length = 0;
};

bool starts_with_digit(const Token &t) { return t.length > 0 && t.text[0] >= '0' && t.text[0] <= '9'; }

// The next token at or after *p, or false when only spaces remain.
bool next_token(const char **p, Token *out) {
    const char *s = *p;
    while (*s == ' ') ++s;
    if (*s == '\0') {
        *p = s;
        return false;
    }
    const char *start = s;
    while (*s != '\0' && *s != ' ') ++s;
    out->text = start;
    out->length = static_cast<size_t>(s - start);
    *p = s;
    return true;
}

// Decimal from the start of the text, an optional sign first, up to the
// first non-digit or `length` characters; 0 without leading digits. Every
// caller has checked that the text is at most 4 characters long.
int number(const char *text, size_t length) {
    size_t i = 0;
    bool negative = false;
    if (i < length && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    int value = 0;
    for (; i < length && text[i] >= '0' && text[i] <= '9'; ++i) value = value * 10 + (text[i] - '0');
    return negative ? -value : value;
}

int month_number(const Token &t) {
    static const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    for (int m = 0; m < 12; ++m) {
        if (std::memcmp(t.text, kMonths[m], 3) == 0) return m + 1;
    }
    return 0;
}

// Splits a time token into hour, minute and second.
bool parse_time(const Token &t, int *hour, int *minute, int *second) {
    const char *s = t.text;
    const char *end = t.text + t.length;
    auto part = [&](const char **from, const char **part_end) {
        const char *q = *from;
        while (q < end && *q == ':') ++q;
        const char *start = q;
        while (q < end && *q != ':') ++q;
        *from = start;
        *part_end = q;
        return q > start;
    };
    const char *h_end = nullptr;
    if (!part(&s, &h_end) || h_end - s > 2) return false;
    *hour = number(s, static_cast<size_t>(h_end - s));
    s = h_end;
    const char *m_end = nullptr;
    if (!part(&s, &m_end) || m_end - s > 2) return false;
    *minute = number(s, static_cast<size_t>(m_end - s));
    // The second is all that stands behind the colon that ends the minute.
    const char *rest = m_end < end ? m_end + 1 : end;
    size_t rest_length = static_cast<size_t>(end - rest);
    if (rest_length == 0) {
        *second = 0;
        return true;
    }
    if (rest_length > 2) return false;
    *second = number(rest, rest_length);
    return true;
}

}  // namespace

int parse_mail_date(const char *text, uint8_t out[8]) {
    const char *p = text;
    if (const char *comma = std::strchr(text, ',')) p = comma + 1;

    // Day and month, in either order.
    Token day_token, month_token;
    bool have_day = false, have_month = false;
    for (int i = 0; i < 2; ++i) {
        Token t;
        if (!next_token(&p, &t)) return 1;
        if (starts_with_digit(t)) {
            if (have_day || t.length > 2) return 1;
            day_token = t;
            have_day = true;
        } else {
            if (have_month || t.length != 3) return 1;
            month_token = t;
            have_month = true;
        }
    }
    int day = number(day_token.text, day_token.length);
    int month = month_number(month_token);
    if (month == 0) return 1;

    // Year and time, in either order, each perhaps behind one word.
    Token year_token, time_token;
    bool have_year = false, have_time = false;
    for (int i = 0; i < 2; ++i) {
        Token t;
        if (!next_token(&p, &t)) return 1;
        if (!starts_with_digit(t) && !next_token(&p, &t)) return 1;
        if (std::memchr(t.text, ':', t.length)) {
            if (have_time || t.length > 8) return 1;
            time_token = t;
            have_time = true;
        } else {
            if (have_year || (t.length != 2 && t.length != 4)) return 1;
            year_token = t;
            have_year = true;
        }
    }
    int year = number(year_token.text, year_token.length);
    if (year_token.length == 2) year += year <= 60 ? 2000 : 1900;
    int hour = 0, minute = 0, second = 0;
    if (!parse_time(time_token, &hour, &minute, &second)) return 1;

    out[0] = static_cast<uint8_t>((static_cast<unsigned>(year) >> 8) & 0xFF);
    out[1] = static_cast<uint8_t>(static_cast<unsigned>(year) & 0xFF);
    out[2] = static_cast<uint8_t>(month);
    out[3] = static_cast<uint8_t>(day);
    out[4] = static_cast<uint8_t>(hour);
    out[5] = static_cast<uint8_t>(minute);
    out[6] = static_cast<uint8_t>(second);
    out[7] = 0;
    return 0;
}

}  // namespace kvx
