// The user's name at the cloud service.
#pragma once

#include <string>

#include "util/result.h"

namespace corvanta {
class Dispatcher;
}

namespace corvanta::profile {

inline constexpr const char* kLogTarget = "corvanta_lib::profile";

// Sends the trimmed names to the service's profile endpoint and answers the
// full name the service now holds ("<givenName> <familyName>" as returned).
Result<std::string> update_user_profile(const std::string& given_name, const std::string& family_name,
                                        const std::string& access_token);

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::profile
