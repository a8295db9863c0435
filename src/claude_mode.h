// Agent mode: Managed (Bedrock token from the cloud service) or BYOK (the
// user's own Claude login or key), kept as settings.claudeMode in the store file
// and read anew on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace corvanta {
class App;
class Dispatcher;
}  // namespace corvanta

namespace corvanta::claude_mode {

inline constexpr const char* kTarget = "corvanta_lib::claude_mode";
inline constexpr const char* kSettingsKey = "settings";
inline constexpr const char* kModeEntry = "claudeMode";

enum class ClaudeMode { Managed, Byok };

// "managed" / "byok" (stored and exchanged text).
const char* to_text(ClaudeMode mode);
// "Managed" / "Byok" (log records).
const char* display_name(ClaudeMode mode);
// Exact, case-sensitive; anything else gives none.
std::optional<ClaudeMode> from_text(std::string_view text);

// Never fails: every problem yields Managed.
ClaudeMode get_claude_mode(App& app);
// Errors: "Failed to access store: " / "Failed to save Claude mode: " + cause.
Status set_claude_mode(App& app, ClaudeMode mode);

// get_current_claude_mode, set_claude_mode_command.
void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::claude_mode
