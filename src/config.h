// The configuration record, rebuilt from the environment on every call.
#pragma once

#include <optional>
#include <string>

namespace corvanta::config {

enum class Environment { Development, Production };

const char* environment_name(Environment env);

struct Config {
    std::string api_base_url;
    std::string update_endpoint;
    std::string cognito_user_pool_id;
    std::string cognito_client_id;
    std::string cognito_domain;
    std::string aws_region;
    std::optional<std::string> model;
    std::optional<std::string> small_fast_model;
    Environment environment = Environment::Production;

    // Compares member by member in declaration order, so a field added above takes part in
    // equality by itself.
    bool operator==(const Config&) const = default;
};

// Only the first five strings can follow the environment; region, models and environment are
// constants set in the body.
Config get_config();

}  // namespace corvanta::config
