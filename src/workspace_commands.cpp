#include "workspace_commands.h"

#include <cctype>
#include <system_error>

#include "dispatcher.h"
#include "storage.h"
#include "util/process.h"
#include "util/text.h"

namespace corvanta::workspace {

namespace {

// The folder that open_folder_native may show: an existing folder inside the
// workspace root once links and dots are resolved, so a page cannot make the
// system handler open an arbitrary path (or a file it would execute).
Result<fs::path> folder_inside_workspace(const storage::StorageManager& sm, const std::string& path) {
    const std::string refused = "Refused to open folder outside the tool workspace: " + path;
    fs::path p(path);
    if (path.empty() || !p.is_absolute() || path.find('\0') != std::string::npos) return err(refused);
    std::error_code ec;
    fs::path real = fs::canonical(p, ec);
    if (ec || !fs::is_directory(real, ec)) return err(refused);
    fs::path root = fs::canonical(sm.root(), ec);
    if (ec) return err(refused);
    auto r = root.begin();
    auto q = real.begin();
    for (; r != root.end(); ++r, ++q)
        if (q == real.end() || *q != *r) return err(refused);
    return real;
}

Reply get_workspace_path(App& app, Args& args) {
    CV_LET(id, args.text("workspaceId"));
    CV_LET(sm, storage::StorageManager::for_command(app));
    CV_LET(dir, sm.find_tool_dir(id));
    return reply_text(text::path_text(dir));
}

Reply open_folder_native(App& app, Args& args) {
    CV_LET(path, args.text("path"));
    CV_LET(sm, storage::StorageManager::for_command(app));
    CV_LET(folder, folder_inside_workspace(sm, path));
    process::Spec spec;
    spec.program = "xdg-open";
    spec.args = {folder.native()};
    spec.pipe_stdout = false;
    spec.pipe_stderr = false;
    auto started = process::spawn_detached(spec);  // reaped in the background
    if (!started.ok()) return err("Failed to open folder on macOS: " + started.error());
    return reply_null();
}

Reply create_tool_workspace(App& app, Args& args) {
    CV_LET(host, args.text("softwareType"));
    CV_LET(sm, storage::StorageManager::for_command(app));
    CV_LET_CTX(m, sm.create_tool_workspace(new_tool_name(host), host, std::nullopt),
               "Failed to create tool workspace: ");
    return reply_json(storage::Workspace::from_metadata(m).to_json());
}

}  // namespace

std::string new_tool_name(std::string_view software_type) {
    // Only the four host texts (in any case) make a tool, so ASCII suffices.
    std::string text(software_type);
    if (!text.empty() && text[0] >= 'a' && text[0] <= 'z') text[0] = static_cast<char>(text[0] - 'a' + 'A');
    return "New " + text + " Tool";
}

void register_location_commands(Dispatcher& d) {
    d.add_async("get_workspace_path", get_workspace_path);
    d.add_async("open_folder_native", open_folder_native);
    d.add_async("create_tool_workspace", create_tool_workspace);
    for (const char* name : {"get_workspace", "list_workspaces", "update_workspace", "set_workspace_enabled",
                             "create_workspace", "delete_workspace"})
        d.add_async(name, [](App&, Args&) -> Reply { return reply_null(); });
}

}  // namespace corvanta::workspace
