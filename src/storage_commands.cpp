/*
 * Connects the dispatcher's named commands to the storage manager, holding no state of its own
 * between calls. Each handler reads its arguments first, then builds a manager for the app, runs
 * one operation on it and turns the outcome into a reply. A bad argument is therefore reported
 * before the workspace is looked at. A failed step ends the command with its error.
 */
#include "storage_commands.h"

#include "dispatcher.h"
#include "storage.h"
#include "util/text.h"

namespace corvanta::storage_commands {

namespace {

using storage::StorageManager;
using storage::ToolMetadata;

// A failure of the operation becomes the command's prefix and its message.
template <class T>
Result<T> prefixed(Result<T> r, const char* prefix) {
    // For example, an error "x" from load_tool_code reaches the caller as "Failed to load tool
    // code: x". Errors of for_command are not passed through here, since they already carry a
    // prefix of their own.
    if (!r.ok()) return err(prefix + r.error());
    return r;
}

// Starts from an explicit array, so that no tools gives [] and not null; the order is that of the
// vector.
json::OJson metadata_list(const std::vector<ToolMetadata>& tools) {
    json::OJson list = json::OJson::array();
    for (const auto& m : tools) list.push_back(m.to_json());
    return list;
}

}  // namespace

// The command names and argument keys are plain strings that callers must match exactly. The
// handlers capture nothing, so they depend only on the app and arguments of each call.
void register_commands(Dispatcher& d) {
    d.add_async("create_tool_metadata", [](App& app, Args& args) -> Reply {
        CV_LET(request, args.record<storage::CreateToolRequest>("request", storage::CreateToolRequest::from_json));
        CV_LET(sm, StorageManager::for_command(app));
        CV_LET(m, prefixed(sm.create_tool_workspace(request.name, request.software_type, request.description),
                           "Failed to create tool workspace: "));
        return reply_json(m.to_json());
    });

    d.add_async("load_all_tool_metadata", [](App& app, Args&) -> Reply {
        CV_LET(sm, StorageManager::for_command(app));
        CV_LET(tools, prefixed(sm.load_all_tools(), "Failed to load all tools: "));
        return reply_json(metadata_list(tools));
    });

    d.add_async("load_software_tools", [](App& app, Args& args) -> Reply {
        CV_LET(host, args.text("softwareType"));
        CV_LET(sm, StorageManager::for_command(app));
        CV_LET(tools, prefixed(sm.load_software_tools(host), "Failed to load software tools: "));
        return reply_json(metadata_list(tools));
    });

    d.add_async("load_tool_metadata", [](App& app, Args& args) -> Reply {
        CV_LET(host, args.text("softwareType"));
        CV_LET(id, args.text("toolId"));
        CV_LET(sm, StorageManager::for_command(app));
        CV_LET(m, prefixed(sm.load_tool_metadata(host, id), "Failed to load tool metadata: "));
        return reply_json(m.to_json());
    });

    d.add_async("update_tool_metadata", [](App& app, Args& args) -> Reply {
        CV_LET(request, args.record<storage::UpdateToolRequest>("request", storage::UpdateToolRequest::from_json));
        CV_LET(sm, StorageManager::for_command(app));
        CV_LET(m, prefixed(sm.update_tool_metadata(request.software_type, request.tool_id, request.name,
                                                   request.description),
                           "Failed to update tool metadata: "));
        return reply_json(m.to_json());
    });

    d.add_async("delete_tool_metadata", [](App& app, Args& args) -> Reply {
        CV_LET(host, args.text("softwareType"));
        CV_LET(id, args.text("toolId"));
        CV_LET(sm, StorageManager::for_command(app));
        // Deleting yields a Status with no value to bind, so the prefix is added by the macro
        // instead of prefixed().
        CV_TRY_CTX(sm.delete_tool(host, id), "Failed to delete tool: ");
        return reply_null();
    });

    d.add_async("migrate_existing_tool", [](App& app, Args& args) -> Reply {
        CV_LET(old_id, args.text("oldWorkspaceId"));
        CV_LET(host, args.text("softwareType"));
        CV_LET(sm, StorageManager::for_command(app));
        // The id comes first here, while the other calls take the host first; both are text, so
        // swapped arguments would still compile.
        CV_LET(new_id, prefixed(sm.migrate_tool(old_id, host), "Failed to migrate tool: "));
        return reply_text(new_id);
    });

    d.add_async("load_tool_code_new", [](App& app, Args& args) -> Reply {
        CV_LET(host, args.text("softwareType"));
        CV_LET(id, args.text("toolId"));
        CV_LET(sm, StorageManager::for_command(app));
        CV_LET(code, prefixed(sm.load_tool_code(host, id), "Failed to load tool code: "));
        return reply_text(code);
    });

    d.add_async("save_tool_code_new", [](App& app, Args& args) -> Reply {
        CV_LET(host, args.text("softwareType"));
        CV_LET(id, args.text("toolId"));
        // Read before the manager is built, so a call without code ends before save_tool_code can
        // touch the workspace.
        CV_LET(code, args.text("code"));
        CV_LET(sm, StorageManager::for_command(app));
        CV_LET(path, prefixed(sm.save_tool_code(host, id, code), "Failed to save tool code: "));
        return reply_text(text::path_text(path));
    });
}

}  // namespace corvanta::storage_commands
