// The workspace location commands: the workspace folder, showing a folder of it
// and making a new tool's folder.
#pragma once

#include <string>
#include <string_view>

namespace corvanta {
class Dispatcher;
}

namespace corvanta::workspace {

// get_workspace_path, open_folder_native, create_tool_workspace and the six
// workspace commands that do nothing.
void register_location_commands(Dispatcher& dispatcher);

// The name of a new tool: "New " + host text with its first character upper-
// cased + " Tool" ("sketchup" gives "New Sketchup Tool").
std::string new_tool_name(std::string_view software_type);

}  // namespace corvanta::workspace
