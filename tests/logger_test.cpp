#include <gtest/gtest.h>

#include <cstdio>

#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include "logger.h"
#include "support/support.h"
#include "util/files.h"

using namespace corvanta;
using corvanta::testing::read_file;

namespace {

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override { logger::init(dir_.path()); }
    void TearDown() override { logger::shutdown(); }

    std::string contents() const { return read_file(dir_.path() / "corvanta.log"); }

    // The line without its "[date][time]" prefix, after checking that prefix.
    std::vector<std::string> records() const {
        std::vector<std::string> out;
        std::string text = contents();
        static const std::regex prefix(R"(^\[\d{4}-\d{2}-\d{2}\]\[\d{2}:\d{2}:\d{2}\])");
        std::size_t start = 0;
        while (start < text.size()) {
            auto nl = text.find('\n', start);
            std::string line = text.substr(start, nl - start);
            EXPECT_TRUE(std::regex_search(line, prefix)) << line;
            out.push_back(line.substr(22));
            start = nl == std::string::npos ? text.size() : nl + 1;
        }
        return out;
    }

    corvanta::testing::TempDir dir_;
};

}  // namespace

TEST_F(LoggerTest, LogDirectLineFormat) {
    logger::log_direct("SYSTEM_PROMPT", "hello");
    logger::log_direct("CAT", "msg", std::string(""));
    logger::log_direct("CAT", "msg", std::string("a b"));
    auto r = records();
    ASSERT_EQ(r.size(), 3u);
    EXPECT_EQ(r[0], "[corvanta_lib::logger][INFO] [SYSTEM_PROMPT] hello");
    EXPECT_EQ(r[1], "[corvanta_lib::logger][INFO] [CAT] msg | Details: ");
    EXPECT_EQ(r[2], "[corvanta_lib::logger][INFO] [CAT] msg | Details: a b");
}

TEST_F(LoggerTest, LogToTerminalLevelsAndDetails) {
    struct Case {
        const char* record;
        const char* expected;
    };
    const Case cases[] = {
        {R"({"level":"warn","category":"AUTH","message":"Token refresh failed"})",
         "[corvanta_lib::logger][WARN] [AUTH] Token refresh failed "},
        {R"({"level":"error","category":"X","message":"m","details":null})", "[corvanta_lib::logger][ERROR] [X] m "},
        {R"({"level":"Error","category":"X","message":"m"})", "[corvanta_lib::logger][INFO] [X] m "},
        {R"({"level":"debug","category":"X","message":"m"})", "[corvanta_lib::logger][INFO] [X] m "},
        {R"({"level":"","category":"X","message":"m"})", "[corvanta_lib::logger][INFO] [X] m "},
        {R"({"level":"info","category":"X","message":"m","details":"text"})",
         "[corvanta_lib::logger][INFO] [X] m  | Details: \"text\""},
        {R"(["warn","S","arr",7])", "[corvanta_lib::logger][WARN] [S] arr  | Details: 7"},
    };
    for (const auto& c : cases) {
        auto rec = logger::LogMessage::from_json(json::Json::parse(c.record));
        ASSERT_TRUE(rec.ok()) << c.record;
        logger::log_to_terminal(*rec);
    }
    auto r = records();
    ASSERT_EQ(r.size(), std::size(cases));
    for (std::size_t i = 0; i < r.size(); ++i) EXPECT_EQ(r[i], cases[i].expected);
}

TEST_F(LoggerTest, DetailsObjectIsIndentedWithSortedKeys) {
    auto rec = logger::LogMessage::from_json(
        json::Json::parse(R"({"level":"info","category":"SETUP","message":"m","details":{"b":1,"a":[true,null]}})"));
    ASSERT_TRUE(rec.ok());
    logger::log_to_terminal(*rec);
    std::string text = contents();
    auto start = text.find("] [SETUP]");
    ASSERT_NE(start, std::string::npos);
    EXPECT_EQ(text.substr(start + 2),
              "[SETUP] m  | Details: {\n  \"a\": [\n    true,\n    null\n  ],\n  \"b\": 1\n}\n");
}

TEST(LogMessageReading, RejectsBadRecords) {
    const char* bad[] = {
        R"({"level":"info","category":"X"})",
        R"({"level":"info","category":"X","message":5})",
        R"(["info","X","m"])",
        R"(["info","X","m",null,1])",
        R"("text")",
    };
    for (const char* b : bad) EXPECT_FALSE(logger::LogMessage::from_json(json::Json::parse(b)).ok()) << b;
    // A key given twice is refused by the strict reader before the record is built.
    EXPECT_FALSE(json::parse_strict(R"({"level":"info","level":"warn","category":"X","message":"m"})").ok());
    auto extra =
        logger::LogMessage::from_json(json::Json::parse(R"({"level":"info","category":"X","message":"m","other":1})"));
    EXPECT_TRUE(extra.ok());
}

TEST_F(LoggerTest, FileIsRestartedAtTheLimitAndNeverExceedsIt) {
    std::string chunk(900, 'x');
    for (int i = 0; i < 200; ++i) {
        logger::info("corvanta_lib", chunk + std::to_string(i));
        auto size = std::filesystem::file_size(dir_.path() / "corvanta.log");
        ASSERT_LE(size, logger::kMaxLogBytes);
    }
    // The restarted file begins with the record that did not fit.
    std::string text = contents();
    EXPECT_EQ(text.find("[corvanta_lib][INFO] " + chunk), 22u);
    // One oversize record starts a fresh file, cut to fit it.
    std::string huge(50000, 'y');
    logger::info("corvanta_lib", huge);
    text = contents();
    EXPECT_LE(text.size(), logger::kMaxLogBytes);
    EXPECT_EQ(text.find("[corvanta_lib][INFO] yyy"), 22u);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    logger::info("corvanta_lib", "after");
    text = contents();
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1);
    EXPECT_NE(text.find("after"), std::string::npos);
}

// A page's list of records is written with one write, but must give the file
// that writing them one by one gives: the same lines, a credential hidden
// across records, and the restart at the limit on the record that did not fit.
TEST_F(LoggerTest, PageRecordsSentAsAListAreWrittenAsOneByOne) {
    std::vector<logger::LogMessage> list;
    for (int i = 0; i < 60; ++i)
        list.push_back({i % 3 == 0 ? "warn" : "info", "AI RESPONSE",
                        "Received " + std::to_string(i) + " chars " + std::string(900, 'a' + i % 26), std::nullopt});
    list.push_back({"error", "CLAUDE ERROR", "Authorization: Bearer", std::nullopt});
    list.push_back({"error", "CLAUDE ERROR", "pgls1234abcd5678 END", json::Json("v")});
    list.push_back({"info", "SESSION", "last", std::nullopt});
    const auto file = dir_.path() / "corvanta.log";

    for (const auto& record : list) logger::log_to_terminal(record);
    const std::vector<std::string> one_by_one = records();
    logger::shutdown();
    std::filesystem::remove(file);
    logger::init(dir_.path());

    logger::log_to_terminal(list);
    const std::vector<std::string> together = records();
    EXPECT_EQ(together, one_by_one);
    EXPECT_LE(std::filesystem::file_size(file), logger::kMaxLogBytes);
    ASSERT_FALSE(together.empty());
    EXPECT_NE(together.front().find("[AI RESPONSE] Received "), std::string::npos);
    EXPECT_LT(together.size(), list.size());  // the list crossed the limit
    EXPECT_EQ(contents().find("pgls1234abcd5678"), std::string::npos);
}

// However large one record is, the file holds at most its limit: the record
// is cut, says so, and the pages get what the file got.
TEST_F(LoggerTest, OneRecordNeverTakesTheFileOverItsLimit) {
    std::vector<std::string> forwarded;
    logger::set_forwarder([&](logger::Level, std::string_view, std::string_view m) { forwarded.emplace_back(m); });
    struct Case {
        const char* name;
        std::function<void(const std::string&)> log;
        std::size_t bytes;
        const char* unit;  // repeated to make the message
    };
    const std::vector<Case> cases = {
        {"100,000-byte info record", [](const std::string& m) { logger::info("corvanta_lib", m); }, 100000, "m"},
        {"10 MB log_direct details",
         [](const std::string& m) { logger::log_direct("CLAUDE RAW OUTPUT", "Non-JSON Message", m); }, 10u << 20, "d"},
        {"100 MB agent line",
         [](const std::string& m) { logger::log_direct("CLAUDE RAW OUTPUT", "Non-JSON Message", m); }, 100u << 20, "x"},
        {"10 MB page record",
         [](const std::string& m) {
             logger::log_to_terminal(logger::LogMessage{"error", "CLAUDE ERROR", m, std::nullopt});
         },
         10u << 20, "p"},
        // Two- and three-byte characters: the cut never splits one.
        {"1 MB of accented text", [](const std::string& m) { logger::warn("corvanta_lib", m); }, 1u << 20, "\xc3\xa9"},
        {"1 MB of CJK text", [](const std::string& m) { logger::warn("corvanta_lib", m); }, 1u << 20, "\xe6\x96\x87"},
    };
    for (const auto& c : cases) {
        logger::info("corvanta_lib", "before");
        std::string message;
        message.reserve(c.bytes + 3);
        while (message.size() < c.bytes) message += c.unit;
        const std::size_t total = message.size();
        forwarded.clear();
        c.log(message);
        message.clear();
        message.shrink_to_fit();
        const std::string text = contents();
        EXPECT_LE(text.size(), logger::kMaxLogBytes) << c.name;
        ASSERT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << c.name << ": the record starts a fresh file";
        EXPECT_TRUE(json::is_valid_utf8(text)) << c.name;
        static const std::regex notice(R"( \[record cut: (\d+) of (\d+) bytes shown\]\n$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(text, m, notice)) << c.name << ": " << text.substr(text.size() - 100);
        // The whole record counted: the message and what the record put around it.
        EXPECT_GE(std::stoull(m[2]), total) << c.name;
        ASSERT_EQ(forwarded.size(), 1u) << c.name;
        EXPECT_EQ(forwarded[0] + "\n", text.substr(text.find("] ", 22) + 2)) << c.name;
        // Filled up to the limit, less than one character and the notice.
        EXPECT_GT(text.size(), logger::kMaxLogBytes - 80) << c.name;
    }
    logger::set_forwarder(nullptr);
}

// A secret that the limit would cut in half is hidden whole first: no part
// of it is left to read before the cut.
TEST_F(LoggerTest, RecordsAreRedactedBeforeTheyAreCut) {
    const std::string secret = "stretch-secret-" + std::string(200, 'q') + "-end";
    logger::register_secret(secret);
    const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJ" + std::string(3000, 'P') + ".c2lnbmF0dXJl";
    for (std::size_t at : {39900u, 39950u, 39990u, 40000u, 40050u}) {
        for (const std::string& hidden : {secret, std::string("Bearer abcdefghijklmnopqrstuvwxyz0123"), jwt}) {
            logger::info("corvanta_lib", std::string(at, 'a') + hidden + std::string(1000, 'b'));
            const std::string text = contents();
            EXPECT_EQ(text.find("qqqqqq"), std::string::npos) << at;
            EXPECT_EQ(text.find("abcdefgh"), std::string::npos) << at;
            EXPECT_EQ(text.find("PPPPPP"), std::string::npos) << at;
            EXPECT_LE(text.size(), logger::kMaxLogBytes);
        }
    }
}

// A page logs a text line by line, each line a record: a credential on the
// line after its scheme word is hidden as on one line, per category.
TEST_F(LoggerTest, PageRecordsHideACredentialOnTheRecordAfterItsSchemeWord) {
    auto page = [](const char* category, const std::string& message) {
        logger::log_to_terminal(logger::LogMessage{"error", category, message, std::nullopt});
    };
    page("CLAUDE ERROR", "Authorization: Bearer");
    page("SESSION", "Started: unknown");  // another category in between
    page("CLAUDE ERROR", "pgln1234abcd5678 END");
    page("CLAUDE ERROR", "Authorization: Bearer ");
    page("CLAUDE ERROR", "");
    page("CLAUDE ERROR", "  pgcr1234abcd5678");
    // Only right after the scheme word, and only in its own category.
    page("AUTH", "the word bearer");
    page("SESSION", "unrelated1234word");
    page("AUTH", "done");
    page("AUTH", "keptword12345678");
    const std::string text = contents();
    EXPECT_EQ(text.find("pgln1234abcd5678"), std::string::npos) << text;
    EXPECT_EQ(text.find("pgcr1234abcd5678"), std::string::npos) << text;
    EXPECT_NE(text.find("[CLAUDE ERROR] [REDACTED] END "), std::string::npos) << text;
    EXPECT_NE(text.find("[SESSION] unrelated1234word "), std::string::npos) << text;
    EXPECT_NE(text.find("[AUTH] keptword12345678 "), std::string::npos) << text;
}

// The restart must close the old descriptor once: a second close would hit
// whatever file another thread opened meanwhile under the same number.
TEST_F(LoggerTest, RestartsNeverTouchAFileAnotherThreadHasOpen) {
    const auto target = dir_.path() / "other" / "data.json";
    std::filesystem::create_directories(target.parent_path());
    std::atomic<bool> done{false};
    int wrong = 0;
    int writes = 0;
    std::thread writer([&] {
        while (!done.load()) {
            const std::string body = "{\"n\":" + std::to_string(writes) + "}";
            auto w = files::write_atomic(target, body, 0600);
            if (!w.ok() || read_file(target) != body) ++wrong;
            ++writes;
        }
    });
    // Each record past the first takes the file over its limit.
    const std::string record(logger::kMaxLogBytes / 2 + 1, 'r');
    for (int i = 0; i < 5000; ++i) logger::info("corvanta_lib", record);
    done = true;
    writer.join();
    EXPECT_EQ(wrong, 0) << "of " << writes << " writes";
    EXPECT_EQ(contents().find("[corvanta_lib][INFO] r"), 22u);
}

TEST_F(LoggerTest, SecretsAndJwtShapedTextsNeverReachTheFile) {
    const std::string secret = "sk-ant-very-secret-value-123";
    logger::register_secret(secret);
    const std::string jwt = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyIiwiZXhwIjoxfQ.c2lnbmF0dXJlLWJ5dGVz";
    logger::log_direct("AUTH", "token " + secret + " used", "Bearer abcdefghijklmnop and " + jwt);
    auto rec = logger::LogMessage::from_json(json::Json::parse(
        R"({"level":"info","category":"AUTH","message":"x","details":{"id_token":")" + jwt + R"("}})"));
    ASSERT_TRUE(rec.ok());
    logger::log_to_terminal(*rec);
    std::string text = contents();
    EXPECT_EQ(text.find(secret), std::string::npos);
    EXPECT_EQ(text.find(jwt), std::string::npos);
    EXPECT_EQ(text.find("abcdefghijklmnop"), std::string::npos);
    EXPECT_NE(text.find("[REDACTED]"), std::string::npos);
    EXPECT_NE(text.find("token [REDACTED] used"), std::string::npos);
}

namespace {

// One secret of each kind, as it stands in a record, and the part of it that
// must never reach the file.
struct SecretKind {
    const char* name;
    std::string text;
    std::vector<std::string> hidden;
};

std::vector<SecretKind> secret_kinds() {
    return {
        {"api key", "key sk-ant-api03-Zq8xW2vN5mK7pL1r_T4y", {"Zq8xW2vN5mK7pL1r_T4y"}},
        {"bearer after a blank", "Authorization: Bearer abcd1234efgh5678", {"abcd1234efgh5678"}},
        {"bearer after a tab", "Authorization: Bearer\tqrst1234uvwx5678", {"qrst1234uvwx5678"}},
        {"bearer after a line feed", "Authorization: bearer\nmnop1234ijkl5678", {"mnop1234ijkl5678"}},
        {"bearer in text that is already escaped", R"({"h":"Bearer\tfghi1234jklm5678"})", {"fghi1234jklm5678"}},
        {"bearer after an escaped tab code", R"({"h":"Bearer\u0009esct1234abcd5678"})", {"esct1234abcd5678"}},
        {"bearer after an escaped blank code", R"({"h":"Bearer\u0020escb1234abcd5678"})", {"escb1234abcd5678"}},
        {"bearer, CR LF, then the token", "Authorization: Bearer\r\ncrlf1234abcd5678", {"crlf1234abcd5678"}},
        {"own link quoted by a parse error",
         R"(Failed to parse URL: "corvanta://auth/callback?code=linkcode12345&state=st4t3v4lue#x" cannot be parsed)",
         {"linkcode12345", "st4t3v4lue"}},
        {"jwt", "id eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1c2VyIn0.c2lnbmF0dXJl", {"eyJzdWIiOiJ1c2VyIn0", "c2lnbmF0dXJl"}},
        {"inherited Bedrock token", "token bedrock-inherited-77f1c0de9a", {"bedrock-inherited-77f1c0de9a"}},
        {"inherited API key", "key plain-inherited-key-31e0b9", {"plain-inherited-key-31e0b9"}},
        // The shorter one sorts after the longer one, and each contains or
        // overlaps the other.
        {"registered pair",
         "codes alpha-zeta-secret-4242 and zeta-secret-4242-omega",
         {"alpha-", "-omega", "zeta-secret"}},
    };
}

}  // namespace

TEST_F(LoggerTest, AJsonLineIsReadDecodedWhereItsEscapesCanHideASecret) {
    // A line whose escapes stand for nothing a secret is made of is written as
    // read; one whose escaped text holds a registered secret only decoded is
    // still hidden.
    logger::init(dir_.path());
    logger::register_secret("quote\"in-secret-5150");
    logger::register_secret("tab\tin-secret-6160");
    struct Case {
        const char* what;
        std::string text;
        std::string hidden;
    };
    for (const auto& c : std::vector<Case>{{"a quote inside", "x quote\"in-secret-5150 y\n", "in-secret-5150"},
                                           {"a tab inside", "x tab\tin-secret-6160 y", "in-secret-6160"},
                                           {"no secret", "line 1\n\"quoted\"", ""}}) {
        logger::shutdown();
        std::filesystem::remove(dir_.path() / "corvanta.log");
        logger::init(dir_.path());
        const json::Json v{{"type", "assistant"}, {"text", c.text}};
        const std::string line = json::dump(v);
        logger::log_direct_json_line("CAT", "m", line, v);
        const std::string text = contents();
        if (c.hidden.empty()) {
            EXPECT_NE(text.find(line), std::string::npos) << c.what << ":\n" << text;
        } else {
            EXPECT_EQ(text.find(c.hidden), std::string::npos) << c.what << ":\n" << text;
            EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << c.what;
        }
    }
}

TEST_F(LoggerTest, EverySecretKindIsHiddenOnEveryRecordPath) {
    // Inherited by the process: known before any agent starts.
    corvanta::testing::ScopedEnv bedrock("AWS_BEARER_TOKEN_BEDROCK", "bedrock-inherited-77f1c0de9a");
    corvanta::testing::ScopedEnv key("ANTHROPIC_API_KEY", " plain-inherited-key-31e0b9\n");
    logger::init(dir_.path());
    logger::register_secret("zeta-secret-4242");
    logger::register_secret("alpha-zeta-secret-4242");
    logger::register_secret("zeta-secret-4242-omega");

    using Path = std::function<void(const std::string&)>;
    const std::vector<std::pair<const char*, Path>> paths = {
        {"log_direct message", [](const std::string& t) { logger::log_direct("CAT", t); }},
        {"log_direct details", [](const std::string& t) { logger::log_direct("CAT", "m", t); }},
        {"log_direct_json",
         [](const std::string& t) {
             logger::log_direct_json("CAT", "m", json::Json{{"message", {{"content", json::Json::array({t})}}}});
         }},
        {"log_direct_json_line as read",
         [](const std::string& t) {
             const json::Json v{{"message", {{"content", json::Json::array({t})}}}};
             logger::log_direct_json_line("CAT", "m", json::dump(v), v);
         }},
        {"log_direct_json_line spelled in \\u escapes",
         [](const std::string& t) {
             std::string spelled;
             for (unsigned char c : t) {
                 char hex[8];
                 std::snprintf(hex, sizeof hex, "\\u%04x", c);
                 spelled += c < 0x80 ? std::string(hex) : std::string(1, static_cast<char>(c));
             }
             const std::string line = "{\"message\":{\"content\":[\"" + spelled + "\"]}}";
             auto v = json::parse_strict(line);
             ASSERT_TRUE(v.ok()) << line;
             logger::log_direct_json_line("CAT", "m", line, *v);
         }},
        {"log_to_terminal message",
         [](const std::string& t) {
             logger::log_to_terminal(logger::LogMessage{"info", "AUTH", t, std::nullopt});
         }},
        {"log_to_terminal details",
         [](const std::string& t) {
             logger::log_to_terminal(logger::LogMessage{"warn", "AUTH", "m", json::Json{{"header", t}}});
         }},
        {"error record", [](const std::string& t) { logger::error("corvanta_lib::claude_process", "stderr: " + t); }},
        // The agent's raw output: each line a record of its own.
        {"raw output lines",
         [](const std::string& t) {
             logger::LineRedactor lines;
             std::size_t start = 0;
             for (std::size_t nl = t.find('\n'); start <= t.size(); nl = t.find('\n', start)) {
                 std::string line = t.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
                 if (!line.empty() && line.back() == '\r') line.pop_back();
                 logger::log_direct("CLAUDE RAW OUTPUT", "Non-JSON Message", lines.next(line));
                 if (nl == std::string::npos) break;
                 start = nl + 1;
             }
         }},
    };
    std::vector<std::string> forwarded;
    logger::set_forwarder([&](logger::Level, std::string_view, std::string_view m) { forwarded.emplace_back(m); });
    for (const auto& kind : secret_kinds()) {
        for (const auto& [path_name, path] : paths) {
            logger::shutdown();
            std::filesystem::remove(dir_.path() / "corvanta.log");
            logger::init(dir_.path());
            forwarded.clear();
            path(kind.text);
            const std::string text = contents();
            ASSERT_FALSE(forwarded.empty());
            for (const auto& part : kind.hidden) {
                EXPECT_EQ(text.find(part), std::string::npos) << kind.name << " via " << path_name << ":\n" << text;
                EXPECT_EQ(forwarded.back().find(part), std::string::npos) << kind.name << " via " << path_name;
            }
            EXPECT_NE(text.find("[REDACTED]"), std::string::npos) << kind.name << " via " << path_name;
        }
    }
    logger::set_forwarder(nullptr);
}

TEST(LogRedaction, KeepsWhatIsNoSecret) {
    // The core's own masked link stays as it is; a word at a line's end
    // hides only a credential-shaped start of the next line.
    EXPECT_EQ(logger::redact("Deep link corvanta://auth/callback?code=[REDACTED]&x"),
              "Deep link corvanta://auth/callback?code=[REDACTED]&x");
    logger::LineRedactor lines;
    EXPECT_EQ(lines.next("the word bearer"), "the word bearer");
    EXPECT_EQ(lines.next("ok."), "ok.");
    EXPECT_EQ(lines.next("abcdefghijkl"), "abcdefghijkl");
    EXPECT_EQ(lines.next("Bearer"), "Bearer");
    EXPECT_EQ(lines.next(""), "");
    EXPECT_EQ(lines.next("  abcdefghijkl rest"), "  [REDACTED] rest");
    EXPECT_EQ(logger::redact("Bearer short and sk-ant- alone"), "Bearer short and sk-ant- alone");
    EXPECT_EQ(logger::redact("Bearer abcdefghijkl, done"), "Bearer [REDACTED], done");
    logger::register_secret("short");  // too short to be told from a word
    EXPECT_EQ(logger::redact("a short text"), "a short text");
    EXPECT_EQ(logger::redact_json(json::Json{{"n", 1}, {"b", true}, {"k sk-ant-x1", nullptr}}),
              (json::Json{{"n", 1}, {"b", true}, {"k [REDACTED]", nullptr}}));
}
