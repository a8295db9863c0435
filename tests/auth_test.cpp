// Sign-in against a loopback token endpoint that checks the PKCE pair, and
// decoding of identity tokens.
#include <gtest/gtest.h>

#include <re2/re2.h>

#include "auth.h"
#include "dispatcher.h"
#include "support/claude_fakes.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "support/token_server.h"
#include "util/crypto.h"

using namespace corvanta;
using namespace corvanta::testing;
using logger::Level;

namespace {

// Encodes without padding: the table of identity tokens adds "=" to a payload by hand to get a
// refusal. Taking text lets a test write a token's payload as plain JSON.
std::string b64url(const std::string& text) {
    return crypto::base64url_encode(crypto::Bytes(text.begin(), text.end()));
}

// Splits a form body at "&" and each pair at its first "=". Values are decoded, with "+" read as a
// space, while keys stay as sent. A repeated key keeps its last value, and an empty body gives one
// entry with an empty key and value.
std::map<std::string, std::string> form_fields(const std::string& body) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The break ends the loop once no "&" is left. For "a=1&" start becomes 4, equal to the size,
    // which substr still accepts, so the last pass stores an empty pair.
    while (start <= body.size()) {
        auto amp = body.find('&', start);
        std::string pair = body.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
        auto eq = pair.find('=');
        // A pair without "=" is stored under its whole text with that same text as value: eq is
        // npos, so eq + 1 wraps to 0 and substr returns everything.
        out[pair.substr(0, eq)] = httplib::detail::decode_url(pair.substr(eq + 1), true);
        if (amp == std::string::npos) break;
        start = amp + 1;
    }
    return out;
}

// The identity service's token endpoint: a code exchange succeeds only when
// base64url(SHA-256(code_verifier)) equals the challenge of the expected
// sign-in; a refresh answers the body the test set.
struct TokenEndpoint {
    // Guards the three fields below, which a test changes while the server's handler reads them.
    // Tests hold it only to set a field and release it before sending a request; respond() takes
    // the same lock and would otherwise wait for good.
    std::mutex mutex;
    // Set from the authorize address by login(). While it is empty each code exchange is refused,
    // since an encoded SHA-256 is 43 characters long.
    std::string expected_challenge;
    int status = 200;
    // The id_token here is no decodable identity token, which does not matter to an exchange: the
    // tokens are passed on as text and decoded only by decode_id_token.
    std::string answer = R"({"access_token":"access-token-0001","token_type":"Bearer","expires_in":1800,)"
                         R"("refresh_token":"refresh-token-0001","id_token":"a.b.c"})";
    // Declared last so that the fields its handler reads are built before it and outlive it. The
    // handler captures this, so the endpoint has to stay where it was constructed.
    TokenServer server{[this](const httplib::Request& req, httplib::Response& res) { respond(req, res); }};

    std::string base_url() const { return server.base_url(); }
    std::vector<SeenRequest> requests() const { return server.requests(); }
    // Cast to an unsigned type so that tests can compare it with literals such as 1u without a
    // signedness mismatch.
    std::size_t count() const { return static_cast<std::size_t>(server.count()); }

    void respond(const httplib::Request& req, httplib::Response& res) {
        // Answered before the path check, because the redirect points at the real token path. A
        // client that followed it would show up as a second request in count().
        if (req.path == "/moved") {
            res.status = 302;
            res.set_header("Location", "/oauth2/token");
            return;
        }
        std::lock_guard lock(mutex);
        auto fields = form_fields(req.body);
        if (req.path != "/oauth2/token") {
            res.status = 404;
            return;
        }
        // Only a code exchange is checked against the challenge; other grants go straight to the
        // set answer. A missing field reads as an empty string through operator[], so an exchange
        // without a verifier hashes the empty string and gets the 400.
        if (fields["grant_type"] == "authorization_code") {
            std::string verifier = fields["code_verifier"];
            if (crypto::base64url_encode(crypto::sha256(verifier)) != expected_challenge) {
                res.status = 400;
                res.set_content(R"({"error":"invalid_grant"})", "application/json");
                return;
            }
        }
        // The set status and body apply to the exchange as well as to the refresh, and stay in
        // force until answer() changes them.
        res.status = status;
        res.set_content(answer, "application/json");
    }
};

// Member order matters: the endpoint must be running before its address goes into COGNITO_DOMAIN.
// The sign-in code reads the domain at each call, so a test can point it elsewhere halfway through
// with a ScopedEnv of its own.
struct AuthTest : ::testing::Test {
    TokenEndpoint endpoint;
    ScopedEnv domain{"COGNITO_DOMAIN", endpoint.base_url().c_str()};
    ScopedEnv client{"COGNITO_CLIENT_ID", "abc"};
    AuthState state;
    LogCapture logs;

    // The challenge carried by an authorize address.
    static std::string challenge_of(const std::string& url) {
        std::string challenge;
        // The closing "&" makes the pattern demand a further parameter after the challenge, so a
        // cut-off address does not match. EXPECT is used because ASSERT needs a function returning
        // void; on a mismatch the result is an empty string.
        EXPECT_TRUE(RE2::PartialMatch(url, "code_challenge=([A-Za-z0-9_-]+)&", &challenge)) << url;
        return challenge;
    }
    // Starts a sign-in and makes the endpoint accept its verifier. Tests that call
    // auth::start_login directly leave the endpoint on the previous challenge, which is how a
    // superseded sign-in is set up.
    std::string login() {
        std::string url = auth::start_login(state);
        std::lock_guard lock(endpoint.mutex);
        endpoint.expected_challenge = challenge_of(url);
        return url;
    }
    void answer(int status, std::string body) {
        std::lock_guard lock(endpoint.mutex);
        endpoint.status = status;
        endpoint.answer = std::move(body);
    }
    // Looks at the lines captured so far, so it belongs after the calls under test. It searches
    // for substrings, so a secret inside a longer message is found too.
    void expect_no_secret_logged(const std::vector<std::string>& secrets) {
        for (const auto& line : logs.lines())
            for (const auto& secret : secrets) EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
};

}  // namespace

TEST_F(AuthTest, AuthorizeAddressByteForByte) {
    std::string url = auth::start_login(state);
    std::string challenge = challenge_of(url);
    // SHA-256 gives 32 bytes, or 256 bits. At 6 bits a character that takes 43 characters, with no
    // padding added.
    ASSERT_EQ(challenge.size(), 43u);
    // Comparing the whole text fixes the order of the parameters and their encoding: scopes are
    // joined by "+", while ":" and "/" in the redirect address become %3A and %2F.
    EXPECT_EQ(url, endpoint.base_url() +
                       "/oauth2/authorize?client_id=abc&response_type=code&scope=email+openid+profile"
                       "&redirect_uri=corvanta%3A%2F%2Fauth%2Fcallback&code_challenge=" +
                       challenge + "&code_challenge_method=S256");
    // The kept verifier is the challenge's pre-image.
    std::lock_guard lock(state.mutex);
    // ASSERT, not EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(state.pkce_verifier);
    EXPECT_TRUE(RE2::FullMatch(*state.pkce_verifier, "[A-Za-z0-9_-]{43}"));
    // The hash is taken over the verifier's characters as they are sent, not over the bytes they
    // would decode to.
    EXPECT_EQ(crypto::base64url_encode(crypto::sha256(*state.pkce_verifier)), challenge);
    EXPECT_TRUE(logs.has(Level::Info, "Generated authorization URL for login"));
}

TEST(Pkce, FreshPairsEachTime) {
    auto a = auth::generate_pkce();
    auto b = auth::generate_pkce();
    EXPECT_NE(a.verifier, b.verifier);
    EXPECT_NE(a.challenge, b.challenge);
    EXPECT_EQ(a.method, "S256");
    // Letters, digits and "~-._" stay as they are. A space becomes %20 here, not the "+" that
    // separates the scopes in the authorize address.
    EXPECT_EQ(auth::percent_encode("corvanta://auth/logout a~-._"), "corvanta%3A%2F%2Fauth%2Flogout%20a~-._");
}

TEST_F(AuthTest, CodeExchangeSendsTheLatestVerifier) {
    std::string first = auth::start_login(state);
    login();  // the later sign-in wins
    // The two challenges must differ, or the exchange below would succeed with either verifier and
    // prove nothing about which one was sent.
    EXPECT_NE(challenge_of(first), endpoint.expected_challenge);
    // Copied before the callback, which empties the optional in state.
    std::string verifier = *state.pkce_verifier;

    // The code holds a space, "+" and "/", characters that would change or break the form body if
    // they were sent unencoded.
    auto tokens = auth::handle_auth_callback(state, "code-0001 +/");
    ASSERT_TRUE(tokens.ok()) << tokens.error();
    EXPECT_EQ(
        json::dump(tokens->to_json()),
        R"({"access_token":"access-token-0001","refresh_token":"refresh-token-0001","id_token":"a.b.c","expires_in":1800})");

    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/oauth2/token");
    EXPECT_EQ(requests[0].headers["content-type"], "application/x-www-form-urlencoded");
    // The client names itself through client_id in the body, so no Authorization header goes out.
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);
    // The fields in their order, every value form-encoded.
    std::string body = requests[0].body;
    // A space may be sent as %20 or "+", since form decoding reads both alike. The literal "+" has
    // to be %2B, or the service would read it as a space.
    ASSERT_TRUE(RE2::FullMatch(body,
                               "grant_type=authorization_code&client_id=abc&code=code-0001(%20|\\+)%2B%2F"
                               "&redirect_uri=corvanta%3A%2F%2Fauth%2Fcallback&code_verifier=[A-Za-z0-9_-]{43}"))
        << body;
    EXPECT_EQ(form_fields(body)["code_verifier"], verifier);

    // The verifier was consumed.
    EXPECT_FALSE(state.pkce_verifier);
    EXPECT_TRUE(logs.has(Level::Info, "Successfully authenticated user"));
    // The list has "code-0001" without the special characters that follow it, so a logged code is
    // found whether it was written raw or encoded.
    expect_no_secret_logged({verifier, "code-0001", "access-token-0001", "refresh-token-0001"});
}

TEST_F(AuthTest, VerifierIsUsedOnceWhateverTheOutcome) {
    const std::string missing = "PKCE verifier not found. Please restart the login flow.";
    // No sign-in started.
    auto none = auth::handle_auth_callback(state, "code");
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), missing);
    // Without a verifier the callback fails locally and the endpoint sees no request.
    EXPECT_EQ(endpoint.count(), 0u);

    // A code for an earlier challenge: the endpoint refuses it, the verifier is gone.
    std::string stale = auth::start_login(state);
    login();
    {
        std::lock_guard lock(endpoint.mutex);
        // The state now holds the second sign-in's verifier while the endpoint expects the first
        // one's challenge, so the hashes differ and the exchange gets a 400.
        endpoint.expected_challenge = challenge_of(stale);
    }
    auto refused = auth::handle_auth_callback(state, "code");
    ASSERT_FALSE(refused.ok());
    // For an answer with an error status, the service's body follows the prefix unchanged.
    EXPECT_EQ(refused.error(), R"(Token exchange failed: {"error":"invalid_grant"})");
    auto again = auth::handle_auth_callback(state, "code");
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), missing);
    // Still one request: the refused exchange had used up the verifier, so the repeated call
    // stopped before the network.
    EXPECT_EQ(endpoint.count(), 1u);

    // A success, then a second redirect without a new sign-in.
    login();
    ASSERT_TRUE(auth::handle_auth_callback(state, "code").ok());
    auto second = auth::handle_auth_callback(state, "code");
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), missing);
    // The refused exchange and the successful one make two; the second redirect added none.
    EXPECT_EQ(endpoint.count(), 2u);
}

// A missing or null expires_in becomes 3600, while an explicit 0 is kept. Negative, fractional,
// quoted and huge values are refused, as are repeated keys and text after the object. A missing
// token_type is also a failure, although it does not appear in the result.
TEST_F(AuthTest, TokenAnswersAsATable) {
    struct Case {
        std::string body;
        std::optional<std::string> tokens;  // TokenSet JSON, or nullopt for a parse failure
    } cases[] = {
        {R"({"access_token":"A","token_type":"Bearer"})",
         R"({"access_token":"A","refresh_token":null,"id_token":null,"expires_in":3600})"},
        {R"({"access_token":"A","token_type":"Bearer","expires_in":null,"id_token":null,"refresh_token":null})",
         R"({"access_token":"A","refresh_token":null,"id_token":null,"expires_in":3600})"},
        {R"({"access_token":"A","token_type":"Bearer","expires_in":0,"other":[1]})",
         R"({"access_token":"A","refresh_token":null,"id_token":null,"expires_in":0})"},
        {R"({"access_token":"A","token_type":"Bearer","expires_in":3600,"id_token":"I","refresh_token":"R"})",
         R"({"access_token":"A","refresh_token":"R","id_token":"I","expires_in":3600})"},
        {R"({"access_token":"A","token_type":"Bearer","expires_in":-1})", std::nullopt},
        {R"({"access_token":"A","token_type":"Bearer","expires_in":3600.0})", std::nullopt},
        {R"({"access_token":"A","token_type":"Bearer","expires_in":"3600"})", std::nullopt},
        {R"({"access_token":"A","token_type":"Bearer","expires_in":1e30})", std::nullopt},
        {R"({"access_token":"A","access_token":"B","token_type":"Bearer"})", std::nullopt},
        {R"({"access_token":"A"})", std::nullopt},
        {R"({"token_type":"Bearer"})", std::nullopt},
        {R"({"access_token":7,"token_type":"Bearer"})", std::nullopt},
        {R"({"access_token":"A","token_type":"Bearer","id_token":5})", std::nullopt},
        {R"(["access_token"])", std::nullopt},
        {R"(not json)", std::nullopt},
        {R"({"access_token":"A","token_type":"Bearer"} trailing)", std::nullopt},
    };
    for (const auto& c : cases) {
        // Needed in each round, because the callback consumes the verifier even when the answer
        // cannot be parsed.
        login();
        answer(200, c.body);
        auto tokens = auth::handle_auth_callback(state, "code");
        if (c.tokens) {
            ASSERT_TRUE(tokens.ok()) << c.body << ": " << tokens.error();
            EXPECT_EQ(json::dump(tokens->to_json()), *c.tokens) << c.body;
        } else {
            ASSERT_FALSE(tokens.ok()) << c.body;
            EXPECT_TRUE(tokens.error().starts_with("Failed to parse token response: ")) << tokens.error();
            // The message must hold a reason after the prefix, not the prefix alone.
            EXPECT_GT(tokens.error().size(), std::string("Failed to parse token response: ").size());
        }
    }
}

TEST_F(AuthTest, ParseFailureDoesNotEchoTheAnswer) {
    login();
    // The object is valid and only the trailing text breaks the parse. Both parts contain
    // "secret", so one search covers the token value and the garbage.
    answer(200, R"({"access_token":"secret-token-value-42","token_type":"Bearer"} trailing-secret-garbage)");
    auto tokens = auth::handle_auth_callback(state, "code");
    ASSERT_FALSE(tokens.ok());
    EXPECT_EQ(tokens.error().find("secret"), std::string::npos) << tokens.error();
}

TEST_F(AuthTest, Refresh) {
    // Without a new refresh token the one passed in is kept.
    answer(200, R"({"access_token":"A2","token_type":"Bearer","expires_in":900})");
    // Takes no AuthState: a refresh has no PKCE pair, and the endpoint does not check one for this
    // grant.
    auto kept = auth::refresh_access_token("refresh-token-old-0001");
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(json::dump(kept->to_json()),
              R"({"access_token":"A2","refresh_token":"refresh-token-old-0001","id_token":null,"expires_in":900})");
    answer(200, R"({"access_token":"A3","token_type":"Bearer","refresh_token":"R-new","id_token":"I3"})");
    auto renewed = auth::refresh_access_token("refresh-token-old-0001");
    ASSERT_TRUE(renewed.ok());
    EXPECT_EQ(renewed->refresh_token, "R-new");
    // The answer had no expires_in, so the default of 3600 applies to a refresh as it does to an
    // exchange.
    EXPECT_EQ(renewed->expires_in, 3600u);

    auto requests = endpoint.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].body, "grant_type=refresh_token&client_id=abc&refresh_token=refresh-token-old-0001");
    EXPECT_EQ(requests[0].headers.count("authorization"), 0u);

    // An empty refresh token is sent as it is; the service decides.
    answer(400, R"({"error":"invalid_request"} )");
    auto refused = auth::refresh_access_token("");
    ASSERT_FALSE(refused.ok());
    // The trailing space of the body is part of the expected text: the service's answer is not
    // trimmed.
    EXPECT_EQ(refused.error(), R"(Token refresh failed: {"error":"invalid_request"} )");
    EXPECT_EQ(endpoint.requests().back().body, "grant_type=refresh_token&client_id=abc&refresh_token=");
    // The core keeps no sign-in state for a refresh.
    EXPECT_FALSE(state.pkce_verifier);
    EXPECT_TRUE(logs.has(Level::Info, "Successfully refreshed access token"));
    expect_no_secret_logged({"refresh-token-old-0001"});
}

TEST_F(AuthTest, TransportFailuresAndRedirects) {
    struct Case {
        std::string domain;
        std::string exchange_prefix, refresh_prefix;
    } cases[] = {
        // Nothing listens there.
        {"http://127.0.0.1:1", "Token request failed: ", "Token refresh request failed: "},
        // Plain http leaves the machine never.
        {"http://example.invalid", "Token request failed: ", "Token refresh request failed: "},
    };
    for (const auto& c : cases) {
        ScopedEnv d("COGNITO_DOMAIN", c.domain.c_str());
        // Gives the callback a verifier to use. Without one it would return the missing-verifier
        // error and not reach the transport.
        auth::start_login(state);
        auto exchange = auth::handle_auth_callback(state, "code");
        ASSERT_FALSE(exchange.ok());
        EXPECT_TRUE(exchange.error().starts_with(c.exchange_prefix)) << exchange.error();
        EXPECT_GT(exchange.error().size(), c.exchange_prefix.size());
        auto refresh = auth::refresh_access_token("r");
        ASSERT_FALSE(refresh.ok());
        EXPECT_TRUE(refresh.error().starts_with(c.refresh_prefix)) << refresh.error();
    }
    // A redirect is not followed: its status is the answer.
    ScopedEnv d("COGNITO_DOMAIN", (endpoint.base_url() + "/moved?").c_str());
    auto moved = auth::refresh_access_token("r");
    ASSERT_FALSE(moved.ok());
    // This prefix, unlike "Token refresh request failed: ", stands for an answer that arrived with
    // a status other than success, here the 302.
    EXPECT_TRUE(moved.error().starts_with("Token refresh failed: ")) << moved.error();
    // The two addresses in the table did not reach this endpoint, so the only request is the one
    // to /moved. Following the redirect would have made it two.
    EXPECT_EQ(endpoint.count(), 1u);
}

TEST_F(AuthTest, LogoutAddressKeepsAPendingSignIn) {
    auth::start_login(state);
    EXPECT_EQ(auth::logout(), endpoint.base_url() + "/logout?client_id=abc&logout_uri=corvanta%3A%2F%2Fauth%2Flogout");
    // Building the logout address leaves the verifier in place, so a sign-in under way can still
    // finish.
    EXPECT_TRUE(state.pkce_verifier);
    EXPECT_TRUE(logs.has(Level::Info, "Generated logout URL to clear Cognito session"));
    // A base address with a trailing slash is joined as it is.
    ScopedEnv d("COGNITO_DOMAIN", "https://login.example/");
    EXPECT_TRUE(auth::logout().starts_with("https://login.example//logout?client_id=abc"));
}

// --- identity token ----------------------------------------------------------

TEST(IdentityToken, DecodesAsATable) {
    // Wraps a payload in a dummy header and signature. These are not checked by the decoder, so
    // the cases vary only the middle part.
    auto token = [](const std::string& payload) { return "h." + b64url(payload) + ".s"; };
    // An empty text counts as one part. "YR" carries 12 bits: 8 make a byte and the remaining 4
    // are not zero, so it is refused, while "aQ" leaves zeros and decodes. An empty given_name
    // still counts as present and gives " B"; a given_name that is no string is ignored and name
    // is used instead.
    struct Case {
        std::string token;
        std::string result;  // User JSON, or the failure text (prefix when ending in ": ")
    } cases[] = {
        {"a.b", "Invalid JWT format: expected 3 parts, got 2"},
        {"", "Invalid JWT format: expected 3 parts, got 1"},
        {"a.b.c.d", "Invalid JWT format: expected 3 parts, got 4"},
        {"h." + b64url(R"({"sub":"u"})") + "=.s", "Failed to decode base64 payload: "},
        {"h.ab+c.s", "Failed to decode base64 payload: "},
        {"h.ab/c.s", "Failed to decode base64 payload: "},
        {"h.abcde.s", "Failed to decode base64 payload: "},  // length 1 mod 4
        {"h.aQ.s", "Failed to parse JSON payload: "},        // "i": no JSON
        {"h.YR.s", "Failed to decode base64 payload: "},     // leftover bits
        {token("not json"), "Failed to parse JSON payload: "},
        {token(R"({"sub":"u","sub":"v"})"), "Failed to parse JSON payload: "},
        {token(R"(["sub","u"])"), "Missing 'sub' claim"},
        {token(R"({"sub":42})"), "Missing 'sub' claim"},
        {token(R"({"email":"e@x"})"), "Missing 'sub' claim"},
        {token(R"({"sub":"u","email":"e@x","given_name":"A","family_name":"B","name":"N"})"),
         R"({"id":"u","email":"e@x","name":"A B"})"},
        {token(R"({"sub":"u","given_name":"","family_name":"B"})"), R"({"id":"u","email":"","name":" B"})"},
        {token(R"({"sub":"u","given_name":"A","name":"N"})"), R"({"id":"u","email":"","name":"A"})"},
        {token(R"({"sub":"u","family_name":"B","name":"N"})"), R"({"id":"u","email":"","name":"B"})"},
        {token(R"({"sub":"u","given_name":7,"name":"N"})"), R"({"id":"u","email":"","name":"N"})"},
        {token(R"({"sub":"u","email":null,"name":["N"]})"), R"({"id":"u","email":"","name":null})"},
        // The header and signature may hold anything.
        {"!!." + b64url(R"({"sub":"u"})") + ".", R"({"id":"u","email":"","name":null})"},
    };
    for (const auto& c : cases) {
        auto user = auth::decode_id_token(c.token);
        // The expected text selects the check: "{" means success, an ending of ": " means a prefix
        // followed by some detail, and anything else must match exactly.
        if (c.result.starts_with("{")) {
            ASSERT_TRUE(user.ok()) << c.token << ": " << user.error();
            EXPECT_EQ(json::dump(user->to_json()), c.result) << c.token;
        } else {
            ASSERT_FALSE(user.ok()) << c.token;
            if (c.result.ends_with(": ")) {
                EXPECT_TRUE(user.error().starts_with(c.result)) << c.token << " -> " << user.error();
                EXPECT_GT(user.error().size(), c.result.size());
            } else {
                EXPECT_EQ(user.error(), c.result) << c.token;
            }
        }
    }
}

// --- the commands --------------------------------------------------------------

TEST_F(AuthTest, CommandsThroughTheDispatcher) {
    TestApp test_app;
    // The commands find their AuthState through the app's managed states, so this one is separate
    // from the fixture's state. The endpoint and environment are still the fixture's.
    auto shared_state = std::make_shared<AuthState>();
    test_app.app->states().manage(shared_state);
    Dispatcher dispatcher;
    auth::register_commands(dispatcher);
    auto call = [&](const std::string& name, json::Json args) {
        return call_command(dispatcher, *test_app.app, name, args);
    };

    auto url = call("start_login", json::Json::object());
    ASSERT_TRUE(url.ok());
    // A command's answer is JSON text, so the address arrives as a quoted string and must be
    // parsed before it is searched for the challenge.
    auto url_text = json::parse_strict(*url)->get<std::string>();
    {
        std::lock_guard lock(endpoint.mutex);
        endpoint.expected_challenge = challenge_of(url_text);
    }
    auto tokens = call("handle_auth_callback", {{"code", "c"}});
    ASSERT_TRUE(tokens.ok()) << tokens.error();
    EXPECT_TRUE(tokens->starts_with(R"({"access_token":"access-token-0001","refresh_token")")) << *tokens;
    // The verifier persists in the managed state between commands and is used up there too, so the
    // second callback fails just as a direct call would.
    auto again = call("handle_auth_callback", {{"code", "c"}});
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "PKCE verifier not found. Please restart the login flow.");
    EXPECT_FALSE(call("handle_auth_callback", json::Json::object()).ok());  // the argument is required

    auto logout = call("logout", json::Json::object());
    ASSERT_TRUE(logout.ok());
    EXPECT_EQ(json::parse_strict(*logout)->get<std::string>(), auth::logout());

    auto user = call("decode_user_from_token", {{"idToken", "h." + b64url(R"({"sub":"u1","email":"e@x"})") + ".s"}});
    ASSERT_TRUE(user.ok());
    EXPECT_EQ(*user, R"({"id":"u1","email":"e@x","name":null})");
    EXPECT_TRUE(logs.has(Level::Info, "Successfully decoded ID token for user: e@x"));
    auto bad = call("decode_user_from_token", {{"idToken", "a.b"}});
    // A token that cannot be decoded is no command failure: the caller gets null and the reason
    // goes to the log.
    ASSERT_TRUE(bad.ok());
    EXPECT_EQ(*bad, "null");
    EXPECT_TRUE(logs.has(Level::Error, "Failed to decode ID token: Invalid JWT format: expected 3 parts, got 2"));
    auto no_email = call("decode_user_from_token", {{"idToken", "h." + b64url(R"({"sub":"u2"})") + ".s"}});
    ASSERT_TRUE(no_email.ok());
    EXPECT_TRUE(logs.has(Level::Info, "Successfully decoded ID token for user: "));
}
