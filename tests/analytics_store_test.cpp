// The analytics choice in the store and usage events against a loopback cloud
// service.
#include <gtest/gtest.h>

#include "analytics_store.h"
#include "support/account_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;
using logger::Level;

namespace {

// Checks when a usage event is sent, what its request holds, and how the analytics choice is read,
// migrated and set. The tests seed the settings, call the commands through the dispatcher, then
// look at the requests that reached the loopback service and at the captured log lines. The log
// matters because a skipped or failed event still answers null, so the reply alone can't tell it
// from a delivered one.
struct AnalyticsTest : AccountTest {
    AnalyticsTest() { analytics_store::register_commands(dispatcher); }

    // An absent label or token is left out of the arguments altogether, which is a different case
    // from an empty text.
    Reply send(const std::string& category, std::optional<std::string> label, std::optional<std::string> token) {
        json::Json args = {{"category", category}, {"action", "a"}};
        if (label) args["label"] = *label;
        if (token) args["accessToken"] = *token;
        return call("send_analytics_event", args);
    }
    std::string state() {
        auto r = call("get_analytics_state");
        EXPECT_TRUE(r.ok());
        // The answer is a JSON string, so it is parsed to drop the quotes. A failed call gives "",
        // which equals none of the expected states.
        return r.ok() ? json::parse_strict(*r)->get<std::string>() : "";
    }
    std::size_t analytics_records() {
        std::size_t n = 0;
        for (const auto& line : logs.lines())
            if (line.find("corvanta_lib::analytics_store") != std::string::npos) ++n;
        return n;
    }
};

// The label is itself a JSON text. In the request userId becomes user, while timestamp and extra
// are left out; the null members stay as null.
const char* kLabel = R"({"userId":"u1","timestamp":1700000000000,"claudePath":null,"version":"0.3.0",)"
                     R"("softwareType":"blender","sessionId":null,"mode":"plan","isEditing":false,"success":true,)"
                     R"("toolId":"t1","platform":"linux","message":"hi","extra":{"x":1}})";

}  // namespace

// app_launch goes out whatever the stored choice is, even false. A user_message needs a stored
// true, so an unset choice withholds it.
TEST_F(AnalyticsTest, ConsentMatrix) {
    struct Case {
        json::Json stored;  // null: unset
        std::string category;
        bool sent;
    } cases[] = {
        {nullptr, "app_launch", true}, {nullptr, "user_message", false}, {true, "app_launch", true},
        {true, "user_message", true},  {false, "app_launch", true},      {false, "ai_response", false},
    };
    for (const auto& c : cases) {
        if (c.stored.is_null())
            set_settings(json::Json::object());
        else
            set_settings({{"analytics", c.stored}});
        // The service and the log keep counting over the whole loop, so each case is judged by the
        // difference from these two numbers.
        std::size_t before = cloud.count();
        std::size_t records = analytics_records();
        auto r = send(c.category, kLabel, "bearer-token-0001");
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "null");
        EXPECT_EQ(cloud.count() - before, c.sent ? 1u : 0u) << c.stored.dump() << " " << c.category;
        // A withheld event leaves no record.
        if (!c.sent) {
            EXPECT_EQ(analytics_records(), records);
        }
    }
    auto requests = cloud.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/analytics");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer bearer-token-0001");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");
    // This is the request of the first case, compared as exact text, so the order of the keys
    // counts as well. The action "a" that send() passes does not appear in it.
    EXPECT_EQ(requests[0].body,
              R"({"data":{"claudePath":null,"isEditing":false,"message":"hi","mode":"plan","platform":"linux",)"
              R"("sessionId":null,"softwareType":"blender","success":true,"toolId":"t1","version":"0.3.0"},)"
              R"("eventType":"app_launch","user":"u1"})");
}

// Consent is given here, so only the missing user or token can stop the event. The user is checked
// first: with both missing, the warning is about the user. A label that repeats userId counts as
// having none.
TEST_F(AnalyticsTest, MissingUserOrToken) {
    set_settings({{"analytics", true}});
    const std::string no_user = "Analytics event skipped - no user ID provided (user not authenticated)";
    const std::string no_token = "Analytics event skipped - no access token provided (user not authenticated)";
    struct Case {
        std::optional<std::string> label, token;
        std::string warning;
    } cases[] = {
        {std::nullopt, "t0000000", no_user},
        {"not json", "t0000000", no_user},
        {R"({"userId":""})", "t0000000", no_user},
        {R"({"userId":5})", "t0000000", no_user},
        {R"(["userId","u1"])", "t0000000", no_user},
        {R"({"userId":"u1","userId":"u2"})", "t0000000", no_user},
        {R"({"userId":"u1"})", std::nullopt, no_token},
        {R"({"userId":"u1"})", "", no_token},
        {std::nullopt, std::nullopt, no_user},
    };
    for (const auto& c : cases) {
        // A capture for each case lets the test demand exactly one line, the warning, with nothing
        // left over from the case before.
        LogCapture own;
        auto r = send("user_message", c.label, c.token);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, "null");
        auto lines = own.lines();
        ASSERT_EQ(lines.size(), 1u) << c.label.value_or("(none)");
        EXPECT_TRUE(own.has(Level::Warn, c.warning)) << lines[0];
    }
    EXPECT_EQ(cloud.count(), 0u);
}

// A failed delivery must not reach the caller: the reply stays a success with null, and the
// failure shows only as an error in the log.
TEST_F(AnalyticsTest, DeliveryFailuresAreLoggedNotReported) {
    cloud.answer(500, "boom");
    auto r = send("app_launch", R"({"userId":"u1"})", "bearer-token-0001");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "null");
    EXPECT_TRUE(logs.has(Level::Error, "Analytics request failed with status: 500 Internal Server Error"));
    // A label with nothing but userId still sends data, as an empty object.
    EXPECT_EQ(cloud.requests().back().body, R"({"data":{},"eventType":"app_launch","user":"u1"})");

    // From here events go to a loopback port where no service is expected to listen, so the
    // connection itself fails rather than the answer.
    ScopedEnv nobody("API_BASE_URL", "http://127.0.0.1:1");
    auto unreachable = send("app_launch", R"({"userId":"u1"})", "bearer-token-0001");
    ASSERT_TRUE(unreachable.ok());
    EXPECT_TRUE(logs.has_containing(Level::Error, "Failed to send analytics event: "));
    // The token never goes out over plain http to another host.
    ScopedEnv remote("API_BASE_URL", "http://example.invalid");
    // The unreachable case has already logged an error with the same opening words, so the count
    // is needed to prove that this call added one more.
    std::size_t errors = logs.messages(Level::Error).size();
    ASSERT_TRUE(send("app_launch", R"({"userId":"u1"})", "bearer-token-0001").ok());
    auto messages = logs.messages(Level::Error);
    ASSERT_EQ(messages.size(), errors + 1);
    EXPECT_TRUE(messages.back().starts_with("Failed to send analytics event: ")) << messages.back();
    // The captured lines of all three failures are searched, since an error text could carry the
    // request's header along.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("bearer-token-0001"), std::string::npos) << line;
}

// The limits are those of a signed 32-bit integer: -2147483648 is accepted and 2147483648 is one
// too many. Null passes like an absent value. The accepted calls have no label or token, so this
// is about reading the arguments only.
TEST_F(AnalyticsTest, ValueMustBeA32BitWholeNumber) {
    for (json::Json value : {json::Json(5), json::Json(-2147483648LL), json::Json(nullptr)}) {
        auto r = call("send_analytics_event", {{"category", "x"}, {"action", "a"}, {"value", value}});
        EXPECT_TRUE(r.ok()) << value.dump();
    }
    for (json::Json value : {json::Json(2147483648LL), json::Json(1.5), json::Json("5")}) {
        auto r = call("send_analytics_event", {{"category", "x"}, {"action", "a"}, {"value", value}});
        ASSERT_FALSE(r.ok()) << value.dump();
        // The error has to name the argument, so that a refusal for another reason does not pass.
        EXPECT_NE(r.error().find("value"), std::string::npos) << r.error();
    }
    EXPECT_FALSE(call("send_analytics_event", {{"category", "x"}}).ok());  // action is required
}

// Earlier settings held an object with a boolean enabled. Reading the state replaces it with the
// bare boolean and drops its other members; a value of any other form reads as unset and is left
// alone.
TEST_F(AnalyticsTest, StateReadingAndTheEarlierForm) {
    EXPECT_EQ(state(), "unset");
    EXPECT_EQ(*call("is_first_run"), "true");

    struct Case {
        json::Json stored;
        std::string state;
        json::Json after;  // the stored value afterwards
    } cases[] = {
        {{{"enabled", true}}, "enabled", true},
        {{{"enabled", false}, {"other", 1}}, "disabled", false},
        {"enabled", "unset", "enabled"},
        {{{"enabled", "yes"}}, "unset", {{"enabled", "yes"}}},
        {nullptr, "unset", nullptr},
        {1, "unset", 1},
        {json::Json::array({true}), "unset", json::Json::array({true})},
    };
    for (const auto& c : cases) {
        set_settings({{"analytics", c.stored}, {"claudeMode", "byok"}});
        // Opened after the seeding, so that it holds only what the reads below log.
        LogCapture own;
        // This read must come before the settings are compared, because reading is what rewrites
        // the old form.
        EXPECT_EQ(state(), c.state) << c.stored.dump();
        EXPECT_EQ(settings(), json::Json({{"analytics", c.after}, {"claudeMode", "byok"}})) << c.stored.dump();
        EXPECT_EQ(own.has(Level::Info, "Migrating analytics from old nested format to new boolean format"),
                  c.stored.is_object() && c.after.is_boolean());
        // It is a first run exactly as long as the choice is unset; a stored "disabled" is a
        // choice too.
        EXPECT_EQ(*call("is_first_run"), c.state == "unset" ? "true" : "false");
        // Migrated once: the next read finds the boolean.
        EXPECT_FALSE(own.lines().size() > 1);
    }
    // A value under settings that is no object reads as unset.
    set_settings(7);
    EXPECT_EQ(state(), "unset");
}

TEST_F(AnalyticsTest, SettingTheChoice) {
    set_settings({{"claudeMode", "byok"}});
    // The two words are matched exactly, so another case or a trailing blank is refused.
    for (const char* bad : {"Enabled", "enabled ", "ENABLED", "", "on"}) {
        auto r = call("set_analytics_state", {{"state", bad}});
        ASSERT_FALSE(r.ok()) << bad;
        EXPECT_EQ(r.error(), "Invalid analytics state. Must be 'enabled' or 'disabled'");
    }
    // None of the refused calls may have written anything, not even an analytics member.
    EXPECT_EQ(settings(), json::Json({{"claudeMode", "byok"}}));
    ASSERT_TRUE(call("set_analytics_state", {{"state", "disabled"}}).ok());
    EXPECT_EQ(state(), "disabled");
    ASSERT_TRUE(call("set_analytics_state", {{"state", "enabled"}}).ok());
    EXPECT_EQ(settings(), json::Json({{"analytics", true}, {"claudeMode", "byok"}}));
    // The consent command changes the same setting, here from true to false, but takes a real
    // boolean: the text "false" is refused below.
    ASSERT_TRUE(call("set_analytics_consent", {{"enabled", false}}).ok());
    EXPECT_EQ(state(), "disabled");
    EXPECT_FALSE(call("set_analytics_consent", {{"enabled", "false"}}).ok());
    EXPECT_FALSE(call("set_analytics_state").ok());
    EXPECT_EQ(*call("is_first_run"), "false");
}
