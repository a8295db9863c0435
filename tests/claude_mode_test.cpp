// Agent mode in the store file and its two commands.
#include <gtest/gtest.h>

#include "bedrock.h"
#include "claude_mode.h"
#include "support/support.h"
#include "support/token_server.h"
#include "util/json.h"

namespace corvanta {
namespace {

using claude_mode::ClaudeMode;
using json::Json;
using testing::LogCapture;
using testing::TestApp;

using claude_mode::kTarget;

class ClaudeModeTest : public testing::StoreFileTest {
protected:
    Reply call(const std::string& name, const Json& args = Json::object()) {
        return testing::call_module_command(claude_mode::register_commands, app(), name, args);
    }
};

struct ReadCase {
    const char* name;
    const char* store;  // nullptr: no store file
    ClaudeMode expected;
    const char* warning;  // nullptr: no warning record
};
void PrintTo(const ReadCase& c, std::ostream* os) { *os << c.name; }

class ReadModeTest : public ClaudeModeTest, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(ReadModeTest, Reads) {
    const ReadCase& c = GetParam();
    if (c.store) seed(c.store);
    LogCapture logs;
    EXPECT_EQ(claude_mode::get_claude_mode(app()), c.expected);
    EXPECT_EQ(*call("get_current_claude_mode"), std::string("\"") + claude_mode::to_text(c.expected) + "\"");
    auto warnings = testing::target_messages(logs, kTarget, logger::Level::Warn);
    if (c.warning) {
        ASSERT_EQ(warnings.size(), 2u);  // one per read
        EXPECT_EQ(warnings[0], c.warning);
    } else {
        EXPECT_TRUE(testing::target_messages(logs, kTarget).empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ReadModeTest,
    ::testing::Values(ReadCase{"no_file", nullptr, ClaudeMode::Managed, nullptr},
                      ReadCase{"no_settings", R"({"toolStates":{}})", ClaudeMode::Managed, nullptr},
                      ReadCase{"settings_not_object", R"({"settings":"byok"})", ClaudeMode::Managed, nullptr},
                      ReadCase{"mode_not_text", R"({"settings":{"claudeMode":1}})", ClaudeMode::Managed, nullptr},
                      ReadCase{"managed", R"({"settings":{"claudeMode":"managed"}})", ClaudeMode::Managed, nullptr},
                      ReadCase{"byok", R"({"settings":{"claudeMode":"byok"}})", ClaudeMode::Byok, nullptr},
                      ReadCase{"upper_case", R"({"settings":{"claudeMode":"BYOK"}})", ClaudeMode::Managed,
                               "Unknown Claude mode: BYOK, defaulting to Managed"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ClaudeModeTest, SetKeepsOtherSettings) {
    seed(
        R"({"settings":{"claudeBinaryPath":"/usr/bin/claude","analytics":true},"toolStates":{"x":{"isEnabled":true}}})");
    LogCapture logs;
    EXPECT_EQ(*call("set_claude_mode_command", {{"mode", "byok"}}), "null");
    Json stored = on_disk();
    EXPECT_EQ(stored["settings"],
              Json::parse(R"({"claudeBinaryPath":"/usr/bin/claude","analytics":true,"claudeMode":"byok"})"));
    EXPECT_EQ(stored["toolStates"], Json::parse(R"({"x":{"isEnabled":true}})"));
    EXPECT_EQ(claude_mode::get_claude_mode(app()), ClaudeMode::Byok);
    EXPECT_EQ(
        testing::target_messages(logs, kTarget, logger::Level::Info),
        (std::vector<std::string>{"Claude mode set to: Byok", "Switching to BYOK mode, clearing Bedrock token cache"}));

    EXPECT_EQ(*call("set_claude_mode_command", {{"mode", "managed"}}), "null");
    EXPECT_EQ(on_disk()["settings"]["claudeMode"], "managed");
}

TEST_F(ClaudeModeTest, SettingsOfAnotherTypeIsReplaced) {
    seed(R"({"settings":"oops"})");
    ASSERT_TRUE(claude_mode::set_claude_mode(app(), ClaudeMode::Managed).ok());
    EXPECT_EQ(on_disk()["settings"], Json::parse(R"({"claudeMode":"managed"})"));
}

TEST_F(ClaudeModeTest, InvalidModeChangesNothing) {
    const std::string initial = R"({"settings":{"claudeMode":"managed"}})";
    seed(initial);
    LogCapture logs;
    for (const char* text : {"Byok", "MANAGED", "", " byok"}) {
        auto r = call("set_claude_mode_command", {{"mode", text}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), std::string("Invalid Claude mode: ") + text);
    }
    EXPECT_EQ(testing::read_file(store_file()), initial);
    EXPECT_TRUE(logs.records().empty());
    EXPECT_FALSE(call("set_claude_mode_command", {{"mode", 1}}).ok());
}

TEST_F(ClaudeModeTest, SaveFailureKeepsCache) {
    auto state = std::make_shared<bedrock::BedrockTokenState>();
    app().states().manage(state);
    state->set_cached(bedrock::CachedToken{{"tok", "us-east-1", 600, "2999-01-01T00:00:00Z"}, "access"});
    ASSERT_EQ(claude_mode::get_claude_mode(app()), ClaudeMode::Managed);  // opens the store
    fs::remove_all(app().paths().data_dir);
    testing::write_file(app().paths().data_dir, "not a folder");

    auto r = call("set_claude_mode_command", {{"mode", "byok"}});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to save Claude mode: ", 0), 0u) << r.error();
    EXPECT_TRUE(state->cached().has_value());
}

TEST_F(ClaudeModeTest, ByokEmptiesTheCacheEveryTimeManagedKeepsIt) {
    auto state = std::make_shared<bedrock::BedrockTokenState>();
    app().states().manage(state);
    const bedrock::CachedToken entry{{"tok", "us-east-1", 600, "2999-01-01T00:00:00Z"}, "access"};

    state->set_cached(entry);
    ASSERT_TRUE(call("set_claude_mode_command", {{"mode", "managed"}}).ok());
    ASSERT_TRUE(state->cached().has_value());
    EXPECT_EQ(state->cached()->response, entry.response);

    ASSERT_TRUE(call("set_claude_mode_command", {{"mode", "byok"}}).ok());
    EXPECT_FALSE(state->cached().has_value());

    // Already BYOK: a second switch still empties it.
    state->set_cached(entry);
    ASSERT_TRUE(call("set_claude_mode_command", {{"mode", "byok"}}).ok());
    EXPECT_FALSE(state->cached().has_value());
}

TEST_F(ClaudeModeTest, ByokWithoutRegisteredCacheStillSucceeds) {
    EXPECT_EQ(*call("set_claude_mode_command", {{"mode", "byok"}}), "null");
}

// A switch to BYOK while a token request holds the cache waits for it, and the
// token it fetched is dropped.
TEST_F(ClaudeModeTest, SwitchDuringRequestDropsItsToken) {
    std::atomic<bool> in_request{false};
    testing::TokenServer server([&](const httplib::Request&, httplib::Response& res) {
        in_request = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        res.set_content(
            R"({"token":"fresh","region":"us-east-1","expiresInSeconds":600,"expiresAt":"2999-01-01T00:00:00Z"})",
            "application/json");
    });
    testing::ScopedEnv env("API_BASE_URL", server.base_url().c_str());
    auto state = std::make_shared<bedrock::BedrockTokenState>();
    app().states().manage(state);

    std::thread run(
        [&] { EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("access", std::nullopt, *state), "fresh"); });
    for (int i = 0; i < 500 && !in_request; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(in_request);
    ASSERT_TRUE(call("set_claude_mode_command", {{"mode", "byok"}}).ok());
    run.join();
    EXPECT_FALSE(state->cached().has_value());
}

}  // namespace
}  // namespace corvanta
