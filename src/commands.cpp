#include "commands.h"

#include "lib.h"
#include "claude_binary.h"
#include "logger.h"
#include <unistd.h>
#include <filesystem>

#include "config.h"
#include "logger.h"

namespace corvanta::commands {

// ==== shell commands ====

namespace {

constexpr std::string_view kCommandsTarget = "corvanta_lib::commands";

Reply sync_config_to_store(App& app) {
    auto cfg = config::get_config();
    auto store = app.store();
    if (!store.ok()) return err("Failed to get store: " + store.error());
    auto saved = (*store)->update("settings", [&](json::Json& settings) -> Status {
        if (!settings.is_object()) settings = json::Json::object();
        settings["apiEndpoint"] = cfg.api_base_url;
        return {};
    });
    if (!saved.ok()) return err("Failed to save store: " + saved.error());
    return reply_null();
}

}  // namespace

std::string get_api_base_url() { return config::get_config().api_base_url; }

void register_shell_commands(Dispatcher& d) {
    d.add_sync("get_api_base_url", [](App&, Args&) { return reply_text(get_api_base_url()); });
    d.add_sync("log_to_terminal", [](App&, Args& args) -> Reply {
        auto record = args.record<logger::LogMessage>("log", logger::LogMessage::from_json);
        if (!record.ok()) return record.take_error();
        logger::log_to_terminal(*record);
        return reply_null();
    });
    d.add_async("sync_config_to_store", [](App& app, Args&) { return sync_config_to_store(app); });
    d.add_async("open_settings_window", [](App& app, Args&) -> Reply {
        logger::info(kCommandsTarget, "Opening settings window");
        if (!app.shell()) return err("Failed to create settings window: no window system");
        auto r = app.shell()->open_settings_window();
        if (!r.ok()) return r.take_error();
        return reply_null();
    });
}

// ==== end shell commands ====

// ==== tool commands and git availability ====

void register_tool_commands(Dispatcher&) {}

// ==== end tool commands and git availability ====

// ==== agent installation commands ====

namespace {

constexpr const char* kInstallTarget = "corvanta_lib::commands";

// Only an existing, executable regular file (links followed) can be the agent:
// the path is later run as a program.
Status check_agent_path(const std::string& path) {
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
        logger::info(kInstallTarget, "Listing all Claude installations");
        json::OJson list = json::OJson::array();
        for (const auto& installation :
             claude_binary::find_all_claude_installations(claude_binary::roots_for(app))) {
            list.push_back(installation.to_json());
        }
        return reply_json(list);
    });

    dispatcher.add_async("get_claude_binary_path", [](App& app, Args&) -> Reply {
        logger::info(kInstallTarget, "Getting current Claude binary path");
        auto path = claude_binary::find_claude_binary(app);
        if (!path.ok()) return path.take_error();
        return reply_text(*path);
    });

    dispatcher.add_async("set_claude_binary_path", [](App& app, Args& args) -> Reply {
        auto path = args.text("path");
        if (!path.ok()) return path.take_error();
        logger::info(kInstallTarget, "Setting Claude binary path to: " + *path);
        CV_TRY(check_agent_path(*path));
        auto store = app.store();
        if (!store.ok()) return err("Failed to get store: " + store.error());
        auto saved = (*store)->set_entry("settings", "claudeBinaryPath", json::Json(*path));
        if (!saved.ok()) return err("Failed to save Claude path to store: " + saved.error());
        logger::info(kInstallTarget, "Successfully saved Claude path to store");
        return reply_null();
    });

    dispatcher.add_async("check_claude_installed", [](App& app, Args&) -> Reply {
        logger::info(kInstallTarget, "Checking if Claude Code is installed");
        bool installed = claude_binary::find_claude_binary(app).ok();
        logger::info(kInstallTarget, installed ? "Claude Code is installed" : "Claude Code is not installed");
        return reply_bool(installed);
    });

    dispatcher.add_async("install_claude_code", [](App& app, Args& args) -> Reply {
        // The Git bash of a portable Git matters on Windows only.
        auto git_bash = args.optional_text("gitBashPath");
        if (!git_bash.ok()) return git_bash.take_error();
        auto answer = claude_binary::install_claude_code(app);
        if (!answer.ok()) return answer.take_error();
        return reply_text(*answer);
    });

    // Synchronous: answered at once on the calling thread.
    dispatcher.add_sync("check_claude_authenticated", [](App& app, Args&) -> Reply {
        return reply_bool(claude_binary::check_claude_authenticated(app));
    });
}

// ==== end agent installation commands ====

// ==== loader commands ====

void register_loader_commands(Dispatcher&) {}

// ==== end loader commands ====

// ==== stored sign-in token ====

void register_account_commands(Dispatcher&) {}

// ==== end stored sign-in token ====

}  // namespace corvanta::commands
