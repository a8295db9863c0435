// Bedrock token: the cloud service's short-lived bearer token for Managed-mode
// agent runs and the application-wide cache in front of it. The token step of
// a run, which also reads the mode, is claude_process's.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "contract_names.h"
#include "util/fair_mutex.h"
#include "util/json.h"
#include "util/result.h"
#include "util/time.h"

namespace corvanta {
class App;
class Dispatcher;
}  // namespace corvanta

namespace corvanta::bedrock {

inline constexpr const char* kTarget = "corvanta_lib::bedrock";
// Lifetime asked for by the cache; a cached token is served while more than
// kReuseMarginSeconds of it remain.
inline constexpr std::uint32_t kCachedLifetimeSeconds = 600;
inline constexpr std::int64_t kReuseMarginSeconds = 180;
// Region of the run's token step (fixed, independent of the configuration).
inline constexpr const char* kRunRegion = "us-east-1";

// The service's answer; also the result of the command generate_bedrock_token.
struct BedrockTokenResponse {
    std::string token;
    std::string region;
    std::uint32_t expires_in_seconds = 0;  // kept, never read
    std::string expires_at;                // RFC 3339 with a UTC offset

    // Strict reading: all four keys required, other keys ignored; a null, a
    // value of another type, a negative or fractional lifetime or a key given
    // twice is an error (its reason text).
    static Result<BedrockTokenResponse> parse(std::string_view body);
    // {"token","region","expiresInSeconds","expiresAt"} in that order.
    json::OJson to_json() const;

    bool operator==(const BedrockTokenResponse&) const = default;
};

using fair_mutex::FairMutex;

struct CachedToken {
    BedrockTokenResponse response;
    std::string access_token;  // the user's token that obtained it
};

// Time limits of one token request.
struct RequestLimits {
    long connect_timeout_ms = 10000;
    long timeout_ms = 30000;
};

using ClockFn = std::function<time::TimePoint()>;

// The application-wide cache: one entry, behind a fair mutex that the cache
// step holds across its request. Registered as managed state by the frame.
class BedrockTokenState {
public:
    explicit BedrockTokenState(ClockFn clock = time::now, RequestLimits limits = {});

    // Empties the cache (waits for a request in flight, whose answer is then
    // dropped).
    void clear();
    // A copy of the entry (takes the lock).
    std::optional<CachedToken> cached();
    // Replaces the entry (takes the lock); for seeding in tests.
    void set_cached(std::optional<CachedToken> entry);

    time::TimePoint now() const { return clock_(); }
    const RequestLimits& limits() const { return limits_; }

private:
    friend Result<std::string> get_or_generate_bedrock_token(const std::string&, const std::optional<std::string>&,
                                                             BedrockTokenState&);
    ClockFn clock_;
    RequestLimits limits_;
    FairMutex mutex_;
    std::optional<CachedToken> cached_token_;
};

// Asks the service (API base URL + "/bedrock-token") for a token. Never reads
// or changes a cache.
Result<BedrockTokenResponse> generate_bedrock_token(const std::string& access_token,
                                                    const std::optional<std::string>& region,
                                                    std::optional<std::uint32_t> expires_in_seconds,
                                                    const RequestLimits& limits = {});

// The cached token when it was obtained with this access token and has more
// than 180 s left; otherwise a new 600 s token, which then fills the cache.
// Errors: the request's text, "TOKEN_EXPIRED" for a refused access token, a
// usage-limit refusal unchanged.
Result<std::string> get_or_generate_bedrock_token(const std::string& access_token,
                                                  const std::optional<std::string>& region, BedrockTokenState& state);

// generate_bedrock_token, get_or_generate_bedrock_token.
void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::bedrock
