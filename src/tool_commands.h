// The tool commands (the library of generated tools) and git's availability.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::commands {

// load_all_tools, load_tools, save_tool, delete_tool, duplicate_tool,
// read_workspace_tool, check_git_installed and install_portable_git.
void register_tool_commands(Dispatcher& dispatcher);

}  // namespace corvanta::commands
