// The replies of a call: the JSON texts of results, and the two forms of a
// bytes answer (raw with its NUL, or a file taken once) with the bridge's
// {"$bytes":…} form of each. The argument side of the bytes form is in
// args_test.cpp.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "reply.h"
#include "support/archive_support.h"
#include "util/json.h"

using namespace corvanta;

namespace {

TEST(Replies, JsonTextsOfResults) {
    struct Case {
        Reply reply;
        std::string text;
    } cases[] = {
        {reply_null(), "null"},
        {reply_bool(true), "true"},
        {reply_bool(false), "false"},
        {reply_text("a \"quoted\"\nline\\"), R"("a \"quoted\"\nline\\")"},
        {reply_text(std::string("nul\0inside", 10)), R"("nul\u0000inside")"},
        // Bytes that are not UTF-8 cannot reach the page as they are.
        {reply_text("bad \xff byte"), "\"bad \xef\xbf\xbd byte\""},
        {reply_bytes(Bytes{}), "[]"},
        {reply_bytes(Bytes{0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]"},
        {reply_json(json::Json{{"b", 1}, {"a", 2}}), R"({"a":2,"b":1})"},
        {reply_json(json::OJson{{"b", 1}, {"a", 2}}), R"({"b":1,"a":2})"},
    };
    for (const auto& c : cases) {
        ASSERT_TRUE(c.reply.ok());
        EXPECT_EQ(*c.reply, c.text);
        EXPECT_FALSE(is_binary_reply(*c.reply)) << c.text;
        EXPECT_FALSE(take_reply_file(*c.reply).has_value()) << c.text;
    }
}

TEST(Replies, RawBytesKeepEveryByteAndTakeTheBridgeForm) {
    struct Case {
        Bytes data;
        std::string json;
    } cases[] = {
        {Bytes{}, R"({"$bytes":""})"},
        {Bytes{0}, R"({"$bytes":"AA=="})"},
        {Bytes{0, 255}, R"({"$bytes":"AP8="})"},
        {Bytes{'a', 'b', 'c'}, R"({"$bytes":"YWJj"})"},
    };
    for (const auto& c : cases) {
        auto raw = reply_binary(c.data);
        ASSERT_TRUE(raw.ok());
        EXPECT_TRUE(is_binary_reply(*raw));
        EXPECT_EQ(binary_reply_data(*raw),
                  std::string_view(reinterpret_cast<const char*>(c.data.data()), c.data.size()));
        EXPECT_EQ(binary_reply_json(*raw), c.json);
        // A raw answer is no file's name.
        EXPECT_FALSE(take_reply_file(*raw).has_value());
    }
}

TEST(Replies, AFileAnswerIsTakenOnceAndOnlyByItsOwnText) {
    const Bytes data = {'z', 'i', 'p', 0, 1, 2};
    auto first = reply_binary_file(corvanta::testing::bytes_in_file(data));
    auto second = reply_binary_file(corvanta::testing::bytes_in_file(Bytes{'x'}));
    ASSERT_TRUE(first.ok() && second.ok());
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(is_binary_reply(*first));

    // A text that differs in any part names no file.
    std::string altered = *first;
    altered[altered.size() - 2] = altered[altered.size() - 2] == '9' ? '8' : '9';
    for (const std::string& other :
         {altered, first->substr(0, first->size() - 1), first->substr(1), *first + std::string(1, '\0')})
        EXPECT_FALSE(take_reply_file(other).has_value());

    auto taken = take_reply_file(*first);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(corvanta::testing::file_content(*taken), data);
    EXPECT_FALSE(take_reply_file(*first).has_value());

    // The bridge form of a file answer takes the file too.
    EXPECT_EQ(binary_reply_json(*second), R"({"$bytes":"eA=="})");
    EXPECT_FALSE(take_reply_file(*second).has_value());
    // Once taken, the text gives no bytes.
    EXPECT_EQ(binary_reply_json(*first), R"({"$bytes":""})");
}

}  // namespace
