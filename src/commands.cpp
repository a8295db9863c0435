#include "commands.h"

#include "lib.h"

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

void register_claude_install_commands(Dispatcher&) {}

// ==== end agent installation commands ====

// ==== loader commands ====

void register_loader_commands(Dispatcher&) {}

// ==== end loader commands ====

// ==== stored sign-in token ====

void register_account_commands(Dispatcher&) {}

// ==== end stored sign-in token ====

}  // namespace corvanta::commands
