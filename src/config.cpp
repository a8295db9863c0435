#include "config.h"

#include <cstdlib>

#include "build_settings.h"
#include "util/json.h"

namespace corvanta::config {

namespace {

// A set variable replaces the default, even when empty; an unset variable or
// one that is not valid UTF-8 keeps it.
std::string from_env(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    if (v == nullptr || !json::is_valid_utf8(v)) return fallback;
    return v;
}

}  // namespace

const char* environment_name(Environment env) { return env == Environment::Development ? "Development" : "Production"; }

Config get_config() {
    Config c;
    c.api_base_url = from_env("API_BASE_URL", build::kDefaultApiBaseUrl);
    c.update_endpoint = from_env("UPDATE_ENDPOINT", build::kDefaultUpdateEndpoint);
    c.cognito_user_pool_id = from_env("COGNITO_USER_POOL_ID", build::kDefaultCognitoUserPoolId);
    c.cognito_client_id = from_env("COGNITO_CLIENT_ID", build::kDefaultCognitoClientId);
    c.cognito_domain = from_env("COGNITO_DOMAIN", build::kDefaultCognitoDomain);
    c.aws_region = "us-east-1";
    c.model = "us.anthropic.claude-sonnet-4-6";
    c.small_fast_model = std::nullopt;
    c.environment = Environment::Production;
    return c;
}

}  // namespace corvanta::config
