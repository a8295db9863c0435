#include "loader_commands.h"

#include "command_log.h"
#include "dispatcher.h"
#include "loader_installer.h"
#include "loader_manager.h"
#include "logger.h"
#include "storage.h"
#include "util/threads.h"

#include <atomic>

namespace corvanta::commands {

namespace {

// The version filter as the log records show it: None, or Some("4.2").
std::string version_filter_text(const std::optional<std::string>& version) {
    return version ? "Some(" + storage::quoted_path(fs::path(*version)) + ")" : "None";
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
    auto host = storage::software_type_from_text(software);
    if (!host) return std::nullopt;
    std::vector<std::string> targets;
    for (auto& folder : loader_manager::list_version_folders(app.paths(), *host)) {
        if (!folder.round_trips) {
            logger::warn(kTarget, "Skipping " + software + " version folder that does not match its version text: " +
                                      json::sanitize_utf8(folder.path.filename().string()));
            continue;
        }
        targets.push_back(folder.version);
    }
    return targets;
}

// Runs one step per target; every failure becomes one line "target: error".
// A caller's version is checked first; detected ones name their own folder
// already (SketchUp's bare "SketchUp " folder reads as the empty version).
Status run_for_targets(const App& app, const std::string& software, const std::vector<std::string>& targets,
                       LoaderStep step, bool given) {
    std::string lines;
    for (const auto& target : targets) {
        Status s = given ? loader_installer::check_version(software, target) : ok_status();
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
    logger::info(kTarget,
                 "Installing " + *software + " loader (version filter: " + version_filter_text(*version) + ")");

    auto detected = detected_targets(app, *software);
    if (!detected) return err("Unknown software: " + *software);
    std::vector<std::string> targets = *version ? std::vector<std::string>{**version} : *detected;
    if (targets.empty()) return err("No " + *software + " installations detected on this system");
    return status_reply(run_for_targets(app, *software, targets, installer_for(*software), version->has_value()));
}

Reply uninstall_loader_body(App& app, Args& args) {
    CV_LET(software, args.text("software"));
    auto version = args.optional_text("version");
    if (!version.ok()) return version.take_error();
    logger::info(kTarget,
                 "Uninstalling " + software + " loader (version filter: " + version_filter_text(*version) + ")");

    std::vector<std::string> targets;
    if (*version) {
        targets.push_back(**version);
    } else {
        auto detected = detected_targets(app, software);
        if (!detected || detected->empty()) return reply_null();
        targets = std::move(*detected);
    }
    return status_reply(run_for_targets(app, software, targets, remover_for(software), version->has_value()));
}

Reply get_loader_path_body(App& app, Args& args) {
    CV_LET(software, args.record<storage::SoftwareType>("softwareType", storage::parse_software_type));
    if (app.paths().home.empty()) return err("Failed to get home directory");
    auto path = app.paths().home / "Documents" / "Corvanta" / "tools" / std::string(storage::to_string(software));
    return reply_text(json::sanitize_utf8(path.string()));
}

// A main-thread answer went out without the blender program's version: it
// is asked in the background (one asking at a time), and once it is known
// the pages are told to fetch the loader status again.
void refresh_when_blender_known(App& app) {
    static std::atomic<bool> asking{false};
    if (asking.exchange(true)) return;
    Status started = threads::background().start([&app](const threads::StopToken&) {
        const auto version = loader_manager::program_blender_version();
        asking = false;
        if (version) (void)app.events().emit(loader_manager::kEventLoaderStatusChanged, json::Json(nullptr));
    });
    if (!started.ok()) asking = false;
}

}  // namespace

void register_loader_commands(Dispatcher& dispatcher) {
    // Answered on the main thread: from what is known of the blender
    // program's version, never waiting for it to answer.
    dispatcher.add_sync("get_loader_status", [](App& app, Args&) {
        logger::info(kTarget, "Getting loader status for all software");
        if (!loader_manager::known_blender_version().ready) refresh_when_blender_known(app);
        return reply_json(loader_manager::to_json(
            loader_manager::get_all_loader_statuses(app.paths(), loader_manager::ProgramProbe::KnownOnly)));
    });
    dispatcher.add_sync("check_loader_versions", [](App& app, Args&) {
        logger::info(kTarget, "Checking loader versions across all installed software");
        if (!loader_manager::known_blender_version().ready) refresh_when_blender_known(app);
        return reply_json(loader_manager::to_json(
            loader_manager::check_all_loader_versions(app.paths(), loader_manager::ProgramProbe::KnownOnly)));
    });
    dispatcher.add_async("install_loader", install_loader_body);
    dispatcher.add_async("uninstall_loader", uninstall_loader_body);
    dispatcher.add_async("get_loader_path", get_loader_path_body);
}

}  // namespace corvanta::commands
