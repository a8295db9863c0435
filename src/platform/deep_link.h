// Links of the application's URL scheme.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace corvanta::platform {

inline constexpr std::string_view kDeepLinkPrefix = "corvanta://";

// Exact, case-sensitive prefix "corvanta://".
bool is_deep_link(std::string_view arg);

// The link for a log record: scheme, host and path stay; the values of its
// query and its fragment are left out (a sign-in code must not be logged).
std::string loggable_link(std::string_view link);

// The links among a process's arguments (the program path excluded).
std::vector<std::string> deep_links_of(const std::vector<std::string>& argv);

}  // namespace corvanta::platform
