/*
 * Converts between microsecond counts since 1970, calendar parts and RFC 3339 text, all in UTC.
 * Formatting goes through to_civil, which splits a count into date and time of day; parsing runs
 * the other way, checking the text from left to right and then adding day, time, offset and
 * fraction into one count. No state is kept between calls.
 */
#include "util/time.h"

#include <cstdio>

namespace corvanta::time {

namespace {

using std::chrono::days;
using std::chrono::duration_cast;
using std::chrono::microseconds;

// One instant split into UTC parts; micros is the part below a second, 0 to 999999.
struct Civil {
    int y;
    unsigned m, d;
    int hh, mm, ss;
    int64_t micros;
};

Civil to_civil(TimePoint t) {
    auto us = t.time_since_epoch().count();
    // Rounds down to the day before for negative counts, so that rem stays within 0 and one day.
    // For -1 the day is -1 and rem is 86399999999, which gives 1969-12-31 23:59:59.999999.
    int64_t day = us >= 0 ? us / 86400000000LL : -((-us + 86400000000LL - 1) / 86400000000LL);
    int64_t rem = us - day * 86400000000LL;
    std::chrono::year_month_day ymd{std::chrono::sys_days{days{day}}};
    Civil c;
    c.y = int(ymd.year());
    c.m = unsigned(ymd.month());
    c.d = unsigned(ymd.day());
    c.hh = int(rem / 3600000000LL);
    c.mm = int(rem / 60000000LL % 60);
    c.ss = int(rem / 1000000LL % 60);
    c.micros = rem % 1000000LL;
    return c;
}

// Reads exactly n decimal digits at pos, with no sign or blank allowed; out is left untouched on
// failure.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = 0; i < n; ++i) {
        char ch = s[pos + i];
        if (ch < '0' || ch > '9') return false;
        v = v * 10 + (ch - '0');
    }
    out = v;
    return true;
}

}  // namespace

TimePoint now() { return std::chrono::time_point_cast<microseconds>(Clock::now()); }

std::string format_rfc3339(TimePoint t) {
    Civil c = to_civil(t);
    char buf[64];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02d", c.y, c.m, c.d, c.hh, c.mm, c.ss);
    std::string out(buf, n);
    // 120000 micros print as ".120", 123456 as ".123456", and a whole second gets no fraction.
    if (c.micros != 0) {
        if (c.micros % 1000 == 0)
            n = std::snprintf(buf, sizeof buf, ".%03lld", static_cast<long long>(c.micros / 1000));
        else
            n = std::snprintf(buf, sizeof buf, ".%06lld", static_cast<long long>(c.micros));
        out.append(buf, n);
    }
    out += "+00:00";
    return out;
}

std::string now_rfc3339() { return format_rfc3339(now()); }

Result<TimePoint> parse_rfc3339(std::string_view s) {
    int y, mo, d, hh, mi, ss;
    // The length test stands before the first direct index, so the fixed positions up to 18 exist
    // when they are read.
    if (!digits(s, 0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
        !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, hh) ||
        s[13] != ':' || !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, ss))
        return err("input contains invalid characters");
    std::size_t pos = 19;
    int64_t micros = 0;
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        // Each digit weighs a tenth of the one before: ".5" gives 500000. From the seventh digit
        // on scale is 0, so ".1234567" is cut to 123456.
        int64_t scale = 100000;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale > 0) micros += (s[pos] - '0') * scale;
            scale /= 10;
            ++pos;
        }
        if (pos == start) return err("input contains invalid characters");
    }
    // An offset is required; a time without one is refused rather than taken as UTC.
    if (pos >= s.size()) return err("premature end of input");
    int64_t offset_sec = 0;
    if (s[pos] == 'Z' || s[pos] == 'z') {
        ++pos;
    } else if (s[pos] == '+' || s[pos] == '-') {
        int oh, om;
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om))
            return err("input contains invalid characters");
        if (oh > 23 || om > 59) return err("input is out of range");
        // Seconds east of UTC, subtracted below: 05:00+02:00 becomes 03:00 UTC.
        offset_sec = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
        pos += 6;
    } else {
        return err("input contains invalid characters");
    }
    if (pos != s.size()) return err("trailing input");
    std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{unsigned(mo)},
                                    std::chrono::day{unsigned(d)}};
    // ok() refuses dates such as February 30. Second 60 is let through for leap seconds and
    // carries over: 23:59:60 becomes 00:00:00 of the next day.
    if (!ymd.ok() || hh > 23 || mi > 59 || ss > 60) return err("input is out of range");
    auto day_us = std::chrono::sys_days{ymd}.time_since_epoch();
    int64_t total = duration_cast<microseconds>(day_us).count() +
                    (int64_t(hh) * 3600 + mi * 60 + ss - offset_sec) * 1000000LL + micros;
    return TimePoint{microseconds{total}};
}

int64_t to_millis(TimePoint t) { return t.time_since_epoch().count() / 1000; }
int64_t to_seconds(TimePoint t) { return t.time_since_epoch().count() / 1000000; }
int64_t now_millis() { return to_millis(now()); }
int64_t now_seconds() { return to_seconds(now()); }

std::string utc_date(TimePoint t) {
    Civil c = to_civil(t);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", c.y, c.m, c.d);
    return std::string(buf, n);
}

std::string utc_time(TimePoint t) {
    Civil c = to_civil(t);
    char buf[32];
    int n = std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", c.hh, c.mm, c.ss);
    return std::string(buf, n);
}

}  // namespace corvanta::time
