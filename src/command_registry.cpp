/*
 * Builds the application's dispatcher by passing it to the register function of each command group
 * in turn, then gives it to the caller. The groups keep their handlers to themselves and share
 * nothing here but the dispatcher.
 */
#include "command_registry.h"

#include "account_commands.h"
#include "analytics_store.h"
#include "archive_commands.h"
#include "auth.h"
#include "bedrock.h"
#include "claude_install_commands.h"
#include "claude_mode.h"
#include "claude_process.h"
#include "claude_sessions.h"
#include "loader_commands.h"
#include "profile.h"
#include "shell_commands.h"
#include "storage_commands.h"
#include "tool_commands.h"
#include "updater.h"
#include "version_commands.h"
#include "workspace_commands.h"

namespace corvanta {

std::unique_ptr<Dispatcher> build_dispatcher(std::shared_ptr<TaskRuntime> runtime) {
    // The runtime is moved into the dispatcher, so the parameter is empty afterwards. A new
    // command group needs its own call below; including its header alone adds no command.
    auto d = std::make_unique<Dispatcher>(std::move(runtime));
    commands::register_shell_commands(*d);
    storage_commands::register_commands(*d);
    commands::register_tool_commands(*d);
    workspace::register_location_commands(*d);
    workspace::register_archive_commands(*d);
    workspace::register_version_commands(*d);
    commands::register_claude_install_commands(*d);
    claude_mode::register_commands(*d);
    bedrock::register_commands(*d);
    claude_sessions::register_session_commands(*d);
    claude_process::register_commands(*d);
    commands::register_loader_commands(*d);
    auth::register_commands(*d);
    commands::register_account_commands(*d);
    profile::register_commands(*d);
    analytics_store::register_commands(*d);
    updater::register_commands(*d);
    return d;
}

}  // namespace corvanta
