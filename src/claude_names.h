// Log targets and event names of the agent runs (the names come from the
// bridge contract).
#pragma once

#include "contract_names.h"

namespace corvanta::claude_process {

inline constexpr const char* kTarget = "corvanta_lib::claude_process";

}  // namespace corvanta::claude_process
