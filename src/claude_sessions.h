// The agent session that last worked on each tool, kept in the store file under
// claudeSessions (tool id -> {lastUsed, projectPath, sessionId}). Every error is
// "Failed to get store: " or "Failed to save store: " + the store's text.
#pragma once

#include <optional>
#include <string>

#include "app.h"
#include "util/result.h"

namespace corvanta {
class Dispatcher;
}

namespace corvanta::claude_sessions {

struct ClaudeSession {
    std::string session_id;
    std::string project_path;
    bool operator==(const ClaudeSession&) const = default;
};

struct LastClaudeSession {
    std::string workspace_id;
    std::string session_id;
    std::string project_path;
    bool operator==(const LastClaudeSession&) const = default;
};

// Replaces the tool's record whole, lastUsed = now (ms).
Status save_claude_session(App& app, const std::string& workspace_id, const std::string& session_id,
                           const std::string& project_path);
// The tool's record; members missing or of another type read as "".
Result<std::optional<ClaudeSession>> get_claude_session(App& app, const std::string& workspace_id);
// The record with the greatest integer lastUsed; on a tie the smallest key.
// Records whose lastUsed is not a signed 64-bit JSON integer are skipped.
Result<std::optional<LastClaudeSession>> get_last_claude_session(App& app);
// Sets lastUsed = now on an existing record; a missing record writes nothing.
Status update_claude_session_last_used(App& app, const std::string& workspace_id);
// Removes the tool's record (if any) and saves.
Status delete_claude_session(App& app, const std::string& workspace_id);

// save_claude_session, get_claude_session, get_last_claude_session,
// update_claude_session_last_used, delete_claude_session.
void register_session_commands(Dispatcher& dispatcher);

// ==== end agent sessions ====

}  // namespace corvanta::claude_sessions
