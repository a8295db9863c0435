// Command bodies of several areas; each area keeps to its own section.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app.h"
#include "tool_archive.h"

namespace corvanta {
class Dispatcher;
}

namespace corvanta::workspace {

// ==== workspace location commands ====

// get_workspace_path, open_folder_native, create_tool_workspace and the six
// workspace commands that do nothing.
void register_location_commands(Dispatcher& dispatcher);

// The name of a new tool: "New " + host text with its first character upper-
// cased + " Tool" ("sketchup" gives "New Sketchup Tool").
std::string new_tool_name(std::string_view software_type);

// ==== end workspace location commands ====

// ==== tool archives ====

void register_archive_commands(Dispatcher& dispatcher);

// Removes the staging folders (".extract-" + a tool id, in the workspaces
// folder) of unpackings that a kill interrupted. Only the instance that holds
// the lock unpacks, so at its start every one is left over: they are listed
// at once, before any unpacking of this instance, and removed on a background
// thread (in place if none can start).
void remove_stale_extract_staging(const std::filesystem::path& workspaces_root);

// ==== end tool archives ====

// ==== tool versions ====

void register_version_commands(Dispatcher& dispatcher);

// ==== end tool versions ====

// ==== agent sessions ====
// The agent session that last worked on each tool, kept in the store file under
// claudeSessions (tool id -> {lastUsed, projectPath, sessionId}). Every error is
// "Failed to get store: " or "Failed to save store: " + the store's text.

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

}  // namespace corvanta::workspace
