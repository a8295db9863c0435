/*
 * Connects page calls to the config, the logger, the store and the window shell. The handlers
 * answer null or a text, and a failure returns early as the error text. Nothing is kept here
 * between calls: the service address is read from the config each time it is asked for or copied
 * into the store.
 */
#include "shell_commands.h"

#include "command_log.h"
#include "config.h"
#include "dispatcher.h"
#include "logger.h"

namespace corvanta::commands {

namespace {

Reply sync_config_to_store(App& app) {
    auto cfg = config::get_config();
    auto store = app.store();
    if (!store.ok()) return err("Failed to get store: " + store.error());
    // The callback changes the settings in place, so the keys beside apiEndpoint stay as they are.
    auto saved = (*store)->update("settings", [&](json::Json& settings) -> Status {
        // Writing by key into an array, text or number would throw, so such a value gives way to
        // an empty object and its content is dropped.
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
        // A page that logs fast sends its records as one list (`logs`) instead
        // of one call each; a list with any unreadable record writes none.
        const json::Json& raw = args.raw();
        auto many = raw.find("logs");
        // A null `logs` counts as absent, and the single `log` is read instead. An empty list is
        // still a list: `log` is then not looked at.
        if (many != raw.end() && !many->is_null()) {
            if (!many->is_array())
                return args.argument_error("logs",
                                           std::string("invalid type: ") + many->type_name() + ", expected a sequence");
            std::vector<logger::LogMessage> records;
            records.reserve(many->size());
            for (std::size_t i = 0; i < many->size(); ++i) {
                auto r = logger::LogMessage::from_json((*many)[i]);
                // Returning here, before the logger is called below, keeps a list from being half
                // written. The index, counted from 0, tells the page which record failed.
                if (!r.ok()) return args.argument_error("logs", "record " + std::to_string(i) + ": " + r.error());
                records.push_back(std::move(*r));
            }
            logger::log_to_terminal(records);
            return reply_null();
        }
        CV_LET(record, args.record<logger::LogMessage>("log", logger::LogMessage::from_json));
        logger::log_to_terminal(record);
        return reply_null();
    });
    d.add_async("sync_config_to_store", [](App& app, Args&) { return sync_config_to_store(app); });
    d.add_async("open_settings_window", [](App& app, Args&) -> Reply {
        logger::info(kTarget, "Opening settings window");
        // Without a window system shell() is null, so this test must come before the call through
        // it.
        if (!app.shell()) return err("Failed to create settings window: no window system");
        CV_TRY(app.shell()->open_settings_window());
        return reply_null();
    });
}

}  // namespace corvanta::commands
