/*
 * Tests the strict JSON readers and their helpers against nlohmann's own parser. Two templates
 * carry the comparison: one parses a text with both readers, and where both accept it the other
 * walks the two trees side by side. They serve the tables of small documents, the recorded streams
 * and the large generated input. Repeated keys and nesting past 512 levels, where the strict
 * readers refuse input on their own terms, are checked directly, as are integer conversion and
 * UTF-8 repair.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <optional>

#include "util/json.h"
#include "util/time.h"

using namespace corvanta;

namespace {

// Equal values of equal types all the way down (== alone takes 1 for 1u).
template <class J>
void expect_same(const J& got, const J& want, const std::string& where) {
    // nlohmann stores 0 as unsigned and -0 as a signed integer, so a reader that loses the
    // distinction fails here. A failed ASSERT returns from this call only; the caller goes on to
    // the next sibling.
    ASSERT_EQ(got.type(), want.type()) << where << ": " << got.dump() << " / " << want.dump();
    if (got.is_object()) {
        // The loop below tests only b against its end, so equal sizes are what keep a from running
        // past its own.
        ASSERT_EQ(got.size(), want.size()) << where;
        auto a = got.begin();
        for (auto b = want.begin(); b != want.end(); ++a, ++b) {
            // Members are paired by position, so for a type that keeps insertion order a changed
            // order fails as well as a changed name.
            ASSERT_EQ(a.key(), b.key()) << where;
            expect_same(a.value(), b.value(), where + "." + b.key());
        }
    } else if (got.is_array()) {
        ASSERT_EQ(got.size(), want.size()) << where;
        for (std::size_t i = 0; i < want.size(); ++i)
            expect_same(got[i], want[i], where + "[" + std::to_string(i) + "]");
    } else {
        EXPECT_EQ(got.dump(), want.dump()) << where;
        // 0.0 == -0.0 holds for doubles, so the sign is compared by its bit.
        if (got.is_number_float()) {
            EXPECT_EQ(std::signbit(got.template get<double>()), std::signbit(want.template get<double>())) << where;
        }
    }
}

// What nlohmann's own reader makes of a document without repeated keys.
template <class J>
void expect_read_as_nlohmann_reads(const std::string& text) {
    // Stays empty when nlohmann throws, which is how the code below knows that the document must
    // be refused.
    std::optional<J> want;
    std::string why;
    try {
        want = J::parse(text);
    } catch (const std::exception& e) {
        // Kept because a refusal has to carry nlohmann's exact message, not merely be a refusal.
        why = e.what();
    }
    // The lambda lets one const result come from either reader; if constexpr compiles only the
    // branch whose return type fits J.
    Result<J> got = [&] {
        if constexpr (std::is_same_v<J, json::Json>)
            return json::parse_strict(text);
        else
            return json::parse_strict_ordered(text);
    }();
    // Failure messages quote at most 120 characters, so the generated documents of many kilobytes
    // don't flood the output.
    const std::string shown = text.substr(0, 120);
    if (!want) {
        ASSERT_FALSE(got.ok()) << shown;
        EXPECT_EQ(got.error(), why) << shown;
        return;
    }
    ASSERT_TRUE(got.ok()) << shown << ": " << got.error();
    expect_same(*got, *want, shown);
}

}  // namespace

TEST(StrictJson, ReadsEveryDocumentAsNlohmannDoes) {
    // No document here may repeat a key within one object: nlohmann accepts that and the strict
    // readers don't, so the comparison would fail. The elements are std::string so that texts with
    // a NUL keep their full length; "{}\0" is given as 3 bytes and would shrink to a valid "{}" as
    // a C string.
    const std::vector<std::string> cases = {
        // numbers: signs, the edges of 64 bits, floats near and past the double's range
        "0",
        "-0",
        "[-0]",
        "[-0.0]",
        "[0.0, 1.5, -2.25e-3, 1E2, 1e+2]",
        "[9223372036854775807]",
        "[9223372036854775808]",
        "[-9223372036854775808]",
        "[-9223372036854775809]",
        "[18446744073709551615]",
        "[18446744073709551616]",
        "[123456789012345678901234567890]",
        "[1e308, 1.7976931348623157e308]",
        "[1e400]",
        "[-1e400]",
        "[1e-400]",
        "[4.9e-324, 2.2250738585072011e-308]",
        "[0.1, 0.30000000000000004]",
        "[01]",
        "[1.]",
        "[.5]",
        "[-]",
        "[1e]",
        "[+1]",
        "[0x10]",
        "[NaN]",
        "[Infinity]",
        "[1,-0]",
        "{\"a\": -0 }",
        "[\"x-0\", 0]",
        "[\"-0\", -0e0, -0.5]",
        // strings: escapes, surrogates, control and invalid bytes
        R"(["\u0000", "\"\\\/\b\f\n\r\t", "\u00e9\u4e2d", "\ud83d\ude00"])",
        R"(["\ud800"])",
        R"(["\udc00"])",
        R"(["\ud800\u0041"])",
        "[\"a\x01\"]",
        "[\"\xff\"]",
        "[\"\xc3\"]",
        "[\"\xed\xa0\x80\"]",
        R"(["\x"])",
        "[\"caf\xc3\xa9\"]",
        R"(["unterminated)",
        // structure
        "",
        " ",
        "\n{}\n",
        "  {}  ",
        "{} x",
        "[1] [2]",
        "{\"a\":1,}",
        "[1,]",
        "[,1]",
        "{\"a\"}",
        "{1:2}",
        "[",
        "]",
        "{\"\":1}",
        "[[],{},[{}]]",
        "\xef\xbb\xbf{}",
        "true",
        "false",
        "null",
        "\"text\"",
        "[truex]",
        "[nul]",
        "{\"b\":1,\"a\":{\"d\":[1,2],\"c\":null}}",
        // bytes that are no JSON blank, and a NUL after or inside a document
        "\f[]",
        "\v[]",
        "[1,\f2]",
        "[1,\r\n\t 2]",
        std::string("{}\0", 3),
        std::string("[\"a\0b\"]", 7),
        std::string("[1\0]", 4),
        "[\"\xc2\xa0\"]",
        "[1]\xc2\xa0",
        // the agent's own shapes
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"hi\n"}],"usage":{"input_tokens":3}},"session_id":"5a1b"})",
    };
    for (const auto& text : cases) {
        expect_read_as_nlohmann_reads<json::Json>(text);
        expect_read_as_nlohmann_reads<json::OJson>(text);
    }
    // Every line of the recorded agent streams.
    const auto recorded = std::filesystem::path(CORVANTA_SOURCE_DIR) / "tests/fixtures/claude_stream";
    // Counts lines over all the files, so that an empty folder can't let the loop pass without
    // comparing anything.
    int lines = 0;
    for (const auto& file : std::filesystem::directory_iterator(recorded)) {
        std::ifstream in(file.path());
        for (std::string line; std::getline(in, line); ++lines) {
            expect_read_as_nlohmann_reads<json::Json>(line);
            expect_read_as_nlohmann_reads<json::OJson>(line);
        }
    }
    EXPECT_GT(lines, 20);
}

TEST(StrictJson, LargeAndDeepDocumentsReadTheSame) {
    // Past the size the fast reader keeps buffers for, and nesting at the limit.
    std::string big = "[";
    // The first element gets no comma. 40000 elements come to 788891 bytes, about three times the
    // 262144 asserted below.
    for (int i = 0; i < 40000; ++i) big += std::string(i ? "," : "") + R"({"n":)" + std::to_string(i) + R"(,"t":"x"})";
    big += "]";
    ASSERT_GT(big.size(), 256u * 1024);
    expect_read_as_nlohmann_reads<json::Json>(big);
    const std::string at_limit = std::string(512, '[') + std::string(512, ']');
    expect_read_as_nlohmann_reads<json::Json>(at_limit);
    // Both texts are 513 levels deep. The second has only 512 arrays, with the object around them
    // as the extra level, so it shows that objects count towards the limit too.
    for (const std::string& too_deep : {std::string(513, '[') + std::string(513, ']'),
                                        std::string("{\"a\":") + std::string(512, '[') + std::string(512, ']') + "}"}) {
        auto r = json::parse_strict(too_deep);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), "nesting deeper than 512 levels");
    }
    // A repeated key deep in a document the fast reader takes whole.
    auto dup = json::parse_strict(R"({"a":[{"b":1,"c":{"d":1,"d":2}}]})");
    // The repeated key sits in an object inside an object inside an array; the message names the
    // key alone, without its path.
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.error(), "duplicate key `d`");
}

TEST(StrictJson, RejectsDuplicateKeysAtAnyDepthAndTrailingText) {
    struct Case {
        const char* text;
        bool ok;
    };
    // Blanks after the document are accepted, other text is not, and empty input is an error
    // rather than a null value.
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
    // 200000 open brackets could exhaust the stack of a reader that recurses without a limit; the
    // test needs an ordinary error back instead.
    std::string deep(200000, '[');
    deep += std::string(200000, ']');
    auto r = json::parse_strict(deep);
    ASSERT_FALSE(r.ok());
    // Matches only the start of the message, so this test doesn't depend on the limit's number.
    EXPECT_NE(r.error().find("nesting deeper than"), std::string::npos);
    std::string fine = std::string(100, '[') + std::string(100, ']');
    EXPECT_TRUE(json::parse_strict(fine).ok());
}

TEST(StrictJson, ExactIntegers) {
    // The parser stores 600 as unsigned, so the conversion has to take that type too. 600.0 is
    // refused for being a float although its value is whole, and 18446744073709551615 gives no
    // value instead of wrapping to -1.
    EXPECT_EQ(json::as_int64(json::Json::parse("600")), 600);
    EXPECT_FALSE(json::as_int64(json::Json::parse("600.0")));
    EXPECT_FALSE(json::as_int64(json::Json::parse("18446744073709551615")));
    EXPECT_EQ(json::as_int64(json::Json::parse("-9223372036854775808")), INT64_MIN);
    EXPECT_FALSE(json::as_int64(json::Json::parse("\"1\"")));
}

TEST(StrictJson, DumpReplacesInvalidUtf8InsteadOfThrowing) {
    // The literal is split because a hex escape takes in all the hex digits after it: "\xffb"
    // would be read as one escape, b included.
    json::Json v = std::string(
        "a\xff"
        "b");
    // The invalid byte becomes the three bytes of U+FFFD and its neighbours stay; nlohmann's
    // dump() throws on such a string by default.
    EXPECT_EQ(json::dump(v),
              "\"a\xEF\xBF\xBD"
              "b\"");
    // The complete two-byte character is kept, while the lead byte cut off at the end turns into
    // one replacement character.
    EXPECT_EQ(json::sanitize_utf8("\xc3\xa9\xc3"), "\xc3\xa9\xEF\xBF\xBD");
    EXPECT_TRUE(json::is_valid_utf8("\xe2\x82\xac"));
    EXPECT_FALSE(json::is_valid_utf8("\xed\xa0\x80"));  // surrogate half
    EXPECT_FALSE(json::is_valid_utf8("\xc0\xaf"));      // overlong
}
