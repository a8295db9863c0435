// Command bodies of several areas; each area keeps to its own section.
#pragma once

#include <filesystem>

#include "util/result.h"

#include <string>

namespace corvanta {
class Dispatcher;
}

namespace corvanta::commands {

// ==== shell commands ====

std::string get_api_base_url();
// open_settings_window: the shell's open_settings_window() answers the texts
// "Failed to focus existing settings window: ..." / "Failed to create settings window: ...".
void register_shell_commands(Dispatcher& dispatcher);

// ==== end shell commands ====

// ==== tool commands and git availability ====

// load_all_tools, load_tools, save_tool, delete_tool, duplicate_tool,
// read_workspace_tool, check_git_installed and install_portable_git.
void register_tool_commands(Dispatcher& dispatcher);

// ==== end tool commands and git availability ====

// ==== agent installation commands ====

void register_claude_install_commands(Dispatcher& dispatcher);

// ==== end agent installation commands ====

// ==== loader commands ====

void register_loader_commands(Dispatcher& dispatcher);

// ==== end loader commands ====

// ==== stored sign-in token ====

void register_account_commands(Dispatcher& dispatcher);

// ==== end stored sign-in token ====

}  // namespace corvanta::commands
