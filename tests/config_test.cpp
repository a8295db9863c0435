/*
 * Sets one environment variable at a time and checks what config::get_config() then puts in the
 * matching field. A table ties each variable to a member pointer and its built-in default, and one
 * loop takes every row through four states: overridden, empty, unset and undecodable. Since
 * get_config() is called again after each change, the checks hold only if the environment is read
 * per call and not cached. The second test covers the fixed fields and the form of the defaults.
 */
#include <gtest/gtest.h>

#include "build_settings.h"
#include "config.h"
#include "support/support.h"

using namespace corvanta;
using corvanta::testing::ScopedEnv;

namespace {

struct Var {
    const char* name;
    // A pointer to member lets one loop read a different field per row, as get_config().*v.field.
    std::string config::Config::*field;
    const char* fallback;
};

const Var kVars[] = {
    {"API_BASE_URL", &config::Config::api_base_url, build::kDefaultApiBaseUrl},
    {"UPDATE_ENDPOINT", &config::Config::update_endpoint, build::kDefaultUpdateEndpoint},
    {"COGNITO_USER_POOL_ID", &config::Config::cognito_user_pool_id, build::kDefaultCognitoUserPoolId},
    {"COGNITO_CLIENT_ID", &config::Config::cognito_client_id, build::kDefaultCognitoClientId},
    {"COGNITO_DOMAIN", &config::Config::cognito_domain, build::kDefaultCognitoDomain},
};

}  // namespace

TEST(Config, EachVariableOverridesItsDefaultEmptyStaysEmptyUnsetFallsBack) {
    for (const auto& v : kVars) {
        {
            ScopedEnv env(v.name, "https://override.example/x/");
            EXPECT_EQ(config::get_config().*v.field, "https://override.example/x/") << v.name;
        }
        {
            ScopedEnv env(v.name, "");
            EXPECT_EQ(config::get_config().*v.field, "") << v.name;
        }
        {
            ScopedEnv env(v.name, nullptr);
            EXPECT_EQ(config::get_config().*v.field, v.fallback) << v.name;
        }
        {
            ScopedEnv env(v.name, "\xff\xfe");  // not valid text: treated as unset
            EXPECT_EQ(config::get_config().*v.field, v.fallback) << v.name;
        }
    }
}

TEST(Config, FixedFieldsAndIndependentRecords) {
    auto a = config::get_config();
    auto b = config::get_config();
    EXPECT_EQ(a, b);
    // Changing the copy must not reach what later calls return, which would happen if callers
    // shared one record.
    a.api_base_url = "changed";
    EXPECT_NE(config::get_config().api_base_url, "changed");
    EXPECT_EQ(b.aws_region, "us-east-1");
    EXPECT_EQ(b.model, std::optional<std::string>("us.anthropic.claude-sonnet-4-6"));
    EXPECT_FALSE(b.small_fast_model);
    EXPECT_EQ(b.environment, config::Environment::Production);
    EXPECT_STREQ(config::environment_name(b.environment), "Production");
    // Defaults have the documented shape.
    EXPECT_EQ(std::string(build::kDefaultApiBaseUrl).rfind("https://", 0), 0u);
    // The back() call needs a non-empty default; the prefix check before it fails on an empty one.
    EXPECT_NE(std::string(build::kDefaultApiBaseUrl).back(), '/');
    EXPECT_EQ(std::string(build::kDefaultCognitoClientId).size(), 26u);
}
