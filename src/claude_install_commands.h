// The agent installation commands: finding, choosing, checking and installing
// the agent program.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::commands {

void register_claude_install_commands(Dispatcher& dispatcher);

}  // namespace corvanta::commands
