#include "commands.h"

#include "lib.h"

namespace corvanta::commands {

// ==== shell commands ====

void register_shell_commands(Dispatcher&) {}

// ==== end shell commands ====

// ==== tool commands and git availability ====

void register_tool_commands(Dispatcher&) {}

// ==== end tool commands and git availability ====

// ==== agent installation commands ====

void register_claude_install_commands(Dispatcher&) {}

// ==== end agent installation commands ====

// ==== loader commands ====

void register_loader_commands(Dispatcher&) {}

// ==== end loader commands ====

// ==== stored sign-in token ====

void register_account_commands(Dispatcher&) {}

// ==== end stored sign-in token ====

}  // namespace corvanta::commands
