// Bedrock token: request, strict answer reading, cache, error mapping, the run
// step (claude_process's), against a scripted loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "bedrock.h"
#include "claude_mode.h"
#include "claude_process.h"
#include "support/support.h"
#include "support/token_server.h"
#include "util/json.h"
#include "util/time.h"

namespace corvanta {
namespace {

using bedrock::BedrockTokenResponse;
using bedrock::BedrockTokenState;
using json::Json;
using testing::LogCapture;
using testing::TestApp;
using testing::TokenServer;

using bedrock::kTarget;
// Log target of the run step, kept apart from kTarget so that a test can check the records of one
// layer without those of the other.
constexpr const char* kRunTarget = claude_process::kTarget;
// The cache tests place the fake clock relative to this instant: 23:56:59 UTC on the day before
// leaves 181 s, 23:57:00 leaves exactly 180 s.
constexpr const char* kExpiresAt = "2030-01-01T00:00:00+00:00";

// Dereferences the parse result unchecked, so pass only text that parses. A time without an offset
// belongs in a server answer, as in ExpiryWithoutOffsetNeverServes, not here.
time::TimePoint at(const std::string& rfc3339) { return *time::parse_rfc3339(rfc3339); }

// Splices both strings in without JSON escaping, so neither may contain quotes or backslashes. The
// key order matters too: the Commands test compares a command's result with this text byte for
// byte.
std::string answer_body(const std::string& token, const std::string& expires_at = kExpiresAt) {
    return R"({"token":")" + token + R"(","region":"us-east-1","expiresInSeconds":600,"expiresAt":")" + expires_at +
           R"("})";
}

// A settable clock shared with the state under test.
struct FakeClock {
    // Held by shared_ptr so that each closure from fn() keeps reading the same value: a later
    // set() is seen by a state built earlier. The atomic allows reads from other threads.
    std::shared_ptr<std::atomic<int64_t>> micros = std::make_shared<std::atomic<int64_t>>(0);
    // Stores the raw tick count, which fn() reads back as microseconds, so this depends on
    // TimePoint ticking in microseconds. Fractions of a second survive, as the 180.9 s case needs.
    void set(time::TimePoint t) { *micros = t.time_since_epoch().count(); }
    // Captures a copy of the pointer instead of `this`, so the closure stays valid even if the
    // FakeClock object is gone.
    bedrock::ClockFn fn() const {
        auto m = micros;
        return [m] { return time::TimePoint(std::chrono::microseconds(m->load())); };
    }
};

// Answers every request with a fresh token "tok-<n>" expiring at kExpiresAt.
class BedrockTest : public ::testing::Test {
protected:
    // Declared before the server, as is expires_at, because the handler uses both. Members are
    // destroyed in reverse order, so the server goes away before the data its handler touches.
    std::atomic<int> issued{0};
    // A test may change this before it sends a request; the handler reads it anew for each answer.
    std::string expires_at = kExpiresAt;
    TokenServer server{[this](const httplib::Request&, httplib::Response& res) {
        // The increment comes first, so the first token is "tok-1" and the number in a token tells
        // which request produced it.
        res.set_content(answer_body("tok-" + std::to_string(++issued), expires_at), "application/json");
    }};
    // Has to follow `server`, whose base_url() supplies the value.
    testing::ScopedEnv env{"API_BASE_URL", server.base_url().c_str()};
    FakeClock clock;
    BedrockTokenState state{clock.fn()};
};

// ---- the request ----

struct BodyCase {
    // An empty optional must leave its key out of the body altogether, not send it as null; with
    // both empty the body is "{}".
    std::optional<std::string> region;
    std::optional<std::uint32_t> lifetime;
    const char* body;
};

// The lifetimes 0 and 4294967295 are the two ends of the unsigned 32-bit range. Zero has to be
// sent as a real value and not be taken for "not given".
TEST_F(BedrockTest, RequestBodyHeadersAndAddress) {
    for (const BodyCase& c :
         {BodyCase{std::nullopt, std::nullopt, "{}"}, BodyCase{"eu-west-1", std::nullopt, R"({"region":"eu-west-1"})"},
          BodyCase{std::nullopt, 0u, R"({"expiresInSeconds":0})"},
          BodyCase{"us-east-1", 4294967295u, R"({"region":"us-east-1","expiresInSeconds":4294967295})"}}) {
        SCOPED_TRACE(c.body);
        auto r = bedrock::generate_bedrock_token("user-access", c.region, c.lifetime);
        ASSERT_TRUE(r.ok()) << r.error();
        // The newest recorded request is the one just made, since each call returns only after the
        // server has answered.
        auto seen = server.requests().back();
        EXPECT_EQ(seen.body, c.body);
        EXPECT_EQ(seen.method, "POST");
        EXPECT_EQ(seen.path, "/bedrock-token");
        EXPECT_EQ(seen.headers["authorization"], "Bearer user-access");
        EXPECT_EQ(seen.headers["content-type"], "application/json");
    }
    // Four cases with the same access token cost four requests, so nothing was reused between
    // them.
    EXPECT_EQ(issued, 4);
    EXPECT_FALSE(state.cached().has_value());  // the plain request never fills a cache
}

TEST_F(BedrockTest, BaseUrlIsJoinedWithoutSeparatorChanges) {
    // Overrides the fixture's own setting for this test. The base ends in a slash and the appended
    // path begins with one, so "/v1/" gives "/v1//bedrock-token": neither slash is dropped.
    testing::ScopedEnv slash("API_BASE_URL", (server.base_url() + "/v1/").c_str());
    ASSERT_TRUE(bedrock::generate_bedrock_token("a", std::nullopt, std::nullopt).ok());
    EXPECT_EQ(server.requests().back().path, "/v1//bedrock-token");
}

TEST_F(BedrockTest, RequestLogRecords) {
    LogCapture logs;
    ASSERT_TRUE(bedrock::generate_bedrock_token("a", std::nullopt, std::nullopt).ok());
    // Comparing the whole list fixes the order as well, and an additional record on this target
    // would fail the test.
    EXPECT_EQ(testing::target_messages(logs, kTarget),
              (std::vector<std::string>{
                  "Generating Bedrock short-term API key",
                  "Calling Bedrock token API: " + server.base_url() + "/bedrock-token",
                  std::string("Successfully generated Bedrock token, expires at: ") + kExpiresAt,
              }));
}

// ---- reading the answer ----

struct ParseCase {
    // Becomes the suffix of the generated test name, so it must be unique within the suite and use
    // only letters, digits and underscores.
    const char* name;
    const char* body;
    bool ok;
};
// Lets gtest show the case name in its output in place of a dump of the struct's bytes.
void PrintTo(const ParseCase& c, std::ostream* os) { *os << c.name; }

class ParseTest : public ::testing::TestWithParam<ParseCase> {};

// Every accepted case is compared with the same response {"t", "r", 600, "x"}, so a new accepted
// case must carry exactly these values.
TEST_P(ParseTest, StrictReading) {
    const ParseCase& c = GetParam();
    auto r = BedrockTokenResponse::parse(c.body);
    EXPECT_EQ(r.ok(), c.ok) << (r.ok() ? std::string("parsed") : r.error());
    if (r.ok()) {
        EXPECT_EQ(*r, (BedrockTokenResponse{"t", "r", 600, "x"}));
    }
}

// Joins adjacent string literals, so each argument must be a literal holding raw JSON, quotes
// included: "\"600\"" puts a text into the body, "600" a number. That is how wrong types and
// number forms are produced.
#define BODY(token, region, life, at) \
    "{\"token\":" token ",\"region\":" region ",\"expiresInSeconds\":" life ",\"expiresAt\":" at "}"

// The form of the lifetime counts, not just its value: 600.0 and 6e2 both equal 600 and are still
// refused. 4294967296 is one above the largest 32-bit value. Unknown keys are ignored, yet a
// duplicate inside such a key's value still rejects the answer, so the duplicate check covers the
// whole text.
INSTANTIATE_TEST_SUITE_P(
    Cases, ParseTest,
    ::testing::Values(
        ParseCase{"valid", BODY("\"t\"", "\"r\"", "600", "\"x\""), true},
        ParseCase{"extra_keys_ignored",
                  R"({"extra":[1,{}],"token":"t","region":"r","expiresInSeconds":600,"expiresAt":"x"})", true},
        ParseCase{"duplicate_key", R"({"token":"t","token":"t","region":"r","expiresInSeconds":600,"expiresAt":"x"})",
                  false},
        ParseCase{"duplicate_nested_key",
                  R"({"extra":{"a":1,"a":2},"token":"t","region":"r","expiresInSeconds":600,"expiresAt":"x"})", false},
        ParseCase{"fractional_form", BODY("\"t\"", "\"r\"", "600.0", "\"x\""), false},
        ParseCase{"exponent_form", BODY("\"t\"", "\"r\"", "6e2", "\"x\""), false},
        ParseCase{"negative", BODY("\"t\"", "\"r\"", "-1", "\"x\""), false},
        ParseCase{"above_u32", BODY("\"t\"", "\"r\"", "4294967296", "\"x\""), false},
        ParseCase{"lifetime_text", BODY("\"t\"", "\"r\"", "\"600\"", "\"x\""), false},
        ParseCase{"null_token", BODY("null", "\"r\"", "600", "\"x\""), false},
        ParseCase{"number_region", BODY("\"t\"", "1", "600", "\"x\""), false},
        ParseCase{"missing_expires_at", R"({"token":"t","region":"r","expiresInSeconds":600})", false},
        ParseCase{"not_object", R"(["t","r",600,"x"])", false},
        ParseCase{"trailing_text", BODY("\"t\"", "\"r\"", "600", "\"x\"") " x", false}, ParseCase{"empty", "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Compares the exact text, because a comparison of parsed objects would not notice a changed key
// order.
TEST(BedrockResponse, WritesKeysInDeclaredOrder) {
    BedrockTokenResponse r{"t", "eu-central-1", 42, "2030-01-01T00:00:00Z"};
    EXPECT_EQ(json::dump(r.to_json()),
              R"({"token":"t","region":"eu-central-1","expiresInSeconds":42,"expiresAt":"2030-01-01T00:00:00Z"})");
}

// ---- failures of the request ----

struct FailCase {
    const char* name;
    int status;
    const char* body;
    // Holds the status line and body, or the parse error, in full. The warning check appends this
    // text to the prefix, so it must match to the last character.
    const char* request_error;  // of generate_bedrock_token
    // Either the short code TOKEN_EXPIRED, which replaces the detailed error, or the same text as
    // request_error where no mapping applies.
    const char* cache_error;    // of get_or_generate_bedrock_token
    const char* warning;        // prefix of the bedrock warning, nullptr: none
};
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

class FailureTest : public ::testing::TestWithParam<FailCase> {};

// Runs the same failure twice: first through the plain request to pin the raw error, then through
// the cache to pin how that error is mapped and logged.
TEST_P(FailureTest, MapsErrors) {
    const FailCase& c = GetParam();
    TokenServer failing([&](const httplib::Request&, httplib::Response& res) {
        res.status = c.status;
        res.set_content(c.body, "text/plain");
    });
    testing::ScopedEnv env("API_BASE_URL", failing.base_url().c_str());

    auto direct = bedrock::generate_bedrock_token("a", std::nullopt, std::nullopt);
    ASSERT_FALSE(direct.ok());
    EXPECT_EQ(direct.error(), c.request_error);

    BedrockTokenState state;
    // Fresh until 2999 but owned by another access token, so the call with "a" cannot be served
    // from it and has to go to the failing server. The entry also gives the checks at the end
    // something that could be lost.
    const bedrock::CachedToken previous{{"old", "us-east-1", 600, "2999-01-01T00:00:00Z"}, "someone-else"};
    state.set_cached(previous);
    LogCapture logs;
    auto cached = bedrock::get_or_generate_bedrock_token("a", std::nullopt, state);
    ASSERT_FALSE(cached.ok());
    EXPECT_EQ(cached.error(), c.cache_error);
    auto warnings = testing::target_messages(logs, kTarget, logger::Level::Warn);
    if (c.warning) {
        ASSERT_EQ(warnings.size(), 1u);
        // The warning carries the original error even when the caller gets only TOKEN_EXPIRED, so
        // the log keeps the detail that the mapping drops.
        EXPECT_EQ(warnings[0], std::string(c.warning) + c.request_error);
    } else {
        EXPECT_TRUE(warnings.empty());
    }
    // A failed request leaves the cache as it was.
    ASSERT_TRUE(state.cached().has_value());
    EXPECT_EQ(state.cached()->response, previous.response);
    EXPECT_EQ(state.cached()->access_token, "someone-else");
}

// The mapping works on the error text, not on the status number. A 500 with "request 14012 failed"
// becomes TOKEN_EXPIRED because 14012 contains 401. USAGE_LIMIT_EXCEEDED is tested first and wins
// even with a real 401 status. The word match is case-sensitive: "UNAUTHORIZED" under a 403 is
// mapped, "unauthorized" is not.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailureTest,
    ::testing::Values(
        FailCase{"unauthorized", 401, "{\"message\":\"Unauthorized\"}",
                 "Bedrock token API returned error 401 Unauthorized: {\"message\":\"Unauthorized\"}", "TOKEN_EXPIRED",
                 "JWT access token appears to be expired: "},
        FailCase{"usage_limit_wins_over_401", 429, "USAGE_LIMIT_EXCEEDED (401 credits)",
                 "Bedrock token API returned error 429 Too Many Requests: USAGE_LIMIT_EXCEEDED (401 credits)",
                 "Bedrock token API returned error 429 Too Many Requests: USAGE_LIMIT_EXCEEDED (401 credits)",
                 "Usage limit exceeded: "},
        FailCase{"usage_limit_with_401_status", 401, "USAGE_LIMIT_EXCEEDED",
                 "Bedrock token API returned error 401 Unauthorized: USAGE_LIMIT_EXCEEDED",
                 "Bedrock token API returned error 401 Unauthorized: USAGE_LIMIT_EXCEEDED", "Usage limit exceeded: "},
        FailCase{"401_inside_body", 500, "request 14012 failed",
                 "Bedrock token API returned error 500 Internal Server Error: request 14012 failed", "TOKEN_EXPIRED",
                 "JWT access token appears to be expired: "},
        FailCase{"unauthorized_word", 403, "UNAUTHORIZED",
                 "Bedrock token API returned error 403 Forbidden: UNAUTHORIZED", "TOKEN_EXPIRED",
                 "JWT access token appears to be expired: "},
        FailCase{"lower_case_word_is_not_mapped", 403, "unauthorized",
                 "Bedrock token API returned error 403 Forbidden: unauthorized",
                 "Bedrock token API returned error 403 Forbidden: unauthorized", nullptr},
        FailCase{"unknown_status", 599, "", "Bedrock token API returned error 599 <unknown status code>: ",
                 "Bedrock token API returned error 599 <unknown status code>: ", nullptr},
        FailCase{"bad_answer", 200, R"({"token":"t","region":"r","expiresInSeconds":600})",
                 "Failed to parse Bedrock token response: error decoding response body: missing field `expiresAt`",
                 "Failed to parse Bedrock token response: error decoding response body: missing field `expiresAt`",
                 nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// A 200 answer that the strict reader refuses never reaches the cache.
TEST(BedrockTransport, UnreadableAnswerThroughTheCache) {
    // The first body repeats the token key, the second writes the lifetime as 600.0. Both expire
    // in 2999, so an entry stored by mistake would look fresh and be served later.
    for (const std::string body :
         {R"({"token":"t","region":"r","expiresInSeconds":600,"expiresAt":"2999-01-01T00:00:00Z","token":"u"})",
          R"({"token":"t","region":"r","expiresInSeconds":600.0,"expiresAt":"2999-01-01T00:00:00Z"})"}) {
        SCOPED_TRACE(body);
        TokenServer server(
            [&](const httplib::Request&, httplib::Response& res) { res.set_content(body, "application/json"); });
        testing::ScopedEnv env("API_BASE_URL", server.base_url().c_str());
        BedrockTokenState state;
        auto r = bedrock::get_or_generate_bedrock_token("a", std::nullopt, state);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("Failed to parse Bedrock token response: ", 0), 0u) << r.error();
        EXPECT_FALSE(state.cached().has_value());
    }
}

TEST(BedrockTransport, ServerThatNeverAnswersTimesOut) {
    // The handler needs the server object that is still being constructed, so it goes through this
    // pointer. It is set before the first request, and the handler does not run earlier.
    TokenServer* self = nullptr;
    TokenServer hanging([&](const httplib::Request&, httplib::Response&) { self->hang(); });
    self = &hanging;
    testing::ScopedEnv env("API_BASE_URL", hanging.base_url().c_str());

    const auto start = std::chrono::steady_clock::now();
    // The last argument gives this call short limits, so the test does not have to wait for the
    // defaults.
    auto r = bedrock::generate_bedrock_token("a", std::nullopt, std::nullopt, {1000, 300});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to call Bedrock token API: ", 0), 0u) << r.error();
    // A generous bound: it only shows that the short limits took effect and leaves room for a slow
    // machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    // One recorded request means that a timeout is not followed by a retry.
    EXPECT_EQ(hanging.count(), 1);
}

TEST(BedrockTransport, ClosedPortIsASendFailure) {
    std::string url;
    {
        // The inner scope ends the server while its address lives on in `url`, which leaves an
        // address where nothing listens any more.
        TokenServer gone([](const httplib::Request&, httplib::Response&) {});
        url = gone.base_url();
    }
    testing::ScopedEnv env("API_BASE_URL", url.c_str());
    auto r = bedrock::generate_bedrock_token("a", std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    // Only the prefix is compared, because the rest of the message comes from the transport and
    // may differ between platforms.
    EXPECT_EQ(r.error().rfind("Failed to call Bedrock token API: ", 0), 0u) << r.error();
}

// The redirect target would answer with a valid token, so a client that followed it would succeed
// here. The error and the count of one request together show that it stopped at the 307.
TEST(BedrockTransport, RedirectIsNotFollowed) {
    TokenServer server([](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/bedrock-token") {
            res.status = 307;
            res.set_header("Location", "/elsewhere");
        } else {
            res.set_content(answer_body("leaked"), "application/json");
        }
    });
    testing::ScopedEnv env("API_BASE_URL", server.base_url().c_str());
    auto r = bedrock::generate_bedrock_token("a", std::nullopt, std::nullopt);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Bedrock token API returned error 307 Temporary Redirect: ");
    EXPECT_EQ(server.count(), 1);
}

TEST(BedrockTransport, PlainHttpToAnotherHostIsRefusedBeforeSending) {
    testing::ScopedEnv env("API_BASE_URL", "http://api.corvanta.invalid");
    LogCapture logs;
    auto r = bedrock::generate_bedrock_token("a", std::nullopt, std::nullopt, {200, 200});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Failed to call Bedrock token API: ", 0), 0u) << r.error();
    EXPECT_NE(r.error().find("https://"), std::string::npos) << r.error();
}

// ---- the cache ----

TEST_F(BedrockTest, ReusesWithMoreThan180SecondsLeft) {
    LogCapture logs;
    // One hour before kExpiresAt, so the first token has 3600 s left when it is stored.
    clock.set(at("2029-12-31T23:00:00Z"));
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("user", "eu-west-1", state), "tok-1");
    // The caller passes no lifetime, yet the body asks for 600 s: the cached path sets it itself.
    EXPECT_EQ(server.requests().back().body, R"({"region":"eu-west-1","expiresInSeconds":600})");

    clock.set(at("2029-12-31T23:56:59Z"));  // 181 s left
    // A different region still gets tok-1. The region is not part of the match, so a cached token
    // is reused whatever region the caller names.
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("user", "ap-south-1", state), "tok-1");
    EXPECT_EQ(issued, 1);
    EXPECT_EQ(testing::target_messages(logs, kTarget).back(), "Reusing cached Bedrock token (expires in 181 seconds)");

    // The remaining time is cut down to whole seconds before the comparison: 180.9 becomes 180,
    // which is not more than 180, so a new token is requested.
    clock.set(at("2029-12-31T23:56:59.1Z"));  // 180.9 s left: 180 whole seconds
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("user", std::nullopt, state), "tok-2");
    EXPECT_EQ(issued, 2);
    auto msgs = testing::target_messages(logs, kTarget);
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "Cached Bedrock token is expiring soon, generating a new one"),
              msgs.end());
    ASSERT_TRUE(state.cached().has_value());
    EXPECT_EQ(state.cached()->response.token, "tok-2");
}

TEST_F(BedrockTest, ExpiredOrExactly180IsRenewed) {
    // These leave 180 s, 0 s and minus one day. In the last two the server's answer is itself no
    // longer valid by the fake clock and is still returned: only a cached entry is checked for its
    // remaining time.
    for (const char* now : {"2029-12-31T23:57:00Z", "2030-01-01T00:00:00Z", "2030-01-02T00:00:00Z"}) {
        SCOPED_TRACE(now);
        // Stored anew in each round, because the renewal in the round before replaced the entry.
        state.set_cached(bedrock::CachedToken{{"cached", "us-east-1", 600, kExpiresAt}, "user"});
        clock.set(at(now));
        const int before = issued;
        EXPECT_NE(*bedrock::get_or_generate_bedrock_token("user", std::nullopt, state), "cached");
        EXPECT_EQ(issued, before + 1);
    }
}

// The cache holds a single entry tied to one access token, so two users taking turns displace each
// other and each change costs a request.
TEST_F(BedrockTest, AnotherAccessTokenAsksAgainAndReplacesTheEntry) {
    clock.set(at("2029-12-31T23:00:00Z"));
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("alice", std::nullopt, state), "tok-1");
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("bob", std::nullopt, state), "tok-2");
    EXPECT_EQ(server.requests().back().headers["authorization"], "Bearer bob");
    EXPECT_EQ(state.cached()->access_token, "bob");
    // The entry now belongs to bob; alice asks again.
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("alice", std::nullopt, state), "tok-3");
    // An empty access token is a token like any other.
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("", std::nullopt, state), "tok-4");
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("", std::nullopt, state), "tok-4");
    EXPECT_EQ(issued, 4);
}

// An expiry whose time cannot be read does not fail the request: tok-1 is still returned. Only its
// reuse is ruled out, so the next call asks again.
TEST_F(BedrockTest, ExpiryWithoutOffsetNeverServes) {
    expires_at = "2030-01-01T00:00:00";
    clock.set(at("2029-12-31T23:00:00Z"));
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("user", std::nullopt, state), "tok-1");
    // Started after the first call, so that front() is the first record of the second call.
    LogCapture logs;
    EXPECT_EQ(*bedrock::get_or_generate_bedrock_token("user", std::nullopt, state), "tok-2");
    EXPECT_EQ(testing::target_messages(logs, kTarget).front(), "Generating new Bedrock token");
    // The capital C aims at the "expiring soon" message. The unreadable entry has to be handled
    // like a missing one, not like one about to expire.
    for (const auto& m : testing::target_messages(logs, kTarget))
        EXPECT_EQ(m.find("Cached Bedrock token"), std::string::npos) << m;
}

TEST(BedrockCache, ConcurrentCallersMakeOneRequest) {
    std::atomic<int> issued{0};
    TokenServer slow([&](const httplib::Request&, httplib::Response& res) {
        // Keeps the first request open long enough for the other threads to arrive while it is
        // under way. They have to wait for its result instead of sending their own.
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        res.set_content(answer_body("tok-" + std::to_string(++issued), "2999-01-01T00:00:00Z"), "application/json");
    });
    testing::ScopedEnv env("API_BASE_URL", slow.base_url().c_str());
    BedrockTokenState state;
    // Sized before the threads start, so each one writes its own element and the vector never
    // reallocates. The elements are read only after the joins.
    std::vector<std::string> got(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i)
        threads.emplace_back(
            [&, i] { got[i] = bedrock::get_or_generate_bedrock_token("user", std::nullopt, state).value_or("error"); });
    for (auto& th : threads) th.join();
    EXPECT_EQ(slow.count(), 1);
    for (const auto& g : got) EXPECT_EQ(g, "tok-1");
}

// ---- the token step of a run ----

class RunStepTest : public BedrockTest {
protected:
    TestApp t;
    // A different object from the fixture's `state`: this one is registered with the app, where
    // the run step and the commands use it. The test keeps its own pointer to inspect the cache
    // afterwards.
    std::shared_ptr<BedrockTokenState> app_state = std::make_shared<BedrockTokenState>(clock.fn());
    void SetUp() override {
        t.app->states().manage(app_state);
        clock.set(at("2029-12-31T23:00:00Z"));
    }
    App& app() { return *t.app; }
    // Replaces the whole store file, so any other setting in it is lost. Call it before the step
    // under test.
    void set_mode(const char* mode) {
        testing::write_file(app().paths().store_file(), std::string(R"({"settings":{"claudeMode":")") + mode + "\"}}");
    }
};

// A missing access token is a success with an empty result, not an error. Managed mode is set to
// show that the token is looked at before anything is logged, emitted or requested.
TEST_F(RunStepTest, NoAccessTokenDoesNothing) {
    set_mode("managed");
    LogCapture logs;
    auto r = claude_process::get_bedrock_token_if_provided(app(), std::nullopt);
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_TRUE(logs.records().empty());
    EXPECT_TRUE(t.sink->events().empty());
    EXPECT_EQ(server.count(), 0);
}

// The access token is given here, so the mode alone is what stops the request. The result is again
// a success without a token.
TEST_F(RunStepTest, ByokSkips) {
    set_mode("byok");
    LogCapture logs;
    auto r = claude_process::get_bedrock_token_if_provided(app(), std::string("user"));
    ASSERT_TRUE(r.ok());
    EXPECT_FALSE(r->has_value());
    EXPECT_EQ(testing::target_messages(logs, kRunTarget),
              (std::vector<std::string>{"BYOK mode: Skipping Bedrock token generation"}));
    EXPECT_TRUE(t.sink->events().empty());
    EXPECT_EQ(server.count(), 0);
}

TEST_F(RunStepTest, ManagedAnnouncesEveryTokenWithItsLengthOnly) {
    set_mode("managed");
    LogCapture logs;
    for (int run = 0; run < 2; ++run) {  // the second run is served from the cache
        // An empty string counts as a provided token, unlike std::nullopt in
        // NoAccessTokenDoesNothing, so the step goes on and asks the server.
        auto r = claude_process::get_bedrock_token_if_provided(app(), std::string(""));
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(**r, "tok-1");
    }
    EXPECT_EQ(server.count(), 1);
    EXPECT_EQ(server.requests()[0].body, R"({"region":"us-east-1","expiresInSeconds":600})");
    auto events = t.sink->named("bedrock:token-generated");
    // Two events for one request: the announcement follows each successful run, cached or not. Its
    // token_length of 5 is the length of "tok-1".
    ASSERT_EQ(events.size(), 2u);
    for (const auto& e : events) {
        EXPECT_EQ(
            json::dump(e.payload),
            R"({"message":"Successfully generated Bedrock short-term API key for Claude Code","success":true,"token_length":5})");
        EXPECT_TRUE(e.label.empty());
    }
    EXPECT_EQ(testing::target_messages(logs, kRunTarget),
              (std::vector<std::string>(2, "Successfully generated Bedrock token for Claude Code")));
}

// No mode is written to the store here, and the step still takes the managed path, as the logged
// error shows. The cache layer's TOKEN_EXPIRED arrives with a prefix, and the failed run emits no
// event.
TEST_F(RunStepTest, RefusedAccessTokenRejectsTheRun) {
    TokenServer refusing([](const httplib::Request&, httplib::Response& res) {
        res.status = 401;
        res.set_content("expired", "text/plain");
    });
    testing::ScopedEnv env("API_BASE_URL", refusing.base_url().c_str());
    LogCapture logs;
    auto r = claude_process::get_bedrock_token_if_provided(app(), std::string("user"));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Failed to generate Bedrock token: TOKEN_EXPIRED");
    EXPECT_EQ(testing::target_messages(logs, kRunTarget, logger::Level::Error),
              (std::vector<std::string>{
                  "Bedrock token generation failed in Managed mode: Failed to generate Bedrock token: TOKEN_EXPIRED"}));
    EXPECT_TRUE(t.sink->events().empty());
    EXPECT_FALSE(app_state->cached().has_value());
}

// Neither the user's access token nor the Bedrock token reaches the log, even
// when the service echoes them back in an error body.
TEST_F(RunStepTest, SecretsNeverReachTheLog) {
    const std::string access = "user-access-token-0123456789";
    const std::string bedrock_token = "bedrock-bearer-token-9876543210";
    std::atomic<int> calls{0};
    TokenServer echoing([&](const httplib::Request& req, httplib::Response& res) {
        if (++calls == 1) {
            // Ten minutes after the fixture's clock, so the first call stores a fresh entry and
            // the later clock step makes it due for renewal.
            res.set_content(answer_body(bedrock_token, "2029-12-31T23:10:00Z"), "application/json");
        } else {
            res.status = 500;
            // Puts both secrets into the error text, which the cache layer can log as part of a
            // warning and the run step as part of its error.
            res.set_content("bad: " + req.get_header_value("Authorization") + " old " + bedrock_token, "text/plain");
        }
    });
    testing::ScopedEnv env("API_BASE_URL", echoing.base_url().c_str());
    set_mode("managed");
    LogCapture logs;
    ASSERT_EQ(**claude_process::get_bedrock_token_if_provided(app(), access), bedrock_token);
    clock.set(at("2029-12-31T23:08:00Z"));  // 120 s left: renewed, and refused
    auto r = claude_process::get_bedrock_token_if_provided(app(), access);
    ASSERT_FALSE(r.ok());
    // Confirms that the second call reached the server. Had the cached token been reused, the
    // echoing answer would never have been produced and the log checks would pass without testing
    // anything.
    EXPECT_EQ(calls, 2);
    const std::string text = testing::log_text(logs);
    EXPECT_EQ(text.find(access), std::string::npos) << text;
    EXPECT_EQ(text.find(bedrock_token), std::string::npos) << text;
    for (const auto& e : t.sink->events()) EXPECT_EQ(json::dump(e.payload).find(bedrock_token), std::string::npos);
}

// ---- the commands ----

TEST_F(RunStepTest, Commands) {
    auto call = [&](const std::string& name, const Json& args) {
        return testing::call_module_command(bedrock::register_commands, app(), name, args);
    };
    // A null region is treated as not given, so the body stays "{}".
    auto plain = call("generate_bedrock_token", {{"accessToken", "a"}, {"region", nullptr}});
    ASSERT_TRUE(plain.ok()) << plain.error();
    EXPECT_EQ(*plain, std::string(answer_body("tok-1")));
    EXPECT_EQ(server.requests().back().body, "{}");
    EXPECT_FALSE(app_state->cached().has_value());

    ASSERT_TRUE(call("generate_bedrock_token", {{"accessToken", "a"}, {"expiresInSeconds", 900}}).ok());
    EXPECT_EQ(server.requests().back().body, R"({"expiresInSeconds":900})");
    const int before = server.count();
    // Negative, fractional, one above the 32-bit maximum, and text. Each is refused while the
    // arguments are read, so the request count taken just before must not change.
    for (const Json& bad : {Json(-1), Json(1.5), Json(4294967296LL), Json("600")}) {
        SCOPED_TRACE(bad.dump());
        auto r = call("generate_bedrock_token", {{"accessToken", "a"}, {"expiresInSeconds", bad}});
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().rfind("invalid args `expiresInSeconds` for command `generate_bedrock_token`", 0), 0u)
            << r.error();
    }
    // Without accessToken the command fails as well, also before anything is sent.
    EXPECT_FALSE(call("generate_bedrock_token", Json::object()).ok());
    EXPECT_EQ(server.count(), before);

    // The two plain calls used up tok-1 and tok-2 and the refused ones issued nothing, so the
    // first cached call gets tok-3. The result is JSON text, hence the inner quotes.
    EXPECT_EQ(*call("get_or_generate_bedrock_token", {{"accessToken", "a"}}), "\"tok-3\"");
    EXPECT_EQ(*call("get_or_generate_bedrock_token", {{"accessToken", "a"}, {"region", "eu-west-1"}}), "\"tok-3\"");
    EXPECT_EQ(app_state->cached()->access_token, "a");
}

}  // namespace
}  // namespace corvanta
