// Sign-in through the identity service's hosted login: authorization code with
// PKCE for a public client, token exchange and refresh, the logout address,
// and reading the signed-in user out of the identity token.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvanta {
class Dispatcher;

// Managed state: the PKCE verifier of the sign-in started last and not yet
// completed. In memory only; the lock is held only to put or take it.
struct AuthState {
    std::mutex mutex;
    std::optional<std::string> pkce_verifier;
};

}  // namespace corvanta

namespace corvanta::auth {

inline constexpr const char* kLogTarget = "corvanta_lib::auth";
inline constexpr const char* kRedirectUri = "corvanta://auth/callback";
inline constexpr const char* kLogoutRedirectUri = "corvanta://auth/logout";
inline constexpr std::uint64_t kDefaultExpiresIn = 3600;

using corvanta::AuthState;

struct AuthConfig {
    std::string cognito_user_pool_id;
    std::string cognito_client_id;
    std::string cognito_domain;  // scheme and host, no trailing slash
    std::string aws_region;
};

// Copied afresh from the configuration on every call.
AuthConfig get_auth_config();

struct Pkce {
    std::string verifier;   // 32 random bytes, base64url (43 characters)
    std::string challenge;  // base64url(SHA-256(verifier))
    std::string method = "S256";
};
Pkce generate_pkce();

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string percent_encode(std::string_view text);

struct OidcTokenResponse {
    std::string access_token;
    std::string token_type;
    std::optional<std::uint64_t> expires_in;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
};
// Strict: a JSON object with the required texts, no repeated key, expires_in
// an unsigned whole number; null counts as absent for the optional keys.
Result<OidcTokenResponse> parse_token_response(std::string_view body);

struct TokenSet {
    std::string access_token;
    std::optional<std::string> refresh_token;
    std::optional<std::string> id_token;
    std::uint64_t expires_in = kDefaultExpiresIn;

    // {access_token, refresh_token|null, id_token|null, expires_in}, in that order.
    json::OJson to_json() const;
};

std::string authorize_url(const AuthConfig& config, const std::string& challenge);
std::string logout_url(const AuthConfig& config);

// Keeps a new verifier in state (replacing a pending one) and answers the
// hosted-login address.
std::string start_login(AuthState& state);
// Takes the pending verifier (whatever the outcome) and exchanges the code.
Result<TokenSet> handle_auth_callback(AuthState& state, const std::string& code);
Result<TokenSet> refresh_access_token(const std::string& refresh_token);
std::string logout();

// The signed-in user, for display only: no access decision rests on it.
struct User {
    std::string id;
    std::string email;
    std::optional<std::string> name;

    json::OJson to_json() const;  // {id, email, name|null}
};
// Reads the payload of a JWS compact token; the header and the signature are
// neither decoded nor checked.
Result<User> decode_id_token(std::string_view token);

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::auth
