#include <gtest/gtest.h>

#include "util/json.h"
#include "util/time.h"

using namespace corvanta;

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepthAndTrailingText) {
    struct Case { const char* text; bool ok; };
    const Case cases[] = {
        {R"({"a":1,"b":2})", true},
        {R"({"a":1,"a":2})", false},
        {R"({"x":{"a":1,"a":2}})", false},
        {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects is fine
        {R"({"a":1} x)", false},
        {R"({"a":1}   )", true},
        {"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::parse_strict(c.text).ok(), c.ok) << c.text;
        EXPECT_EQ(json::parse_strict_ordered(c.text).ok(), c.ok) << c.text;
    }
}

TEST(StrictJson, RefusesHostileNesting) {
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    auto r = json::parse_strict(deep);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("nesting deeper than"), std::string::npos);
    std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(json::parse_strict(fine).ok());
}

TEST(StrictJson, ExactIntegers) {
    EXPECT_EQ(json::as_int64(json::Json::parse("600")), 600);
    EXPECT_FALSE(json::as_int64(json::Json::parse("600.0")));
    EXPECT_FALSE(json::as_int64(json::Json::parse("18446744073709551615")));
    EXPECT_EQ(json::as_int64(json::Json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_FALSE(json::as_int64(json::Json::parse("\"1\"")));
}

TEST(StrictJson, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    json::Json v = std::string("a\xff" "b");
    EXPECT_EQ(json::dump(v), "\"a\xEF\xBF\xBD" "b\"");
    EXPECT_EQ(json::sanitize_utf8("\xc3\xa9\xc3"), "\xc3\xa9\xEF\xBF\xBD");
    EXPECT_TRUE(json::is_valid_utf8("\xe2\x82\xac"));
    EXPECT_FALSE(json::is_valid_utf8("\xed\xa0\x80"));  // surrogate half
    EXPECT_FALSE(json::is_valid_utf8("\xc0\xaf"));      // overlong
}

TEST(Rfc3339, FormatsWithFewestFractionDigitsAndNumericOffset) {
    using namespace std::chrono;
    auto at = [](int64_t us) { return timeutil::TimePoint{microseconds{us}}; };
    const int64_t base = 1704164645LL * 1000000;  // 2024-01-02T03:04:05Z
    EXPECT_EQ(timeutil::format_rfc3339(at(base)), "2024-01-02T03:04:05+00:00");
    EXPECT_EQ(timeutil::format_rfc3339(at(base + 120000)), "2024-01-02T03:04:05.120+00:00");
    EXPECT_EQ(timeutil::format_rfc3339(at(base + 123456)), "2024-01-02T03:04:05.123456+00:00");
    EXPECT_EQ(timeutil::format_rfc3339(at(base + 1)), "2024-01-02T03:04:05.000001+00:00");
    EXPECT_EQ(timeutil::format_rfc3339(at(0)), "1970-01-01T00:00:00+00:00");
}

TEST(Rfc3339, ParsesOffsetsAndRejectsGarbage) {
    auto p = timeutil::parse_rfc3339("2024-01-02T05:04:05.5+02:00");
    ASSERT_TRUE(p.ok());
    EXPECT_EQ(timeutil::to_millis(*p), 1704164645500LL);
    auto z = timeutil::parse_rfc3339("2024-01-02T03:04:05Z");
    ASSERT_TRUE(z.ok());
    EXPECT_EQ(timeutil::to_seconds(*z), 1704164645LL);
    for (const char* bad : {"", "2024-01-02", "2024-13-02T03:04:05Z", "2024-01-02T03:04:05", "2024-01-02T03:04:05Zx",
                            "2024-02-30T00:00:00Z"})
        EXPECT_FALSE(timeutil::parse_rfc3339(bad).ok()) << bad;
    // Round trip.
    auto now = timeutil::now();
    auto back = timeutil::parse_rfc3339(timeutil::format_rfc3339(now));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->time_since_epoch().count(), now.time_since_epoch().count());
}
