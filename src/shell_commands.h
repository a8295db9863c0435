// The shell's commands: the service address, page log records, the settings
// window and copying the configuration into the store.
#pragma once

#include <string>

namespace corvanta {
class Dispatcher;
}

namespace corvanta::commands {

std::string get_api_base_url();
// open_settings_window: the shell's open_settings_window() answers the texts
// "Failed to focus existing settings window: ..." / "Failed to create settings window: ...".
void register_shell_commands(Dispatcher& dispatcher);

}  // namespace corvanta::commands
