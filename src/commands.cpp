/*
 * Holds the bodies of several command groups: settings and log calls from the pages, the generated
 * tools, the agent's program, the host loaders and the stored sign-in entry. Each register
 * function adds one group to the dispatcher, and the bodies read their arguments, call the
 * storage, git, agent or loader modules and wrap the outcome as a reply. Tool commands join two
 * sources, the tool folders reached through StorageManager and the "toolStates" map of the store.
 * Loader commands turn a host name into version folders and run one step for each of them.
 */
#include "commands.h"

#include <unistd.h>

#include <filesystem>

#include "claude_binary.h"
#include "git_utils.h"
#include "lib.h"
#include "loader_installer.h"
#include "loader_manager.h"
#include "storage.h"
#include "util/threads.h"
#include "util/time.h"
#include "util/uuid.h"

#include "config.h"
#include "logger.h"
#include "util/files.h"
#include "util/text.h"

namespace corvanta::commands {

// The log target of every command group here.
constexpr std::string_view kTarget = "corvanta_lib::commands";

// ==== shell commands ====

namespace {

Reply sync_config_to_store(App& app) {
    auto cfg = config::get_config();
    auto store = app.store();
    if (!store.ok()) return err("Failed to get store: " + store.error());
    // Only apiEndpoint is replaced, so the other settings survive, and a stored endpoint gives way
    // to the configured one. Settings that are not an object are dropped and begun anew, since a
    // member can only be set on an object.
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
        // A page that logs fast sends its records as one list (`logs`) instead
        // of one call each; a list with any unreadable record writes none.
        const json::Json& raw = args.raw();
        auto many = raw.find("logs");
        // A null `logs` counts as not given, and the call then goes on to read the single `log`
        // record.
        if (many != raw.end() && !many->is_null()) {
            if (!many->is_array()) return args.argument_error("logs", std::string("invalid type: ") + many->type_name() + ", expected a sequence");
            std::vector<logger::LogMessage> records;
            records.reserve(many->size());
            // Every record is read before the first one is written, which is what makes a bad list
            // write nothing. Positions count from 0, so a bad third record is reported as "record
            // 2".
            for (std::size_t i = 0; i < many->size(); ++i) {
                auto r = logger::LogMessage::from_json((*many)[i]);
                if (!r.ok()) return args.argument_error("logs", "record " + std::to_string(i) + ": " + r.error());
                records.push_back(std::move(*r));
            }
            for (const auto& record : records) logger::log_to_terminal(record);
            return reply_null();
        }
        CV_LET(record, args.record<logger::LogMessage>("log", logger::LogMessage::from_json));
        logger::log_to_terminal(record);
        return reply_null();
    });
    d.add_async("sync_config_to_store", [](App& app, Args&) { return sync_config_to_store(app); });
    d.add_async("open_settings_window", [](App& app, Args&) -> Reply {
        logger::info(kTarget, "Opening settings window");
        // The shell is absent when there is no window system, so it is tested before the call
        // through it.
        if (!app.shell()) return err("Failed to create settings window: no window system");
        CV_TRY(app.shell()->open_settings_window());
        return reply_null();
    });
}

// ==== end shell commands ====

// ==== tool commands and git availability ====

namespace {

using storage::SoftwareType;
using storage::StorageManager;

Result<std::shared_ptr<Store>> open_store(App& app) {
    auto store = app.store();
    if (!store.ok()) return err("Failed to get store: " + store.error());
    return store;
}

// A missing or non-object map reads as empty, and is_enabled then reports every tool as enabled.
json::Json tool_states(Store& store) {
    auto v = store.get("toolStates");
    return v && v->is_object() ? *v : json::Json::object();
}

// An entry without a boolean "isEnabled" (or no entry) counts as enabled.
bool is_enabled(const json::Json& states, const std::string& id) {
    auto it = states.find(id);
    if (it == states.end() || !it->is_object()) return true;
    auto flag = it->find("isEnabled");
    return flag != it->end() && flag->is_boolean() ? flag->get<bool>() : true;
}

// Joins a metadata record with its entry in the states map. The version comes from the caller
// because counting commits may start a process, which load_tools avoids by passing 0.
storage::GeneratedTool listed_tool(const storage::ToolMetadata& m, SoftwareType type, const json::Json& states,
                                   uint32_t version) {
    storage::GeneratedTool t;
    t.id = m.id;
    t.name = m.name;
    t.software_type = type;
    t.created_at = storage::created_at_millis(m.created_at);
    t.version = version;
    t.enabled = is_enabled(states, m.id);
    t.description = m.description;
    return t;
}

// Every failure reads as version 0: no repository, or a count that git could not give.
uint32_t commit_count(const fs::path& tool_dir) {
    std::error_code ec;
    if (!fs::exists(tool_dir / ".git", ec)) return 0;  // git is not run without a repository
    auto n = git_utils::get_git_commit_count(tool_dir);
    if (!n) return 0;
    // Counts above the 32-bit range are held at its maximum instead of wrapping: 4294967296 gives
    // 4294967295, where a bare cast would give 0.
    return *n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*n);
}

// Works in three steps: collect the records host by host, count commits in parallel, then build
// the reply in the collected order, so the timing of the git runs does not change the list. A host
// whose tools cannot be loaded is left out, as is a tool without a usable folder, and the rest is
// still listed.
Reply load_all_tools(App& app, Args&) {
    logger::info(kTarget, "Loading all tools from all workspaces");
    CV_LET(sm, StorageManager::for_command(app));
    CV_LET(store, open_store(app));
    // Read once before the loop, so all tools of one reply are judged by the same state.
    const json::Json states = tool_states(*store);
    struct Listed {
        storage::ToolMetadata record;
        SoftwareType type;
        fs::path dir;
        uint32_t version = 0;
    };
    // Filled completely before the parallel step. Each index there writes only the version of its
    // own element and the vector no longer grows, so the workers need no lock.
    std::vector<Listed> listed;
    for (SoftwareType type : storage::kLookupOrder) {
        const std::string host(storage::to_string(type));
        auto tools = sm.load_software_tools(host);
        if (!tools.ok()) continue;
        for (auto& m : *tools) {
            // A record found under one host but naming another is skipped, so that it is not
            // listed with the wrong type.
            if (m.software_type != host) continue;
            auto dir = sm.get_tool_dir(type, m.id);
            if (!dir.ok()) continue;
            // The record is moved away here, so its id has to be used for the folder lookup before
            // this line.
            listed.push_back(Listed{std::move(m), type, std::move(*dir)});
        }
    }
    // One git run per tool with a repository: several at once, as many as
    // there are cores, since each mostly waits for its process.
    threads::for_each_index(listed.size(), threads::core_count(),
                            [&](std::size_t i) { listed[i].version = commit_count(listed[i].dir); });
    json::OJson list = json::OJson::array();
    // Each entry is a pair of the tool's id and the tool itself, unlike load_tools, which lists
    // bare tools.
    for (const auto& t : listed)
        list.push_back(json::OJson::array({t.record.id, listed_tool(t.record, t.type, states, t.version).to_json()}));
    return reply_json(list);
}

Reply load_tools(App& app, Args& args) {
    CV_LET(id, args.text("workspaceId"));
    CV_LET(type, args.record<SoftwareType>("softwareType", storage::parse_software_type));
    logger::info(kTarget, "Loading tools for " + std::string(storage::display_name(type)) + " in workspace " + id);
    CV_LET(sm, StorageManager::for_command(app));
    CV_LET(store, open_store(app));
    const json::Json states = tool_states(*store);
    json::OJson list = json::OJson::array();
    auto m = sm.load_tool_metadata(storage::to_string(type), id);
    // Metadata that cannot be loaded gives an empty list and not an error; a workspace without a
    // saved tool is a normal case.
    if (m.ok()) {
        // The requested id replaces the one in the file, so the reply and the lookup of the
        // enabled flag both use the id the page asked for.
        m->id = id;
        list.push_back(listed_tool(*m, type, states, 0).to_json());
    }
    return reply_json(list);
}

// Writes the tool's metadata first and its entry in "toolStates" after, and answers with the path
// of the tool's main file. A failure in the metadata step ends the command before the state is
// touched.
Reply save_tool(App& app, Args& args) {
    CV_LET(id, args.text("workspaceId"));
    CV_LET(tool, args.record<storage::GeneratedTool>("tool", storage::GeneratedTool::from_json));
    logger::info(kTarget, "Saving tool: " + tool.name + " for " +
                                      std::string(storage::display_name(tool.software_type)) + " in workspace " + id);
    CV_LET(sm, StorageManager::for_command(app));
    const std::string host(storage::to_string(tool.software_type));
    auto dir = sm.get_tool_dir(tool.software_type, id);
    std::error_code ec;
    // symlink_status does not follow links, so a link counts as an existing folder even when its
    // target is gone, and the tool is then updated rather than created.
    if (!dir.ok() || !fs::exists(fs::symlink_status(*dir, ec))) {
        CV_TRY_CTX(sm.create_tool_with_id(id, tool.name, host, tool.description), "Failed to create tool workspace: ");
    } else {
        CV_TRY_CTX(sm.update_tool_metadata(host, id, tool.name, tool.description), "Failed to update tool metadata: ");
    }
    CV_LET(store, open_store(app));
    // The entry gets the tool's flag and keeps a cloned tool's library origin,
    // without which it is never checked for library updates again; all in one
    // store operation. A failed save keeps the change in memory.
    (void)store->update("toolStates", [&](json::Json& states) -> Status {
        if (!states.is_object()) states = json::Json::object();
        // A tool sent without a flag is stored as enabled, the same default that is_enabled uses
        // when reading.
        json::Json entry = {{"isEnabled", tool.enabled.value_or(true)}};
        // The entry is built anew and only the two named texts are carried over. An old
        // {"isEnabled": false, "sourceToolId": "a"} saved with the flag true becomes {"isEnabled":
        // true, "sourceToolId": "a"}; any other old member is dropped.
        if (auto old = states.find(id); old != states.end() && old->is_object()) {
            for (const char* field : {"sourceToolId", "clonedVersion"}) {
                auto kept = old->find(field);
                if (kept != old->end() && kept->is_string()) entry[field] = *kept;
            }
        }
        states[id] = std::move(entry);
        return {};
    });
    return reply_text(textutil::path_text(*dir / std::string(storage::tool_file_name(tool.software_type))));
}

Reply delete_tool(App& app, Args& args) {
    CV_LET(workspace_id, args.text("workspaceId"));
    CV_LET(id, args.text("toolId"));
    CV_LET(type, args.record<SoftwareType>("softwareType", storage::parse_software_type));
    logger::info(kTarget, "Deleting tool: " + id + " and workspace " + workspace_id + " for " +
                                      std::string(storage::display_name(type)));
    CV_LET(sm, StorageManager::for_command(app));
    // The folder goes first and the state entry after it, so a failed deletion leaves the tool
    // listed with its flag unchanged.
    CV_TRY_CTX(sm.delete_tool(storage::to_string(type), id), "Failed to delete tool: ");
    CV_LET(store, open_store(app));
    (void)store->update("toolStates", [&](json::Json& states) -> Status {
        if (!states.is_object()) states = json::Json::object();
        states.erase(id);
        return {};
    });
    logger::info(kTarget, "Successfully deleted tool and workspace");
    return reply_null();
}

// Finds the source by its id alone, copies its folder under a fresh id and gives the copy its own
// metadata. "toolStates" is not touched, so the copy counts as enabled and has no library origin,
// even if the source was disabled or cloned.
Reply duplicate_tool(App& app, Args& args) {
    CV_LET(source_id, args.text("sourceToolId"));
    logger::info(kTarget, "Duplicating tool: " + source_id);
    CV_LET(sm, StorageManager::for_command(app));
    auto source = sm.find_tool(source_id);
    if (!source.ok()) return err("Source tool " + source_id + " not found");
    const std::string new_id = uuid::new_v4();
    auto source_dir = sm.get_tool_dir(source->software_type, source_id);
    auto dest_dir = sm.get_tool_dir(source->software_type, new_id);
    if (!source_dir.ok()) return err("Failed to create destination directory: " + source_dir.error());
    std::error_code ec;
    // The folder is named after a new random id, so it does not meet an existing tool. The error
    // code form keeps a file system failure from throwing and lets it become the reply.
    fs::create_directories(*dest_dir, ec);
    if (ec) return err("Failed to create destination directory: " + ec.message());
    CV_TRY_CTX(files::copy_tree(*source_dir, *dest_dir, files::LinkPolicy::RegularFilesInside),
               "Failed to copy tool files: ");
    storage::ToolMetadata copy;
    copy.id = new_id;
    copy.name = source->name + " (Copy)";
    copy.description = source->description;
    copy.software_type = source->software_type;
    copy.created_at = timeutil::now_rfc3339();
    copy.updated_at = timeutil::now_rfc3339();
    // Must come after the copy, so that the new id, name and times are what remains in the folder
    // and not those brought along from the source.
    CV_TRY_CTX(sm.write_metadata(*dest_dir, copy), "Failed to write metadata: ");
    logger::info(kTarget, "Successfully duplicated tool " + source_id + " as " + new_id);
    return reply_text(new_id);
}

Reply read_workspace_tool(App& app, Args& args) {
    CV_LET(id, args.text("workspaceId"));
    CV_LET(type, args.record<SoftwareType>("softwareType", storage::parse_software_type));
    const std::string host(storage::to_string(type));
    logger::info(kTarget, "Reading workspace tool for " + host + " in workspace " + id);
    CV_LET(sm, StorageManager::for_command(app));
    const std::string filename(storage::tool_file_name(type));
    CV_LET(dir, sm.get_tool_dir(type, id));
    std::error_code ec;
    // Tests the entry itself without following links. A link whose target is gone passes this test
    // and is reported by the read below, under the other error text.
    if (!fs::exists(fs::symlink_status(dir / filename, ec))) return err("Tool file " + filename + " not found in workspace");
    CV_LET_CTX(code, storage::read_text_file(dir / filename), "Failed to read tool file: ");
    // The two texts are stand-by values: when the metadata cannot be loaded, the code is still
    // returned with them.
    storage::WorkspaceToolFile file{code, "Generated Tool", "Tool generated by Corvanta", filename};
    if (auto m = sm.load_tool_metadata(host, id); m.ok()) {
        file.name = m->name;
        // Metadata without a description replaces the name but leaves the default description in
        // place.
        if (m->description) file.description = *m->description;
    }
    return reply_json(file.to_json());
}

Reply check_git_installed(App&, Args&) {
    logger::info(kTarget, "Checking if Git is installed");
    auto probe = git_utils::run_git_version();
    // A git that cannot be run and one that reports a failure both give false, so this body has no
    // error reply of its own.
    if (probe.ok() && probe->success()) {
        logger::info(kTarget, "Git is installed: " + git_utils::trimmed_text(probe->out));
        return reply_bool(true);
    }
    logger::info(kTarget, "Git is not installed");
    return reply_bool(false);
}

// Answers with a fixed error on this platform; the page gets this text instead of a failure to
// find the command.
Reply install_portable_git(App&, Args&) {
    logger::info(kTarget, "Installing portable Git");
    return err("Portable Git installation is only supported on Windows");
}

}  // namespace

void register_tool_commands(Dispatcher& d) {
    d.add_async("load_all_tools", load_all_tools);
    d.add_async("load_tools", load_tools);
    d.add_async("save_tool", save_tool);
    d.add_async("delete_tool", delete_tool);
    d.add_async("duplicate_tool", duplicate_tool);
    d.add_async("read_workspace_tool", read_workspace_tool);
    d.add_async("check_git_installed", check_git_installed);
    d.add_async("install_portable_git", install_portable_git);
}

// ==== end tool commands and git availability ====

// ==== agent installation commands ====

namespace {

// Only an existing, executable regular file (links followed) can be the agent:
// the path is later run as a program.
Status check_agent_path(const std::string& path) {
    // A relative path would be checked against our working folder but run
    // through a PATH lookup: two different files.
    if (!std::filesystem::path(path).is_absolute()) return err("Claude binary path must be an absolute path");
    // With an error code, status reports a failure instead of throwing. It follows links, so a
    // link to a missing file is reported as "does not exist".
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::exists(status)) return err("Claude binary path does not exist");
    // Both tests are needed: folders usually carry the execute bit too, so access alone would let
    // one through, and a regular file need not be executable for this user.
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
        for (const auto& installation :
             claude_binary::find_all_claude_installations(claude_binary::roots_for(app))) {
            list.push_back(installation.to_json());
        }
        return reply_json(list);
    });

    dispatcher.add_async("get_claude_binary_path", [](App& app, Args&) -> Reply {
        logger::info(kTarget, "Getting current Claude binary path");
        auto path = claude_binary::find_claude_binary(app);
        // A failed lookup is passed to the page with its own text here, while
        // check_claude_installed turns the same failure into false.
        if (!path.ok()) return path.take_error();
        return reply_text(*path);
    });

    dispatcher.add_async("set_claude_binary_path", [](App& app, Args& args) -> Reply {
        auto path = args.text("path");
        if (!path.ok()) return path.take_error();
        logger::info(kTarget, "Setting Claude binary path to: " + *path);
        // Checked before the store is opened, so a refused path leaves the earlier choice as it
        // was.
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
        // Any failure of the lookup reads as "not installed", and its error text is dropped.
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
        // The bash path read above is checked as an argument and then dropped; the installation
        // does not receive it.
        CV_LET(answer, claude_binary::install_claude_code(app));
        return reply_text(answer);
    });

    // Synchronous: answered at once on the calling thread.
    dispatcher.add_sync("check_claude_authenticated", [](App& app, Args&) -> Reply {
        return reply_bool(claude_binary::check_claude_authenticated(app));
    });
}

// ==== end agent installation commands ====

// ==== loader commands ====

// A named namespace keeps these helpers apart from the other sections' own.
namespace loader_command_bodies {

// The version filter as the log records show it: None, or Some("4.2").
std::string version_filter_text(const std::optional<std::string>& version) {
    return version ? "Some(" + storage::quoted_path(fs::path(*version)) + ")" : "None";
}

using LoaderStep = Status (*)(const App&, const std::string&);

// Gives the step that installs a host's loader, or nullptr for an unknown name, which
// run_for_targets reports as unsupported software. The four functions share one signature, so that
// function can run either kind of step.
LoaderStep installer_for(std::string_view software) {
    using namespace loader_installer;
    if (software == "blender") return install_blender_loader;
    if (software == "sketchup") return install_sketchup_loader;
    if (software == "rhino") return install_rhino_loader;
    if (software == "revit") return install_revit_loader;
    return nullptr;
}

// The counterpart of installer_for; a host added to one needs an entry in the other, or its loader
// can be installed but not removed.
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
    // nullopt means an unknown host name, an empty list a known host without a usable version
    // folder. install_loader_body gives each its own error, while uninstall_loader_body takes both
    // as nothing to do.
    auto host = storage::software_type_from_text(software);
    if (!host) return std::nullopt;
    std::vector<std::string> targets;
    for (auto& folder : loader_manager::list_version_folders(app.paths(), *host)) {
        if (!folder.round_trips) {
            // The folder's name may not be UTF-8, so it is cleaned before it goes into the log
            // record.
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
    // A failing target does not stop the others. If the step works for 4.1 and fails for 4.2 with
    // "denied", the result is the error "4.2: denied" and the change made for 4.1 stays.
    std::string lines;
    for (const auto& target : targets) {
        Status s = given ? loader_installer::check_version(software, target) : ok_status();
        // The version check's error takes precedence: the step does not run for a version that was
        // refused. A missing step is an error for each target rather than a call through a null
        // pointer.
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
    logger::info(kTarget, "Installing " + *software + " loader (version filter: " + version_filter_text(*version) + ")");

    // Detection runs even when a version is given, because it also tells whether the host name is
    // known.
    auto detected = detected_targets(app, *software);
    if (!detected) return err("Unknown software: " + *software);
    // A given version is used alone and need not be among the detected ones; without it, every
    // detected version is a target.
    std::vector<std::string> targets = *version ? std::vector<std::string>{**version} : *detected;
    if (targets.empty()) return err("No " + *software + " installations detected on this system");
    // The last argument tells whether the version came from the caller, which switches on the
    // version check for it.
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
        // Without a version, an unknown host or one with no detected folders counts as success,
        // since there is nothing to remove. With a given version this lookup is skipped, and an
        // unknown name fails later in run_for_targets.
        auto detected = detected_targets(app, software);
        if (!detected || detected->empty()) return reply_null();
        targets = std::move(*detected);
    }
    return status_reply(run_for_targets(app, software, targets, remover_for(software), version->has_value()));
}

Reply get_loader_path_body(App& app, Args& args) {
    CV_LET(software, args.record<storage::SoftwareType>("softwareType", storage::parse_software_type));
    // With an empty home folder the joined path would be relative, starting at "Documents", so the
    // command fails first.
    if (app.paths().home.empty()) return err("Failed to get home directory");
    // The path is only put together here, neither created nor looked up, so the folder it names
    // may not exist.
    auto path = app.paths().home / "Documents" / "Corvanta" / "tools" / std::string(storage::to_string(software));
    return reply_text(json::sanitize_utf8(path.string()));
}

// A main-thread answer went out without the blender program's version: it
// is asked in the background (one asking at a time), and once it is known
// the pages are told to fetch the loader status again.
void refresh_when_blender_known(App& app) {
    // Shared by all callers of this function. exchange sets the flag and returns its old value in
    // one step, so of two calls at the same moment only one sees false and starts the question.
    static std::atomic<bool> asking{false};
    if (asking.exchange(true)) return;
    // The task holds app by reference and may finish long after this function returns, so app must
    // outlive the background work.
    Status started = threads::background().start([&app](const threads::StopToken&) {
        const auto version = loader_manager::program_blender_version();
        // Cleared before the event goes out, so a status call made in answer to it does not find
        // the question still marked as running. It is cleared for an unknown version too, which
        // lets a later call ask again, though no event is sent then.
        asking = false;
        if (version) (void)app.events().emit(loader_manager::kEventLoaderStatusChanged, json::Json(nullptr));
    });
    // If the task did not start, nothing else would clear the flag, and the version would not be
    // asked for again while the program runs.
    if (!started.ok()) asking = false;
}

}  // namespace loader_command_bodies

void register_loader_commands(Dispatcher& dispatcher) {
    using namespace loader_command_bodies;
    // Answered on the main thread: from what is known of the blender
    // program's version, never waiting for it to answer.
    dispatcher.add_sync("get_loader_status", [](App& app, Args&) {
        logger::info(kTarget, "Getting loader status for all software");
        // The reply below does not wait for this: it goes out with what is known now, and the
        // event sent later makes the page ask again.
        if (!loader_manager::known_blender_version().ready) refresh_when_blender_known(app);
        return reply_json(loader_manager::to_json(
            loader_manager::get_all_loader_statuses(app.paths(), loader_manager::ProgramProbe::KnownOnly)));
    });
    dispatcher.add_sync("check_loader_versions", [](App& app, Args&) {
        logger::info(kTarget, "Checking loader versions across all installed software");
        // Uses the same flag as get_loader_status, so a page that sends both commands at once
        // causes one question, not two.
        if (!loader_manager::known_blender_version().ready) refresh_when_blender_known(app);
        return reply_json(loader_manager::to_json(
            loader_manager::check_all_loader_versions(app.paths(), loader_manager::ProgramProbe::KnownOnly)));
    });
    dispatcher.add_async("install_loader", install_loader_body);
    dispatcher.add_async("uninstall_loader", uninstall_loader_body);
    dispatcher.add_async("get_loader_path", get_loader_path_body);
}

// ==== end loader commands ====

// ==== stored sign-in token ====

void register_account_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("update_auth_token_in_store", [](App& app, Args& args) -> Reply {
        // All three arguments are read before anything is registered or saved, so an incomplete
        // call changes nothing.
        auto token = args.text("accessToken");
        if (!token.ok()) return token.take_error();
        auto expires_at = args.integer("expiresAt");
        if (!expires_at.ok()) return expires_at.take_error();
        auto user_id = args.text("userId");
        if (!user_id.ok()) return user_id.take_error();
        // Handed to the logger before this command writes its first log record, so the token is
        // known there as a secret from then on.
        logger::register_secret(*token);
        logger::info(kTarget, "Updating auth token in store for user: " + *user_id);

        auto store = app.store();
        if (!store.ok()) return err("Failed to get store: " + store.error());
        // The bearer token itself stays out of the file: the token set lives
        // in the OS credential store and nothing reads the token back here.
        json::Json entry = {{"expires_at", *expires_at}, {"user_id", *user_id}};
        CV_TRY_CTX((*store)->set_entry("settings", "authToken", entry), "Failed to save store: ");
        logger::info(kTarget, "Auth token updated successfully");
        return reply_null();
    });
}

// ==== end stored sign-in token ====

}  // namespace corvanta::commands
