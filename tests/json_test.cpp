#include <gtest/gtest.h>

#include "util/json.h"
#include "util/time.h"

using namespace corvanta;

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepthAndTrailingText) {
    struct Case {
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {R"({"a":1,"b":2})", true},     {R"({"a":1,"a":2})", false}, {R"({"x":{"a":1,"a":2}})", false},
        {R"([{"a":1},{"a":2}])", true},  // same key in sibling objects is fine
        {R"({"a":1} x)", false},        {R"({"a":1}   )", true},     {"", false},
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
    json::Json v = std::string(
        "a\xff"
        "b");
    EXPECT_EQ(json::dump(v),
              "\"a\xEF\xBF\xBD"
              "b\"");
    EXPECT_EQ(json::sanitize_utf8("\xc3\xa9\xc3"), "\xc3\xa9\xEF\xBF\xBD");
    EXPECT_TRUE(json::is_valid_utf8("\xe2\x82\xac"));
    EXPECT_FALSE(json::is_valid_utf8("\xed\xa0\x80"));  // surrogate half
    EXPECT_FALSE(json::is_valid_utf8("\xc0\xaf"));      // overlong
}
