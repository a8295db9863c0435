// Command bodies of several areas; each area keeps to its own section.
#pragma once

#include <string>
#include <string_view>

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

// ==== end tool archives ====

// ==== tool versions ====

void register_version_commands(Dispatcher& dispatcher);

// ==== end tool versions ====

// ==== agent sessions ====

void register_session_commands(Dispatcher& dispatcher);

// ==== end agent sessions ====

}  // namespace corvanta::workspace
