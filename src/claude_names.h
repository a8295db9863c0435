// Log targets and event names of the agent runs.
#pragma once

namespace corvanta::claude_process {

inline constexpr const char* kTarget = "corvanta_lib::claude_process";
inline constexpr const char* kCommandTarget = "corvanta_lib::claude_binary";

inline constexpr const char* kEventSessionStarted = "claude:session-started";
inline constexpr const char* kEventStream = "claude:stream";
inline constexpr const char* kEventSessionEnded = "claude:session-ended";

}  // namespace corvanta::claude_process
