#include <gtest/gtest.h>
#include <sys/resource.h>

#include <optional>

#include "args.h"
#include "reply.h"

using namespace corvanta;

TEST(ArgsParsing, ByteArraysTakeTheFastPathAndStillReadAsArrays) {
    auto a = Args::parse("x", R"({"zipData":[0,1,255],"mixed":[1,"a"],"nested":[[1],2],"big":[256],"n":{"k":[1,2]}})");
    ASSERT_TRUE(a.ok());
    auto b = a->bytes("zipData");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(*b, (Bytes{0, 1, 255}));
    EXPECT_EQ(json::dump(*a->value("mixed")), R"([1,"a"])");
    EXPECT_EQ(json::dump(*a->value("nested")), R"([[1],2])");
    EXPECT_FALSE(a->bytes("big").ok());
    EXPECT_EQ(json::dump(a->raw()["n"]), R"({"k":[1,2]})");
    EXPECT_FALSE(a->text("zipData").ok());
    EXPECT_FALSE(Args::parse("x", R"({"a":1,"a":2})").ok());
    EXPECT_FALSE(Args::parse("x", "{\"a\":" + std::string(100000, '[') + std::string(100000, ']') + "}").ok());
    EXPECT_FALSE(Args::parse("x", R"({"a":[1,2],"a":[3]})").ok());
    EXPECT_EQ(*reply_bytes(Bytes{0, 9, 10, 99, 100, 255}), "[0,9,10,99,100,255]");
}

// Bytes in the binary form of the bridge come back byte for byte; a form
// that does not decode is refused by the byte reader, not taken as bytes.
TEST(ArgsParsing, BinaryFormRoundTripsEveryByte) {
    for (std::size_t size :
         {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{256 * 7 + 1}}) {
        Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>((i * 167 + 13) % 256);
        auto raw = reply_binary(data);
        ASSERT_TRUE(raw.ok() && is_binary_reply(*raw));
        EXPECT_EQ(binary_reply_data(*raw), std::string_view(reinterpret_cast<const char*>(data.data()), size));
        auto a =
            Args::parse("extract_tool_zip", R"({"softwareType":"blender","zipData":)" + binary_reply_json(*raw) + "}");
        ASSERT_TRUE(a.ok()) << a.error();
        EXPECT_EQ(*a->bytes("zipData"), data) << size;
        EXPECT_EQ(*a->text("softwareType"), "blender");
    }
    // Bytes handed over as they are (the binary path) read as any others,
    // under a key the arguments do not hold already; no JSON answer is raw.
    auto added = Args::parse("extract_tool_zip", R"({"softwareType":"blender"})");
    ASSERT_TRUE(added.ok());
    EXPECT_TRUE(added->add_bytes("zipData", Bytes{0, 255}).ok());
    EXPECT_EQ(added->add_bytes("softwareType", Bytes{1}).error(),
              "invalid args `softwareType` for command `extract_tool_zip`: duplicate field `softwareType`");
    EXPECT_FALSE(added->add_bytes("zipData", Bytes{1}).ok());
    EXPECT_EQ(*added->bytes("zipData"), (Bytes{0, 255}));
    for (const Reply& r : {reply_null(), reply_text("a"), reply_json(json::Json::array()), reply_bytes(Bytes{0})})
        EXPECT_FALSE(is_binary_reply(*r));
    // Only values directly under the arguments object are bytes; the form
    // inside another value or inside a text stays what it is.
    auto kept = Args::parse("x", R"({"n":{"k":{"$bytes":"AAE="}},"t":"{\"$bytes\":\"AAE=\"}","b":{"$bytes":"AAE="}})");
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(json::dump(*kept->value("n")), R"({"k":{"$bytes":"AAE="}})");
    EXPECT_EQ(*kept->text("t"), R"({"$bytes":"AAE="})");
    EXPECT_EQ(*kept->bytes("b"), (Bytes{0, 1}));
    for (const char* bad : {R"({"zipData":{"$bytes":"#0"}})", R"({"zipData":{"$bytes":"not base64!"}})",
                            R"({"zipData":{"$bytes":"AAAA","x":1}})", R"({"zipData":{"$bytes":7}})"}) {
        auto a = Args::parse("extract_tool_zip", bad);
        ASSERT_TRUE(a.ok()) << bad;
        auto b = a->bytes("zipData");
        ASSERT_FALSE(b.ok()) << bad;
        EXPECT_EQ(b.error(),
                  "invalid args `zipData` for command `extract_tool_zip`: invalid type: map, expected a sequence");
    }
}

// The binary form is read exactly as the JSON says: what would make the text
// invalid JSON is refused, a value that does not decode keeps its own text,
// and no value can stand in for another's bytes.
TEST(ArgsParsing, BinaryFormsReadExactlyAsTheJsonSays) {
    // Invalid JSON inside or around a base64 text is refused as such.
    for (std::string bad :
         {std::string(R"({"a":{"$bytes":"QU)") + '\n' + R"(FB"}})",
          std::string(R"({"a":{"$bytes":"QU)") + '\x01' + R"(FB"}})", std::string(R"({"a":{"$bytes":"QUFB"},})"),
          std::string(R"({"a":{"$bytes":"QUFB"})"), std::string(R"({"a":{"$bytes":"QUFB"}} x)")}) {
        EXPECT_FALSE(Args::parse("x", bad).ok()) << bad;
    }
    struct Case {
        const char* text;
        const char* key;
        std::optional<std::string> bytes;  // else the value as JSON
        const char* json;
    };
    const Case cases[] = {
        {R"({"a":{"$bytes":"#0\/"},"b":{"$bytes":"QUFB"}})", "a", std::nullopt, R"({"$bytes":"#0/"})"},
        {R"({"a":{"$bytes":"#0\/"},"b":{"$bytes":"QUFB"}})", "b", "AAA", nullptr},
        {R"({"a":{"$bytes":"#1"},"b":{"$bytes":"QUJD"},"c":{"$bytes":"QUFB"}})", "a", std::nullopt,
         R"({"$bytes":"#1"})"},
        {R"({"a":{"$bytes":"#1"},"b":{"$bytes":"QUJD"},"c":{"$bytes":"QUFB"}})", "c", "AAA", nullptr},
        {R"({"a":{"$bytes":"QUF"},"b":{"$bytes":"QUJD"}})", "a", std::nullopt, R"({"$bytes":"QUF"})"},
        {R"({"a":{"$bytes":""},"b":{"$bytes":"QUJD"}})", "a", "", nullptr},
        {R"({"a":{"$bytes":""},"b":{"$bytes":"QUJD"}})", "b", "ABC", nullptr},
        {R"({"k":"{\"$bytes\":\"QUFB\"}","a":{ "$bytes" : "QUJD" },"b":{"$bytes":"QUFB"}})", "a", "ABC", nullptr},
        {R"({"k":"{\"$bytes\":\"QUFB\"}","a":{ "$bytes" : "QUJD" },"b":{"$bytes":"QUFB"}})", "b", "AAA", nullptr},
        {R"({"k":"{\"$bytes\":\"QUFB\"}","a":{ "$bytes" : "QUJD" },"b":{"$bytes":"QUFB"}})", "k", std::nullopt,
         R"("{\"$bytes\":\"QUFB\"}")"},
        {R"({"n":[{"$bytes":"QUFB"}],"b":{"$bytes":"QUJD"}})", "b", "ABC", nullptr},
    };
    for (const auto& c : cases) {
        auto a = Args::parse("x", c.text);
        ASSERT_TRUE(a.ok()) << c.text << ": " << a.error();
        if (c.bytes) {
            auto b = a->bytes(c.key);
            ASSERT_TRUE(b.ok()) << c.text << " " << c.key;
            EXPECT_EQ(std::string(b->begin(), b->end()), *c.bytes) << c.text << " " << c.key;
        } else {
            EXPECT_FALSE(a->bytes(c.key).ok()) << c.text << " " << c.key;
            EXPECT_EQ(json::dump(*a->value(c.key)), c.json) << c.text << " " << c.key;
        }
    }
}

namespace {
long peak_rss_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}
}  // namespace

TEST(ArgsParsing, FiftyMegabyteArrayIsReadWithoutAJsonTree) {
    constexpr std::size_t kSize = 50u * 1024 * 1024;
    Bytes data(kSize);
    for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<std::uint8_t>(i * 131 % 256);
    std::string text = "{\"zipData\":" + *reply_bytes(data) + ",\"softwareType\":\"blender\"}";
    long before = peak_rss_kib();
    auto a = Args::parse("extract_tool_zip", text);
    ASSERT_TRUE(a.ok());
    auto b = a->bytes("zipData");
    ASSERT_TRUE(b.ok());
    long grown_mib = (peak_rss_kib() - before) / 1024;
    EXPECT_EQ(*b, data);
    // The bytes themselves are 50 MiB; a JSON tree of them would need ~800 MiB.
    EXPECT_LT(grown_mib, 160) << "peak memory grew by " << grown_mib << " MiB";
}
