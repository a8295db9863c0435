// RFC 3339 time stamps in UTC and epoch helpers.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvanta::time {

using Clock = std::chrono::system_clock;
using TimePoint = std::chrono::time_point<Clock, std::chrono::microseconds>;

// Current UTC time at microsecond resolution.
TimePoint now();

// "2024-01-02T03:04:05.123456+00:00": offset +00:00 (never Z) and a fraction of
// 0, 3, 6 or 9 digits, the fewest that hold the value exactly.
std::string format_rfc3339(TimePoint t);
std::string now_rfc3339();

// Parses any RFC 3339 date-time (Z or numeric offset, any fraction length).
Result<TimePoint> parse_rfc3339(std::string_view text);

int64_t to_millis(TimePoint t);
int64_t to_seconds(TimePoint t);
int64_t now_millis();
int64_t now_seconds();

// UTC calendar parts for log lines: "YYYY-MM-DD" and "HH:MM:SS".
std::string utc_date(TimePoint t);
std::string utc_time(TimePoint t);

}  // namespace corvanta::time
