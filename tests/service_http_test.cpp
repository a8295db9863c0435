// The shared pieces of the service requests: the strict readers of answer
// records (errors name the field, never the value, which may be a token), the
// status texts, and the bearer-token JSON request against a loopback server.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "logger.h"
#include "service_http.h"
#include "support/loopback_server.h"
#include "util/json.h"

using namespace corvanta;
using json::Json;

namespace {

// The tests search error and log text for this token, so it must be a string that could not turn
// up there by chance.
constexpr const char* kToken = "bearer-secret-0f8b2a4e1c3d";

// Two cuts are made: a leading bracketed tag goes together with the blank after it, and the text
// ends before "; last read:". The first case needs both cuts, the second only the tag, the third
// only the echo. A tag that never closes is no tag, so "[json.exception.without end" comes back
// unchanged, and empty text stays empty.
TEST(ServiceAnswers, ParserReasonDropsTheLibraryPrefixAndTheEchoOfTheText) {
    struct Case {
        const char* what;
        const char* reason;
    } cases[] = {
        {"[json.exception.parse_error.101] parse error at line 1, column 3: syntax error; last read: '{\"t'",
         "parse error at line 1, column 3: syntax error"},
        {"[json.exception.type_error.302] type must be string", "type must be string"},
        {"plain reason; last read: 'secret'", "plain reason"},
        {"plain reason", "plain reason"},
        {"[json.exception.without end", "[json.exception.without end"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(service::parser_reason(c.what), c.reason) << c.what;
}

// An array, a bare string, null, a repeated key, cut-off text and empty text are all refused.
// Repeated keys matter because a lenient reader would silently keep just one of the two values.
TEST(ServiceAnswers, OnlyAnObjectWithoutRepeatedKeysIsRead) {
    auto ok = service::parse_object(R"({"a":1,"b":{"c":"d"}})");
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ((*ok)["b"]["c"], "d");

    const std::string token = kToken;
    // Three of the bodies carry the token: as a bare string, as the first value of a repeated key,
    // and in a string that never ends. In the last one the JSON library's own message quotes what
    // it had read, so an uncut reason would leak the token.
    for (const std::string& body :
         {std::string("[1,2]"), std::string("\"") + token + "\"", std::string("null"),
          std::string("{\"a\":\"") + token + "\",\"a\":2}", std::string("{\"a\":\"") + token, std::string("")}) {
        auto r = service::parse_object(body);
        ASSERT_FALSE(r.ok()) << body;
        EXPECT_EQ(r.error().find(token), std::string::npos) << r.error();
        EXPECT_EQ(r.error().find("last read"), std::string::npos) << r.error();
    }
    EXPECT_EQ(service::parse_object("[1]").error(), "invalid type: expected a JSON object");
}

// A reader returns a result, and the first star takes the value out of it. Optional text has three
// outcomes: the text, nothing for a null or absent field, and an error for a field of another
// kind.
TEST(ServiceAnswers, FieldReadersNameTheFieldAndTheKindNeverTheValue) {
    const Json record = {{"text", kToken}, {"flag", true}, {"object", {{"x", 1}}}, {"none", nullptr}, {"number", 7}};
    EXPECT_EQ(*service::required_text(record, "text"), kToken);
    EXPECT_EQ(*service::required_bool(record, "flag"), true);
    // The second star is needed because the result holds something that must itself be
    // dereferenced to reach the object.
    EXPECT_EQ((**service::required_object(record, "object"))["x"], 1);
    EXPECT_EQ(*service::optional_text(record, "text"), std::optional<std::string>(kToken));
    EXPECT_EQ(*service::optional_text(record, "none"), std::nullopt);
    EXPECT_EQ(*service::optional_text(record, "absent"), std::nullopt);

    // Null is treated differently by the two text readers: `none` is a wrong type for
    // required_text, yet it was accepted as unset by optional_text above. A field that is absent
    // gets its own message, so the two mistakes can be told apart.
    struct Case {
        // Held as a string of its own, since the result that each error comes from is a temporary
        // that ends with the initialiser.
        std::string error;
        std::string expected;
    } cases[] = {
        {service::required_text(record, "absent").error(), "missing field `absent`"},
        {service::required_text(record, "none").error(), "invalid type for `none`: expected a string"},
        {service::required_text(record, "number").error(), "invalid type for `number`: expected a string"},
        {service::required_bool(record, "absent").error(), "missing field `absent`"},
        {service::required_bool(record, "text").error(), "invalid type for `text`: expected a boolean"},
        {service::required_object(record, "absent").error(), "missing field `absent`"},
        {service::required_object(record, "text").error(), "invalid type for `text`: expected an object"},
        {service::optional_text(record, "flag").error(), "invalid type for `flag`: expected a string"},
        {service::optional_text(record, "object").error(), "invalid type for `object`: expected a string"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.error, c.expected);
}

// A code without a known reason keeps its number and gets a fixed placeholder, so even 0 gives a
// readable text.
TEST(ServiceAnswers, StatusTexts) {
    EXPECT_EQ(service::status_display(404), "404 Not Found");
    EXPECT_EQ(service::status_display(200), "200 OK");
    EXPECT_EQ(service::status_display(599), "599 <unknown status code>");
    EXPECT_EQ(service::status_display(0), "0 <unknown status code>");
    // Success runs from 200 up to but not including 300; 199 and 300 are the nearest values
    // outside, 200 and 299 the nearest inside.
    for (long status : {199L, 300L, 0L, 404L}) EXPECT_FALSE(service::is_success(status)) << status;
    for (long status : {200L, 204L, 299L}) EXPECT_TRUE(service::is_success(status)) << status;
}

// Each test gets a fresh server. Routes are added before start(), and url() is asked for after it
// or from inside a handler, which runs only once the server is up.
class TokenRequest : public ::testing::Test {
protected:
    corvanta::testing::LoopbackServer loopback;
    // Atomic because a handler raises it on a server thread while the test thread reads it.
    std::atomic<int> redirected_hits{0};
};

TEST_F(TokenRequest, SendsTheBodyWithTheBearerTokenAndHidesTheTokenFromTheLog) {
    // The handler fills these before its answer goes out, and the test reads them only after the
    // call has returned.
    std::string method, authorization, content_type, body;
    loopback.server.Post("/profile", [&](const httplib::Request& req, httplib::Response& res) {
        method = req.method;
        authorization = req.get_header_value("Authorization");
        content_type = req.get_header_value("Content-Type");
        body = req.body;
        res.set_content(R"({"ok":true})", "application/json");
    });
    loopback.start();
    auto r = service::send_json_with_token("POST", loopback.url("/profile"), kToken, R"({"givenName":"Ann"})");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, R"({"ok":true})");
    EXPECT_EQ(method, "POST");
    EXPECT_EQ(authorization, std::string("Bearer ") + kToken);
    // The caller passes no content type, so the request function must set this one itself.
    EXPECT_EQ(content_type, "application/json");
    EXPECT_EQ(body, R"({"givenName":"Ann"})");
    // The token is registered before the request: no record can show it.
    EXPECT_EQ(logger::redact(std::string("sent ") + kToken), "sent [REDACTED]");
}

// Following the redirect would send a second request, token included, to whatever address the
// answer names. The 302 is handed to the caller instead.
TEST_F(TokenRequest, ARedirectIsAnsweredNotFollowed) {
    loopback.server.Get("/moved", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect(loopback.url("/elsewhere"), 302);
    });
    loopback.server.Get("/elsewhere", [&](const httplib::Request&, httplib::Response& res) {
        ++redirected_hits;
        res.set_content("{}", "application/json");
    });
    loopback.start();
    auto r = service::send_json_with_token("GET", loopback.url("/moved"), kToken, "");
    // Here ok() means that an answer arrived, not that its status is a success; the caller has to
    // look at the status.
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r->status, 302);
    EXPECT_EQ(redirected_hits.load(), 0);
}

TEST_F(TokenRequest, TheTokenGoesToNoPlainHttpHostButLoopbackAndTimeoutsHold) {
    std::atomic<bool> release{false};
    std::atomic<int> hits{0};
    loopback.server.Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
        ++hits;
        // Bounded: the test releases it once the client has given up.
        for (int i = 0; i < 5000 && !release.load(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        res.set_content("{}", "application/json");
    });
    loopback.start();

    // The .example ending is reserved, so the name belongs to no real host.
    auto refused = service::send_json_with_token("GET", "http://service.example/profile", kToken, "");
    EXPECT_FALSE(refused.ok());

    // Only the total limit is changed; the other timeouts keep their defaults. The handler may
    // wait 5000 rounds of at least 1 ms, five seconds or more, so the 200 ms limit runs out first.
    service::RequestTimeouts timeouts;
    timeouts.total_ms = 200;
    auto slow = service::send_json_with_token("GET", loopback.url("/slow"), kToken, "", timeouts);
    // Set before the assertions, because a failing ASSERT leaves the test at once and the handler
    // would then wait out its whole loop.
    release = true;
    ASSERT_FALSE(slow.ok());
    EXPECT_NE(slow.error().find("timed out"), std::string::npos) << slow.error();
    // One hit shows that the request did reach the server and was not sent again after the
    // timeout.
    EXPECT_EQ(hits.load(), 1);
}

}  // namespace
