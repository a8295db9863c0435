// The log target of the command groups' bodies.
#pragma once

#include <string_view>

namespace corvanta::commands {

inline constexpr std::string_view kTarget = "corvanta_lib::commands";

}  // namespace corvanta::commands
