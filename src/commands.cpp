#include "commands.h"

#include "lib.h"
#include "loader_installer.h"
#include "loader_manager.h"
#include "logger.h"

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

// A named namespace keeps these helpers apart from the other sections' own.
namespace loader_command_bodies {

constexpr const char* kCommandsLog = "corvanta_lib::commands";

// The version filter as the log records show it: None, or Some("4.2").
std::string version_filter_text(const std::optional<std::string>& version) {
    if (!version) return "None";
    std::string out = "Some(\"";
    for (unsigned char c : *version) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    constexpr const char* kHex = "0123456789abcdef";
                    out += "\\u{";
                    if (c >= 16) out += kHex[c >> 4];
                    out += kHex[c & 15];
                    out += "}";
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\")";
}

using LoaderStep = Status (*)(const App&, const std::string&);

LoaderStep installer_for(std::string_view software) {
    using namespace loader_installer;
    if (software == "blender") return install_blender_loader;
    if (software == "sketchup") return install_sketchup_loader;
    if (software == "rhino") return install_rhino_loader;
    if (software == "revit") return install_revit_loader;
    return nullptr;
}

LoaderStep remover_for(std::string_view software) {
    using namespace loader_installer;
    if (software == "blender") return uninstall_blender_loader;
    if (software == "sketchup") return uninstall_sketchup_loader;
    if (software == "rhino") return uninstall_rhino_loader;
    if (software == "revit") return uninstall_revit_loader;
    return nullptr;
}

// The detected version folders of a host program that installing and removing
// may target. Folders whose version text would not lead back to them (a name
// that is not UTF-8, or one that SketchUp's prefix stripping changed) are
// skipped, so that no stray folder is made beside them.
std::optional<std::vector<std::string>> detected_targets(const App& app, const std::string& software) {
    auto host = loader_manager::host_from_id(software);
    if (!host) return std::nullopt;
    std::vector<std::string> targets;
    for (auto& folder : loader_manager::list_version_folders(app.paths(), *host)) {
        if (!folder.round_trips) {
            logger::warn(kCommandsLog, "Skipping " + software + " version folder that does not match its version text: " +
                                           json::sanitize_utf8(folder.path.filename().string()));
            continue;
        }
        targets.push_back(folder.version);
    }
    return targets;
}

// Runs one step per target; every failure becomes one line "target: error".
Status run_for_targets(const App& app, const std::string& software, const std::vector<std::string>& targets,
                       LoaderStep step) {
    std::string lines;
    for (const auto& target : targets) {
        Status s = loader_installer::check_version(software, target);
        if (s.ok()) s = step ? step(app, target) : Status(err("Unsupported software: " + software));
        if (s.ok()) continue;
        if (!lines.empty()) lines += '\n';
        lines += target + ": " + s.error();
    }
    if (!lines.empty()) return err(lines);
    return ok_status();
}

Reply status_reply(Status s) {
    if (!s.ok()) return s.take_error();
    return reply_null();
}

Reply install_loader_body(App& app, Args& args) {
    auto software = args.text("software");
    if (!software.ok()) return software.take_error();
    auto version = args.optional_text("version");
    if (!version.ok()) return version.take_error();
    logger::info(kCommandsLog, "Installing " + *software + " loader (version filter: " + version_filter_text(*version) + ")");

    auto detected = detected_targets(app, *software);
    if (!detected) return err("Unknown software: " + *software);
    std::vector<std::string> targets = *version ? std::vector<std::string>{**version} : *detected;
    if (targets.empty()) return err("No " + *software + " installations detected on this system");
    return status_reply(run_for_targets(app, *software, targets, installer_for(*software)));
}

Reply uninstall_loader_body(App& app, Args& args) {
    auto software = args.text("software");
    if (!software.ok()) return software.take_error();
    auto version = args.optional_text("version");
    if (!version.ok()) return version.take_error();
    logger::info(kCommandsLog, "Uninstalling " + *software + " loader (version filter: " + version_filter_text(*version) + ")");

    std::vector<std::string> targets;
    if (*version) {
        targets.push_back(**version);
    } else {
        auto detected = detected_targets(app, *software);
        if (!detected || detected->empty()) return reply_null();
        targets = std::move(*detected);
    }
    return status_reply(run_for_targets(app, *software, targets, remover_for(*software)));
}

Reply get_loader_path_body(App& app, Args& args) {
    auto software = args.text("softwareType");
    if (!software.ok()) return software.take_error();
    if (!loader_manager::host_from_id(*software))
        return args.argument_error("softwareType", "unknown variant `" + json::sanitize_utf8(*software) +
                                                       "`, expected one of `blender`, `sketchup`, `rhino`, `revit`");
    if (app.paths().home.empty()) return err("Failed to get home directory");
    auto path = app.paths().home / "Documents" / "Corvanta" / "tools" / *software;
    return reply_text(json::sanitize_utf8(path.string()));
}

}  // namespace loader_command_bodies

void register_loader_commands(Dispatcher& dispatcher) {
    using namespace loader_command_bodies;
    dispatcher.add_sync("get_loader_status", [](App& app, Args&) {
        logger::info(kCommandsLog, "Getting loader status for all software");
        return reply_json(loader_manager::to_json(loader_manager::get_all_loader_statuses(app.paths())));
    });
    dispatcher.add_sync("check_loader_versions", [](App& app, Args&) {
        logger::info(kCommandsLog, "Checking loader versions across all installed software");
        return reply_json(loader_manager::to_json(loader_manager::check_all_loader_versions(app.paths())));
    });
    dispatcher.add_async("install_loader", install_loader_body);
    dispatcher.add_async("uninstall_loader", uninstall_loader_body);
    dispatcher.add_async("get_loader_path", get_loader_path_body);
}

// ==== end loader commands ====

// ==== stored sign-in token ====

void register_account_commands(Dispatcher&) {}

// ==== end stored sign-in token ====

}  // namespace corvanta::commands
