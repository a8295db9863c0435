/*
 * Fetches short-lived bearer tokens from the service over HTTP and keeps the latest one for reuse.
 * A command leads either to generate_bedrock_token, which makes a new request, or to
 * get_or_generate_bedrock_token, which looks at the entry in BedrockTokenState first and makes
 * that request only when the entry does not serve. The state's mutex guards the entry, and the
 * cache step holds it from the look-up until the new token is stored. Failures travel as text,
 * which the cache step searches to tell a usage limit from an expired sign-in.
 */
#include "bedrock.h"

#include <chrono>
#include <limits>

#include "app.h"
#include "config.h"
#include "dispatcher.h"
#include "logger.h"
#include "service_http.h"
#include "util/http.h"

namespace corvanta::bedrock {

namespace {

// The request body: region, then expiresInSeconds, each left out when absent.
std::string request_body(const std::optional<std::string>& region, std::optional<std::uint32_t> expires_in_seconds) {
    // Starting from an object makes the body {} when both values are absent. With "us-east-1" and
    // 600 it is {"region":"us-east-1","expiresInSeconds":600}.
    json::OJson body = json::OJson::object();
    if (region) body["region"] = *region;
    if (expires_in_seconds) body["expiresInSeconds"] = *expires_in_seconds;
    return json::dump(body);
}

}  // namespace

// ---- BedrockTokenResponse ----

Result<BedrockTokenResponse> BedrockTokenResponse::parse(std::string_view body) {
    CV_LET(parsed, json::parse_strict(body));
    const json::Json& v = parsed;
    // Valid JSON may still be an array or a bare number, so the shape is settled before any key is
    // looked up.
    if (!v.is_object()) return err("invalid type: expected an object");
    BedrockTokenResponse r;
    CV_LET(token, json::required_string(v, "token"));
    CV_LET(region, json::required_string(v, "region"));
    CV_LET(lifetime, json::required_u32(v, "expiresInSeconds"));
    CV_LET(expires_at, json::required_string(v, "expiresAt"));
    r.token = std::move(token);
    r.region = std::move(region);
    r.expires_in_seconds = lifetime;
    r.expires_at = std::move(expires_at);
    return r;
}

// Writes the same four keys that parse requires, so parse can read the result back.
json::OJson BedrockTokenResponse::to_json() const {
    json::OJson out = json::OJson::object();
    out["token"] = token;
    out["region"] = region;
    out["expiresInSeconds"] = expires_in_seconds;
    out["expiresAt"] = expires_at;
    return out;
}

// ---- BedrockTokenState ----

BedrockTokenState::BedrockTokenState(ClockFn clock, RequestLimits limits)
    : clock_(clock ? std::move(clock) : ClockFn(time::now)), limits_(limits) {}

// The cache step stores its answer before it releases this mutex, so a clear that had to wait
// removes that new entry too.
void BedrockTokenState::clear() {
    std::lock_guard lock(mutex_);
    cached_token_.reset();
}

// Handing out a copy lets the caller go on reading after the lock is gone, even if the entry is
// replaced meanwhile.
std::optional<CachedToken> BedrockTokenState::cached() {
    std::lock_guard lock(mutex_);
    return cached_token_;
}

void BedrockTokenState::set_cached(std::optional<CachedToken> entry) {
    std::lock_guard lock(mutex_);
    cached_token_ = std::move(entry);
}

// ---- requests ----

Result<BedrockTokenResponse> generate_bedrock_token(const std::string& access_token,
                                                    const std::optional<std::string>& region,
                                                    std::optional<std::uint32_t> expires_in_seconds,
                                                    const RequestLimits& limits) {
    // The logger learns the token before the first line of this request is written.
    logger::register_secret(access_token);
    logger::info(kTarget, "Generating Bedrock short-term API key");
    const std::string url = config::get_config().api_base_url + "/bedrock-token";
    logger::info(kTarget, "Calling Bedrock token API: " + url);

    // The request carries the user's token: only https:// or loopback, and
    // redirects are never followed.
    if (!http::is_allowed_url(url))
        return err("Failed to call Bedrock token API: refusing to send a token to " + url +
                   " (only https:// or a loopback host)");

    auto response = service::send_json_with_token("POST", url, access_token, request_body(region, expires_in_seconds),
                                                  {limits.connect_timeout_ms, limits.timeout_ms});
    // This covers a request that brought no answer at all. An HTTP error status counts as a
    // response here and is handled next.
    if (!response.ok()) return err("Failed to call Bedrock token API: " + response.error());

    // Since redirects are not followed, a 302 ends here as an error as well.
    // get_or_generate_bedrock_token searches the text built here for its codes, so a change of
    // wording can change what it reports.
    if (response->status < 200 || response->status > 299) {
        // Passed on whole: the service's codes (USAGE_LIMIT_EXCEEDED) live here.
        return err("Bedrock token API returned error " + service::status_display(response->status) + ": " +
                   json::sanitize_utf8(response->body));
    }

    auto answer = BedrockTokenResponse::parse(response->body);
    if (!answer.ok())
        return err("Failed to parse Bedrock token response: error decoding response body: " + answer.error());
    // Done before the answer leaves this function, so no caller can log the new token ahead of its
    // registration.
    logger::register_secret(answer->token);
    logger::info(kTarget, "Successfully generated Bedrock token, expires at: " + answer->expires_at);
    return answer;
}

Result<std::string> get_or_generate_bedrock_token(const std::string& access_token,
                                                  const std::optional<std::string>& region, BedrockTokenState& state) {
    // Held across the request: requests through the cache go one at a time,
    // and a second caller finds the first one's token.
    std::lock_guard lock(state.mutex_);

    // The entry serves only the access token that obtained it; a different one leads to a new
    // request. The member is read directly because cached() would ask for the mutex already held
    // here.
    if (state.cached_token_ && state.cached_token_->access_token == access_token) {
        // An expiry that cannot be parsed is no error: the entry is passed over and a new token is
        // requested.
        auto expires = time::parse_rfc3339(state.cached_token_->response.expires_at);
        if (expires.ok()) {
            // Whole seconds, fraction dropped (180.9 s counts as 180).
            const auto left = std::chrono::duration_cast<std::chrono::seconds>(*expires - state.now()).count();
            // With 181 s left the token is reused, with 180 s it is not, so a fresh 600 s token
            // serves for about 419 s. An expired token gives a negative number and fails the same
            // test.
            if (left > kReuseMarginSeconds) {
                logger::info(kTarget, "Reusing cached Bedrock token (expires in " + std::to_string(left) + " seconds)");
                return state.cached_token_->response.token;
            }
            logger::info(kTarget, "Cached Bedrock token is expiring soon, generating a new one");
        }
    }

    logger::info(kTarget, "Generating new Bedrock token");
    auto answer = generate_bedrock_token(access_token, region, kCachedLifetimeSeconds, state.limits());
    // Only a success writes the entry. After a failure the former one stays and is checked again
    // on the next call.
    if (answer.ok()) {
        // The text is copied out first because the next line moves the whole answer into the
        // cache.
        std::string token = answer->token;
        state.cached_token_ = CachedToken{std::move(*answer), access_token};
        return token;
    }

    const std::string& e = answer.error();
    // A usage limit wins over a 401 that the same text may carry.
    if (e.find("USAGE_LIMIT_EXCEEDED") != std::string::npos) {
        // The reference e points into answer, so the line is logged before take_error hands the
        // text on.
        logger::warn(kTarget, "Usage limit exceeded: " + e);
        return answer.take_error();
    }
    // The full text goes to the log only; the caller gets one fixed word that it can compare.
    if (e.find("401") != std::string::npos || e.find("UNAUTHORIZED") != std::string::npos) {
        logger::warn(kTarget, "JWT access token appears to be expired: " + e);
        return err("TOKEN_EXPIRED");
    }
    return answer.take_error();
}

// ---- commands ----

namespace {

Reply generate_command(App&, Args& args) {
    CV_LET(access_token, args.text("accessToken"));
    CV_LET(region, args.optional_text("region"));
    CV_LET(lifetime, args.optional_integer("expiresInSeconds"));
    std::optional<std::uint32_t> expires;
    if (lifetime) {
        const std::int64_t n = *lifetime;
        // The check is made in 64 bits, before the narrowing cast: 4294967295 passes, while -1 and
        // 4294967296 are refused instead of wrapping round.
        if (n < 0 || n > std::numeric_limits<std::uint32_t>::max())
            return args.argument_error("expiresInSeconds",
                                       "invalid value: integer `" + std::to_string(n) + "`, expected u32");
        expires = static_cast<std::uint32_t>(n);
    }
    // Uses the default time limits and leaves the cache alone, so two such commands make two
    // requests.
    CV_LET(answer, generate_bedrock_token(access_token, region, expires));
    return reply_json(answer.to_json());
}

// Answers with the bare token text, unlike generate_command, which returns the whole object with
// region and expiry.
Reply get_or_generate_command(App& app, Args& args) {
    CV_LET(access_token, args.text("accessToken"));
    CV_LET(region, args.optional_text("region"));
    auto state = app.state<BedrockTokenState>();
    if (!state) return err("the token cache is not registered");
    CV_LET(token, get_or_generate_bedrock_token(access_token, region, *state));
    return reply_text(token);
}

}  // namespace

// Both handlers wait for the network, and the second may also wait for another caller's request,
// hence add_async.
void register_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("generate_bedrock_token", generate_command);
    dispatcher.add_async("get_or_generate_bedrock_token", get_or_generate_command);
}

}  // namespace corvanta::bedrock
