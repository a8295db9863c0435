// The framework's services, one source file each. Each returns the command
// table of its group; run() registers them in the fixed order.
#pragma once

#include <string>

#include "platform/frame.h"

namespace corvanta::platform {

Plugin log_service();               // records to the pages as "log://log"
Plugin updater_service_commands();  // "plugin:updater|..."
Plugin deep_link_service();         // get_current
Plugin single_instance_service();   // no commands; the guard lives in the backend
Plugin opener_service();            // open_url, open_path, reveal_item_in_dir
Plugin shell_service();             // execute, spawn, kill, open
Plugin fs_service();                // every command refused (empty scope)
Plugin dialog_service();            // open, save, ask, confirm, message
Plugin process_service();           // exit, restart
Plugin os_service();                // the OS name is placed in every page
Plugin store_service();             // the key-value store
Plugin credentials_service();       // the OS credential store entry auth_tokens
// The framework's core groups.
Plugin app_service();
Plugin event_service();
Plugin window_service();
Plugin webview_service();

// Opens an address or an absolute path with the system's handler: the
// desktop's default handler through the backend (on Linux GIO's, which goes
// through the desktop portal where there is one), else xdg-open. done runs,
// on any thread, once the handler was started; the program it started (a
// browser the user is typing into) is never waited for nor ended.
void open_with_system(Frame& f, const std::string& target, std::function<void(Status)> done);
// The xdg-open part. Without a detected desktop, xdg-open runs the program
// itself in the foreground: one still running after a short wait has handed
// over and is left to run.
Status open_with_xdg_open(const std::string& target);

// The platform name placed in every page.
const char* os_name();

// Argument helpers for service commands.
Result<std::string> arg_text(const PluginCall& call, const char* key);
std::optional<std::string> arg_optional_text(const PluginCall& call, const char* key);
// An optional boolean of obj (false when absent or null); another type is an error.
Result<bool> arg_flag(const json::Json& obj, const char* key, const std::string& command);

}  // namespace corvanta::platform
