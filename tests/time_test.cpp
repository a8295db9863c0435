/*
 * Checks the RFC 3339 text form of time points in both directions. Fixed microsecond counts pin
 * the written form, fixed texts pin the parsed values, and a round trip of the current time ties
 * the two together.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "util/time.h"

using namespace corvanta;

TEST(Rfc3339, FormatsWithFewestFractionDigitsAndNumericOffset) {
    using namespace std::chrono;
    auto at = [](int64_t us) { return time::TimePoint{microseconds{us}}; };
    const int64_t base = 1704164645LL * 1000000;  // 2024-01-02T03:04:05Z
    EXPECT_EQ(time::format_rfc3339(at(base)), "2024-01-02T03:04:05+00:00");
    // Fractions come in groups of three digits: 120000 microseconds give .120, while a single
    // microsecond needs all six.
    EXPECT_EQ(time::format_rfc3339(at(base + 120000)), "2024-01-02T03:04:05.120+00:00");
    EXPECT_EQ(time::format_rfc3339(at(base + 123456)), "2024-01-02T03:04:05.123456+00:00");
    EXPECT_EQ(time::format_rfc3339(at(base + 1)), "2024-01-02T03:04:05.000001+00:00");
    EXPECT_EQ(time::format_rfc3339(at(0)), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRejectsGarbage) {
    auto p = time::parse_rfc3339("2024-01-02T05:04:05.5+02:00");
    ASSERT_TRUE(p.ok());
    // 05:04:05.5 at two hours ahead is 03:04:05.5 in UTC, the second 1704164645 and 500
    // milliseconds.
    EXPECT_EQ(time::to_millis(*p), 1704164645500LL);
    auto z = time::parse_rfc3339("2024-01-02T03:04:05Z");
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(time::to_seconds(*z), 1704164645LL);
    for (const char* bad : {"", "2024-01-02", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05", "2024-01-02T03:04:05Zx",
                            "2024-02-30T00:00:00Z"})
        EXPECT_FALSE(time::parse_rfc3339(bad).ok()) << bad;
    // Round trip.
    auto now = time::now();
    auto back = time::parse_rfc3339(time::format_rfc3339(now));
    ASSERT_TRUE(back.ok());
    // Comparing the raw counts shows that no part of the clock's fraction is lost in the text.
    EXPECT_EQ(back->time_since_epoch().count(), now.time_since_epoch().count());
}
