/*
 * Implements the commands that list, save, delete, copy and read generated tools, plus two about
 * Git. The handlers take their arguments first, then reach tool folders through a StorageManager
 * and the enabled flags through the shared store, and answer with JSON, text or an error. A tool's
 * state is thus split: its metadata and files lie in its folder, while its flag sits under its id
 * in the store's "toolStates" object. Saving and deleting touch the folder first and the flag
 * second, so a failed folder step leaves the flag as it was. The two listing commands join both
 * halves through the same helper.
 */
#include "tool_commands.h"

#include <filesystem>

#include "command_log.h"
#include "dispatcher.h"
#include "git_utils.h"
#include "logger.h"
#include "storage.h"
#include "util/files.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/time.h"
#include "util/uuid.h"

namespace corvanta::commands {

namespace {

using storage::SoftwareType;
using storage::StorageManager;

// Returns shared ownership, so the store stays alive for as long as the calling command holds the
// result. The prefix marks errors that come from opening it.
Result<std::shared_ptr<Store>> open_store(App& app) {
    auto store = app.store();
    if (!store.ok()) return err("Failed to get store: " + store.error());
    return store;
}

// Returns a copy, so a listing works on one snapshot of the flags even if another command updates
// them meanwhile. A missing or non-object value becomes an empty object, which makes all tools
// count as enabled.
json::Json tool_states(Store& store) {
    auto v = store.get("toolStates");
    return v && v->is_object() ? *v : json::Json::object();
}

// An entry without a boolean "isEnabled" (or no entry) counts as enabled.
bool is_enabled(const json::Json& states, const std::string& id) {
    // With {"a": {"isEnabled": false}}, id "a" gives false and id "b" gives true. With {"a":
    // {"isEnabled": "no"}}, "a" gives true, because a string is not a boolean.
    auto it = states.find(id);
    if (it == states.end() || !it->is_object()) return true;
    auto flag = it->find("isEnabled");
    return flag != it->end() && flag->is_boolean() ? flag->get<bool>() : true;
}

// Joins the metadata record with its flag from the store. The type comes from the caller rather
// than from the record's own text, and fields not set here keep their defaults.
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

uint32_t commit_count(const fs::path& tool_dir) {
    std::error_code ec;
    if (!fs::exists(tool_dir / ".git", ec)) return 0;  // git is not run without a repository
    auto n = git_utils::get_git_commit_count(tool_dir);
    if (!n) return 0;
    // Clamps before narrowing: a count of 4294967296 gives 4294967295, where a bare cast would
    // wrap to 0.
    return *n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(*n);
}

Reply load_all_tools(App& app, Args&) {
    logger::info(kTarget, "Loading all tools from all workspaces");
    CV_LET(sm, StorageManager::for_command(app));
    CV_LET(store, open_store(app));
    const json::Json states = tool_states(*store);
    struct Listed {
        storage::ToolMetadata record;
        SoftwareType type;
        fs::path dir;
        uint32_t version = 0;
    };
    // Filled completely before the threads start, since a push_back during their work could move
    // the elements they write to. Each index writes the version of its own element only, so no
    // lock is needed, and the list order does not depend on which git run ends first.
    std::vector<Listed> listed;
    for (SoftwareType type : storage::kLookupOrder) {
        const std::string host(storage::to_string(type));
        auto tools = sm.load_software_tools(host);
        // A host whose tools cannot be loaded is passed over, so the tools of the others are still
        // listed.
        if (!tools.ok()) continue;
        for (auto& m : *tools) {
            // A record that names another host than the one being listed is left out.
            if (m.software_type != host) continue;
            auto dir = sm.get_tool_dir(type, m.id);
            if (!dir.ok()) continue;
            listed.push_back(Listed{std::move(m), type, std::move(*dir)});
        }
    }
    // One git run per tool with a repository: several at once, as many as
    // there are cores, since each mostly waits for its process.
    threads::for_each_index(listed.size(), threads::core_count(),
                            [&](std::size_t i) { listed[i].version = commit_count(listed[i].dir); });
    json::OJson list = json::OJson::array();
    // Each item is a pair, [id, tool], so the caller gets the id beside the tool object.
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
    // A failed metadata load is not an error here: the reply is then an empty array. Otherwise the
    // array holds one tool, with version 0 since git is not asked.
    auto m = sm.load_tool_metadata(storage::to_string(type), id);
    if (m.ok()) {
        // Must come before listed_tool, which uses the record's id both for the output and to look
        // up the flag. The requested id wins over whatever the record holds.
        m->id = id;
        list.push_back(listed_tool(*m, type, states, 0).to_json());
    }
    return reply_json(list);
}

Reply save_tool(App& app, Args& args) {
    CV_LET(id, args.text("workspaceId"));
    CV_LET(tool, args.record<storage::GeneratedTool>("tool", storage::GeneratedTool::from_json));
    logger::info(kTarget, "Saving tool: " + tool.name + " for " +
                              std::string(storage::display_name(tool.software_type)) + " in workspace " + id);
    CV_LET(sm, StorageManager::for_command(app));
    const std::string host(storage::to_string(tool.software_type));
    auto dir = sm.get_tool_dir(tool.software_type, id);
    std::error_code ec;
    // symlink_status does not follow links, so a link whose target is gone still counts as an
    // existing folder and takes the update branch.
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
        // A tool saved without a flag is stored as enabled.
        json::Json entry = {{"isEnabled", tool.enabled.value_or(true)}};
        if (auto old = states.find(id); old != states.end() && old->is_object()) {
            for (const char* field : {"sourceToolId", "clonedVersion"}) {
                auto kept = old->find(field);
                if (kept != old->end() && kept->is_string()) entry[field] = *kept;
            }
        }
        // Replaces the whole entry, so fields of the old one other than the two copied above are
        // dropped.
        states[id] = std::move(entry);
        return {};
    });
    // The reply is the path of the tool's code file, not its content.
    return reply_text(text::path_text(*dir / std::string(storage::tool_file_name(tool.software_type))));
}

Reply delete_tool(App& app, Args& args) {
    CV_LET(workspace_id, args.text("workspaceId"));
    CV_LET(id, args.text("toolId"));
    CV_LET(type, args.record<SoftwareType>("softwareType", storage::parse_software_type));
    logger::info(kTarget, "Deleting tool: " + id + " and workspace " + workspace_id + " for " +
                              std::string(storage::display_name(type)));
    CV_LET(sm, StorageManager::for_command(app));
    // On failure the command ends here, and the flag of a tool that may still exist is kept.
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

Reply duplicate_tool(App& app, Args& args) {
    CV_LET(source_id, args.text("sourceToolId"));
    logger::info(kTarget, "Duplicating tool: " + source_id);
    CV_LET(sm, StorageManager::for_command(app));
    auto source = sm.find_tool(source_id);
    if (!source.ok()) return err("Source tool " + source_id + " not found");
    // The copy gets a fresh id, and with it a folder of its own under the same host.
    const std::string new_id = uuid::new_v4();
    auto source_dir = sm.get_tool_dir(source->software_type, source_id);
    auto dest_dir = sm.get_tool_dir(source->software_type, new_id);
    if (!source_dir.ok()) return err("Failed to create destination directory: " + source_dir.error());
    std::error_code ec;
    fs::create_directories(*dest_dir, ec);
    if (ec) return err("Failed to create destination directory: " + ec.message());
    CV_TRY_CTX(files::copy_tree(*source_dir, *dest_dir, files::LinkPolicy::RegularFilesInside),
               "Failed to copy tool files: ");
    // Built anew instead of taken over whole: "Foo" becomes "Foo (Copy)", with a new id and new
    // times. It is written after the tree copy, so this record is the last thing put into the
    // folder. Nothing is added to "toolStates", so the copy counts as enabled even when its source
    // is disabled.
    storage::ToolMetadata copy;
    copy.id = new_id;
    copy.name = source->name + " (Copy)";
    copy.description = source->description;
    copy.software_type = source->software_type;
    copy.created_at = time::now_rfc3339();
    copy.updated_at = time::now_rfc3339();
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
    // Gives a missing file its own message. A dangling link passes this check, because links are
    // not followed, and is left to the read below.
    if (!fs::exists(fs::symlink_status(dir / filename, ec)))
        return err("Tool file " + filename + " not found in workspace");
    CV_LET_CTX(code, storage::read_text_file(dir / filename), "Failed to read tool file: ");
    // The name and description are fallbacks. Missing metadata does not fail the command, and a
    // record without a description replaces only the name.
    storage::WorkspaceToolFile file{code, "Generated Tool", "Tool generated by Corvanta", filename};
    if (auto m = sm.load_tool_metadata(host, id); m.ok()) {
        file.name = m->name;
        if (m->description) file.description = *m->description;
    }
    return reply_json(file.to_json());
}

Reply check_git_installed(App&, Args&) {
    logger::info(kTarget, "Checking if Git is installed");
    auto probe = git_utils::run_git_version();
    // Two things can go wrong: git cannot be run at all, or it runs and reports failure. Both
    // answer false rather than an error.
    if (probe.ok() && probe->success()) {
        logger::info(kTarget, "Git is installed: " + git_utils::trimmed_text(probe->out));
        return reply_bool(true);
    }
    logger::info(kTarget, "Git is not installed");
    return reply_bool(false);
}

Reply install_portable_git(App&, Args&) {
    logger::info(kTarget, "Installing portable Git");
    return err("Portable Git installation is only supported on Windows");
}

}  // namespace

// The strings are the names under which the dispatcher knows the commands. The handlers are in an
// unnamed namespace, so a new one can be reached from outside only once it is added here.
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

}  // namespace corvanta::commands
