// The OS credential store (libsecret): one secret per service and account.
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace corvanta::platform {

Result<std::optional<std::string>> secret_lookup(const std::string& service, const std::string& account);
Status secret_store(const std::string& service, const std::string& account, const std::string& secret);
Status secret_clear(const std::string& service, const std::string& account);

}  // namespace corvanta::platform
