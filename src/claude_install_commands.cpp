#include "claude_install_commands.h"

#include <unistd.h>

#include <filesystem>

#include "claude_binary.h"
#include "command_log.h"
#include "dispatcher.h"
#include "logger.h"

namespace corvanta::commands {

namespace {

// Only an existing, executable regular file (links followed) can be the agent:
// the path is later run as a program.
Status check_agent_path(const std::string& path) {
    // A relative path would be checked against our working folder but run
    // through a PATH lookup: two different files.
    if (!std::filesystem::path(path).is_absolute()) return err("Claude binary path must be an absolute path");
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return err("Claude binary path does not exist");
    if (!std::filesystem::is_regular_file(status) || ::access(path.c_str(), X_OK) != 0) {
        return err("Claude binary path is not an executable file");
    }
    return {};
}

}  // namespace

void register_claude_install_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("list_claude_installations", [](App& app, Args&) -> Reply {
        logger::info(kTarget, "Listing all Claude installations");
        json::OJson list = json::OJson::array();
        for (const auto& installation : claude_binary::find_all_claude_installations(claude_binary::roots_for(app))) {
            list.push_back(installation.to_json());
        }
        return reply_json(list);
    });

    dispatcher.add_async("get_claude_binary_path", [](App& app, Args&) -> Reply {
        logger::info(kTarget, "Getting current Claude binary path");
        auto path = claude_binary::find_claude_binary(app);
        if (!path.ok()) return path.take_error();
        return reply_text(*path);
    });

    dispatcher.add_async("set_claude_binary_path", [](App& app, Args& args) -> Reply {
        auto path = args.text("path");
        if (!path.ok()) return path.take_error();
        logger::info(kTarget, "Setting Claude binary path to: " + *path);
        CV_TRY(check_agent_path(*path));
        auto store = app.store();
        if (!store.ok()) return err("Failed to get store: " + store.error());
        auto saved = (*store)->set_entry("settings", "claudeBinaryPath", json::Json(*path));
        if (!saved.ok()) return err("Failed to save Claude path to store: " + saved.error());
        logger::info(kTarget, "Successfully saved Claude path to store");
        return reply_null();
    });

    dispatcher.add_async("check_claude_installed", [](App& app, Args&) -> Reply {
        logger::info(kTarget, "Checking if Claude Code is installed");
        bool installed = claude_binary::find_claude_binary(app).ok();
        logger::info(kTarget, installed ? "Claude Code is installed" : "Claude Code is not installed");
        return reply_bool(installed);
    });

    // The login command the BYOK texts name: the chosen installation's own.
    dispatcher.add_async("get_claude_login_command",
                         [](App& app, Args&) -> Reply { return reply_text(claude_binary::login_command(app)); });

    dispatcher.add_async("install_claude_code", [](App& app, Args& args) -> Reply {
        // The Git bash of a portable Git matters on Windows only.
        CV_TRY(args.optional_text("gitBashPath"));
        CV_LET(answer, claude_binary::install_claude_code(app));
        return reply_text(answer);
    });

    // Synchronous: answered at once on the calling thread.
    dispatcher.add_sync("check_claude_authenticated", [](App& app, Args&) -> Reply {
        return reply_bool(claude_binary::check_claude_authenticated(app));
    });
}

}  // namespace corvanta::commands
