#include <gtest/gtest.h>

#include <future>

#include "build_settings.h"
#include "command_registry.h"
#include "config.h"
#include "dispatcher.h"
#include "support/support.h"

using namespace corvanta;
using corvanta::testing::ScopedEnv;

namespace {

struct Var {
    const char* name;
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
    a.api_base_url = "changed";
    EXPECT_NE(config::get_config().api_base_url, "changed");
    EXPECT_EQ(b.aws_region, "us-east-1");
    EXPECT_EQ(b.model, std::optional<std::string>("us.anthropic.claude-sonnet-4-6"));
    EXPECT_FALSE(b.small_fast_model);
    EXPECT_EQ(b.environment, config::Environment::Production);
    EXPECT_STREQ(config::environment_name(b.environment), "Production");
    // Defaults have the documented shape.
    EXPECT_EQ(std::string(build::kDefaultApiBaseUrl).rfind("https://", 0), 0u);
    EXPECT_NE(std::string(build::kDefaultApiBaseUrl).back(), '/');
    EXPECT_EQ(std::string(build::kDefaultCognitoClientId).size(), 26u);
}

namespace {

Reply call(Dispatcher& d, App& app, const std::string& cmd, const std::string& args_json = "{}") {
    auto args = Args::parse(cmd, args_json);
    EXPECT_TRUE(args.ok());
    std::promise<Reply> p;
    auto f = p.get_future();
    EXPECT_TRUE(d.dispatch(app, Call{cmd, std::move(*args), "main", [&](Reply r) { p.set_value(std::move(r)); }}));
    return f.get();
}

}  // namespace

TEST(ShellCommands, ApiBaseUrlAndSyncToStore) {
    corvanta::testing::TestApp t;
    auto d = build_dispatcher();
    ScopedEnv env("API_BASE_URL", "https://api.test.example/");
    auto r = call(*d, *t.app, "get_api_base_url");
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "\"https://api.test.example/\"");

    struct Case {
        const char* before;  // store file content, or nullptr for none
        const char* settings_after;
    };
    const Case cases[] = {
        {nullptr, R"({"apiEndpoint":"https://api.test.example/"})"},
        {R"({"settings": 5})", R"({"apiEndpoint":"https://api.test.example/"})"},
        {R"({"settings": [1]})", R"({"apiEndpoint":"https://api.test.example/"})"},
        {R"({"settings": {"claudeMode":"byok","authToken":{"user_id":"u"},"apiEndpoint":"old"}, "toolStates": {}})",
         R"({"apiEndpoint":"https://api.test.example/","authToken":{"user_id":"u"},"claudeMode":"byok"})"},
    };
    for (const auto& c : cases) {
        Store::reset_registry_for_tests();
        auto file = t.app->paths().store_file();
        std::filesystem::remove(file);
        if (c.before) corvanta::testing::write_file(file, c.before);
        auto s = call(*d, *t.app, "sync_config_to_store");
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(*s, "null");
        auto on_disk = json::parse_strict(corvanta::testing::read_file(file));
        ASSERT_TRUE(on_disk.ok());
        EXPECT_EQ(json::dump((*on_disk)["settings"]), c.settings_after);
    }
}
