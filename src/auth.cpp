/*
 * Signs a user in through Cognito's OAuth endpoints with PKCE, renews tokens, builds the logout
 * address and reads the user's details from an identity token. A login spans two commands:
 * start_login() leaves a verifier in the shared AuthState and returns the address to open, and
 * handle_auth_callback() takes that verifier out to exchange the returned code for tokens. The
 * first must therefore run before the second. Refreshing, logging out and decoding use no shared
 * state. Both token requests go through one helper, which registers the received tokens as secrets
 * with the logger.
 */
#include "auth.h"

#include <vector>

#include "config.h"
#include "dispatcher.h"
#include "logger.h"
#include "service_http.h"
#include "util/crypto.h"
#include "util/http.h"
#include "util/text.h"

namespace corvanta::auth {

namespace {

// Tokens, codes and verifiers must never reach the log.
void keep_secret(const std::string& text) { logger::register_secret(text); }
void keep_secret(const std::optional<std::string>& text) {
    if (text) keep_secret(*text);
}

// Error prefixes that let the code exchange and the refresh share one request function: the first
// is for a request that got no response, the second for a response whose status is not a success.
struct TokenRequestTexts {
    const char* not_sent;    // "Token request failed: "
    const char* bad_status;  // "Token exchange failed: "
};

Result<OidcTokenResponse> post_token_form(const AuthConfig& config,
                                          const std::vector<std::pair<std::string, std::string>>& fields,
                                          const TokenRequestTexts& texts) {
    http::Request request;
    request.method = "POST";
    request.url = config.cognito_domain + "/oauth2/token";
    request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = http::form_encode(fields);
    // The body carries a code and verifier or a refresh token, which must not be sent on to an
    // address named by a redirect. A redirect answer is reported through its status instead.
    request.follow_redirects = false;
    auto response = http::send(request);
    if (!response.ok()) return err(texts.not_sent + response.error());
    if (!service::is_success(response->status)) {
        // The body may hold bytes that are not valid UTF-8, so it is cleaned before it becomes
        // part of an error text.
        return err(texts.bad_status + json::sanitize_utf8(response->body));
    }
    auto parsed = parse_token_response(response->body);
    if (!parsed.ok()) return err("Failed to parse token response: " + parsed.error());
    keep_secret(parsed->access_token);
    keep_secret(parsed->refresh_token);
    keep_secret(parsed->id_token);
    return parsed;
}

}  // namespace

AuthConfig get_auth_config() {
    auto config = config::get_config();
    // The values are matched by position, so their order must follow the declaration of
    // AuthConfig.
    return AuthConfig{config.cognito_user_pool_id, config.cognito_client_id, config.cognito_domain, config.aws_region};
}

Pkce generate_pkce() {
    Pkce pkce;
    // 32 bytes are 256 bits, which at 6 bits a character make 43 characters without padding, the
    // shortest verifier PKCE allows.
    pkce.verifier = crypto::base64url_encode(crypto::random_bytes(32));
    // The hash is taken over the verifier's text, not the 32 random bytes, because the server
    // repeats it over the code_verifier text it receives.
    pkce.challenge = crypto::base64url_encode(crypto::sha256(pkce.verifier));
    return pkce;
}

std::string percent_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The unsigned type keeps bytes above 127 from becoming negative indexes into hex. A colon,
    // 0x3A, gives the indexes 3 and 10 and becomes %3A; a character of several UTF-8 bytes becomes
    // several such groups.
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

Result<OidcTokenResponse> parse_token_response(std::string_view body) {
    CV_LET(object, service::parse_object(body));
    OidcTokenResponse out;
    CV_LET(access, service::required_text(object, "access_token"));
    out.access_token = access;
    auto type = service::required_text(object, "token_type");
    if (!type.ok()) return type.take_error();
    out.token_type = *type;
    // Absent and null both leave the lifetime empty, and the callers then use kDefaultExpiresIn. A
    // value that is present but unusable, such as -1, fails the whole response.
    if (auto it = object.find("expires_in"); it != object.end() && !it->is_null()) {
        auto seconds = json::as_uint64(*it);
        if (!seconds) return err("invalid type for `expires_in`: expected an unsigned whole number");
        out.expires_in = *seconds;
    }
    CV_LET(refresh, service::optional_text(object, "refresh_token"));
    out.refresh_token = refresh;
    CV_LET(id, service::optional_text(object, "id_token"));
    out.id_token = id;
    return out;
}

json::OJson TokenSet::to_json() const {
    json::OJson out = json::OJson::object();
    out["access_token"] = access_token;
    out["refresh_token"] = refresh_token ? json::OJson(*refresh_token) : json::OJson(nullptr);
    out["id_token"] = id_token ? json::OJson(*id_token) : json::OJson(nullptr);
    out["expires_in"] = expires_in;
    return out;
}

// The plus signs in scope stand for spaces. S256 has to agree with the SHA-256 in generate_pkce(),
// and the challenge needs no escaping because its base64url characters are legal in a query.
std::string authorize_url(const AuthConfig& config, const std::string& challenge) {
    return config.cognito_domain + "/oauth2/authorize?client_id=" + config.cognito_client_id +
           "&response_type=code&scope=email+openid+profile&redirect_uri=" + percent_encode(kRedirectUri) +
           "&code_challenge=" + challenge + "&code_challenge_method=S256";
}

std::string logout_url(const AuthConfig& config) {
    return config.cognito_domain + "/logout?client_id=" + config.cognito_client_id +
           "&logout_uri=" + percent_encode(kLogoutRedirectUri);
}

std::string start_login(AuthState& state) {
    AuthConfig config = get_auth_config();
    Pkce pkce = generate_pkce();
    keep_secret(pkce.verifier);
    {
        std::lock_guard lock(state.mutex);
        // One verifier is kept at a time. Starting a second login replaces the first, whose code
        // can then no longer be exchanged, since the wrong verifier would be sent with it.
        state.pkce_verifier = pkce.verifier;
    }
    std::string url = authorize_url(config, pkce.challenge);
    logger::info(kLogTarget, "Generated authorization URL for login");
    return url;
}

Result<TokenSet> handle_auth_callback(AuthState& state, const std::string& code) {
    AuthConfig config = get_auth_config();
    std::optional<std::string> verifier;
    {
        std::lock_guard lock(state.mutex);
        // Swapping with an empty optional takes the verifier out, so it serves one attempt: after
        // a failed exchange the login has to start again. The lock ends here and is not held
        // during the network request.
        verifier.swap(state.pkce_verifier);
    }
    if (!verifier) return err("PKCE verifier not found. Please restart the login flow.");
    keep_secret(code);

    // OAuth requires redirect_uri to equal the one in the authorization request, so both places
    // use kRedirectUri.
    auto answer = post_token_form(config,
                                  {{"grant_type", "authorization_code"},
                                   {"client_id", config.cognito_client_id},
                                   {"code", code},
                                   {"redirect_uri", kRedirectUri},
                                   {"code_verifier", *verifier}},
                                  {"Token request failed: ", "Token exchange failed: "});
    if (!answer.ok()) return answer.take_error();
    TokenSet tokens{answer->access_token, answer->refresh_token, answer->id_token,
                    answer->expires_in.value_or(kDefaultExpiresIn)};
    logger::info(kLogTarget, "Successfully authenticated user");
    return tokens;
}

Result<TokenSet> refresh_access_token(const std::string& refresh_token) {
    AuthConfig config = get_auth_config();
    keep_secret(refresh_token);
    auto answer = post_token_form(
        config,
        {{"grant_type", "refresh_token"}, {"client_id", config.cognito_client_id}, {"refresh_token", refresh_token}},
        {"Token refresh request failed: ", "Token refresh failed: "});
    if (!answer.ok()) return answer.take_error();
    // A refresh answer may omit the refresh token, which means the old one stays in use. It is
    // handed back then, so the caller can store the result whole without losing it.
    TokenSet tokens{answer->access_token, answer->refresh_token ? answer->refresh_token : refresh_token,
                    answer->id_token, answer->expires_in.value_or(kDefaultExpiresIn)};
    logger::info(kLogTarget, "Successfully refreshed access token");
    return tokens;
}

std::string logout() {
    std::string url = logout_url(get_auth_config());
    logger::info(kLogTarget, "Generated logout URL to clear Cognito session");
    return url;
}

// --- identity token ----------------------------------------------------------

json::OJson User::to_json() const {
    json::OJson out = json::OJson::object();
    out["id"] = id;
    out["email"] = email;
    out["name"] = name ? json::OJson(*name) : json::OJson(nullptr);
    return out;
}

Result<User> decode_id_token(std::string_view token) {
    const std::vector<std::string_view> parts = text::split(token, '.');
    if (parts.size() != 3) {
        return err("Invalid JWT format: expected 3 parts, got " + std::to_string(parts.size()));
    }
    // The claims are in the middle of the three parts, as base64url text that holds JSON.
    CV_LET_CTX(bytes, crypto::base64url_decode(parts[1]), "Failed to decode base64 payload: ");
    auto payload = json::parse_strict(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (!payload.ok()) return err("Failed to parse JSON payload: " + service::parser_reason(payload.error()));

    // A claim counts only as a JSON string in an object payload.
    auto claim = [&](const char* key) -> std::optional<std::string> {
        if (!payload->is_object()) return std::nullopt;
        auto it = payload->find(key);
        if (it == payload->end() || !it->is_string()) return std::nullopt;
        return it->get<std::string>();
    };
    // "Ann" and "Lee" give "Ann Lee", and one of them alone is used as it is. The name claim is
    // consulted only when both are absent.
    auto given = claim("given_name");
    auto family = claim("family_name");
    std::optional<std::string> name;
    if (given && family) {
        name = *given + " " + *family;
    } else if (given) {
        name = given;
    } else if (family) {
        name = family;
    } else {
        name = claim("name");
    }
    auto sub = claim("sub");
    // The one required claim, since it becomes the user's id; a missing email turns into an empty
    // text and a missing name stays empty.
    if (!sub) return err("Missing 'sub' claim");
    return User{*sub, claim("email").value_or(""), name};
}

// --- commands ----------------------------------------------------------------

void register_commands(Dispatcher& dispatcher) {
    // Turns absent state into an error reply before it is dereferenced. The handlers below capture
    // this lambda by copy because they outlive this function.
    auto state_of = [](App& app) -> Result<std::shared_ptr<AuthState>> {
        auto state = app.state<AuthState>();
        if (!state) return err("Authentication state is not available");
        return state;
    };

    dispatcher.add_async("start_login", [state_of](App& app, Args&) -> Reply {
        auto state = state_of(app);
        if (!state.ok()) return state.take_error();
        return reply_text(start_login(**state));
    });

    dispatcher.add_async("handle_auth_callback", [state_of](App& app, Args& args) -> Reply {
        CV_LET(code, args.text("code"));
        CV_LET(state, state_of(app));
        auto tokens = handle_auth_callback(*state, code);
        if (!tokens.ok()) return tokens.take_error();
        return reply_json(tokens->to_json());
    });

    dispatcher.add_async("refresh_access_token", [](App&, Args& args) -> Reply {
        CV_LET(refresh, args.text("refreshToken"));
        CV_LET(tokens, refresh_access_token(refresh));
        return reply_json(tokens.to_json());
    });

    dispatcher.add_async("logout", [](App&, Args&) -> Reply { return reply_text(logout()); });

    dispatcher.add_async("decode_user_from_token", [](App&, Args& args) -> Reply {
        auto token = args.text("idToken");
        if (!token.ok()) return token.take_error();
        auto user = decode_id_token(*token);
        // A token that cannot be decoded is answered with null and a log entry, not an error, so
        // the caller must be ready for null. A missing idToken argument is still an error.
        if (!user.ok()) {
            logger::error(kLogTarget, "Failed to decode ID token: " + user.error());
            return reply_null();
        }
        logger::info(kLogTarget, "Successfully decoded ID token for user: " + user->email);
        return reply_json(user->to_json());
    });
}

}  // namespace corvanta::auth
