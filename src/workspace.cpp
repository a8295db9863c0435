#include "workspace.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <optional>
#include <system_error>
#include <vector>

#include "git_utils.h"
#include "lib.h"
#include "logger.h"
#include "storage.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"
#include "util/text.h"
#include "util/threads.h"
#include "util/time.h"
#include "util/uuid.h"

namespace corvanta::workspace {

// ==== workspace location commands ====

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
    return reply_text(textutil::path_text(dir));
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

// ==== end workspace location commands ====

// ==== tool archives ====

namespace {

// The archive's own metadata.json keeps its name, description and times, but
// names the host it was unpacked for, so the new tool shows in that host's
// list. One that cannot be read gives way to the record made for the tool.
Status settle_metadata(const storage::StorageManager& manager, const fs::path& folder,
                       const storage::ToolMetadata& created, const std::string& software_type) {
    const fs::path file = folder / storage::kMetadataFile;
    storage::ToolMetadata record = created;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (fs::is_regular_file(st)) {
        auto text = storage::read_text_file(file);
        auto parsed = text.ok() ? storage::ToolMetadata::parse_file(*text) : Result<storage::ToolMetadata>(text.take_error());
        if (parsed.ok()) record = std::move(*parsed);
    } else if (fs::exists(st)) {
        fs::remove_all(file, ec);  // a folder entry named metadata.json
    }
    record.id = created.id;
    record.software_type = software_type;
    return manager.write_metadata(folder, record);
}

const std::string kExtractStagingPrefix = ".extract-";

Reply zip_tool_files(App& app, Args& args) {
    CV_LET(tool_id, args.text("toolId"));
    CV_LET(manager, storage::StorageManager::for_command(app));
    CV_LET(folder, manager.find_tool_dir(tool_id));
    // Written to disk as it is packed, beside the tools, and streamed from
    // there to the page: no copy of the whole archive is held in memory.
    CV_LET(archive, pack_folder_to_file(folder, manager.root()));
    return reply_binary_file(std::move(archive));
}

Reply extract_tool_zip(App& app, Args& args) {
    // From the page's binary path the bytes wait in a file, read in pieces.
    const files::SharedFileBytes file = args.take_file("zipData");
    Bytes data;
    if (!file) {
        CV_LET(bytes, args.bytes("zipData"));
        data = std::move(bytes);
    }
    CV_LET(software_type, args.text("softwareType"));
    CV_LET(tool_name, args.text("toolName"));
    CV_LET(manager, storage::StorageManager::for_command(app));
    CV_LET_CTX(created, manager.create_tool_workspace(tool_name, software_type, std::nullopt),
               "Failed to create tool metadata: ");
    CV_LET_CTX(folder, manager.get_tool_dir(software_type, created.id), "Failed to create tool metadata: ");

    // Everything is unpacked beside the tool folders and moved into place
    // only once complete, so a failed clone leaves no half tool behind.
    const fs::path staging = manager.root() / (kExtractStagingPrefix + created.id);
    std::error_code ec;
    fs::rename(folder, staging, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove_all(folder, ec);
        return err("Failed to create directory " + quote_path(staging) + ": " + why);
    }
    Status done = file ? unpack_archive(*file, staging, folder) : unpack_archive(data, staging, folder);
    if (done.ok()) {
        done = settle_metadata(manager, staging, created, software_type);
        if (!done.ok()) done = err("Failed to create tool metadata: " + done.error());
    }
    if (done.ok()) {
        fs::rename(staging, folder, ec);
        if (ec) done = err("Failed to create directory " + quote_path(folder) + ": " + ec.message());
    }
    if (!done.ok()) {
        fs::remove_all(staging, ec);
        return done.take_error();
    }
    return reply_text(created.id);
}

}  // namespace

void remove_stale_extract_staging(const fs::path& workspaces_root) {
    auto stale = files::leftovers(workspaces_root, files::LeftoverKind::Folder, [](const std::string& name) {
        return name.starts_with(kExtractStagingPrefix) && uuid::is_canonical(name.substr(kExtractStagingPrefix.size()));
    });
    if (stale.empty()) return;
    auto remove = [stale] {
        files::remove_leftovers(
            stale,
            [](const fs::path& folder) {
                logger::info(storage::kLogTarget, "Removed an unfinished clone's folder: " + folder.string());
            },
            [](const fs::path& folder, const std::string& why) {
                logger::warn(storage::kLogTarget,
                             "Failed to remove an unfinished clone's folder " + folder.string() + ": " + why);
            });
    };
    if (!threads::background().start([remove](const threads::StopToken&) { remove(); }).ok()) remove();
}

void register_archive_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("zip_tool_files", zip_tool_files);
    dispatcher.add_async("extract_tool_zip", extract_tool_zip);
}

// ==== end tool archives ====

// ==== tool versions ====

namespace {

const char* kNotInitialized = "Git is not initialized for this tool. Please initialize version control first.";

bool has_repository(const fs::path& tool_dir) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(tool_dir / ".git", ec));
}

// The tool folder of an id known alone, as every version command finds it.
Result<fs::path> version_tool_dir(App& app, const std::string& id) {
    CV_LET(sm, storage::StorageManager::for_command(app));
    return sm.find_tool_dir(id);
}

// One git step: "did not start" gets the fixed phrase before the cause; a
// failed run gets failed_prefix before git's own text.
Result<process::Output> git_step(const fs::path& dir, const std::vector<std::string>& args,
                                 const std::string& start_prefix, const std::string& failed_prefix) {
    auto r = git_utils::run_git(dir, args);
    if (!r.ok()) return err(start_prefix + r.error());
    if (!r->success()) return err(failed_prefix + git_utils::failure_text(*r));
    return r;
}

// Every file of the tool folder except the temp files of its saves (one a
// kill left behind is no part of the tool, nor an unsaved change).
std::vector<std::string> with_tool_files(std::vector<std::string> args) {
    args.insert(args.end(), {"--", ".", ":(exclude,glob)" + std::string(files::kAtomicTempGlob)});
    return args;
}

// A commit with the identity on the command line and the message kept as
// given (no whitespace clean-up).
std::vector<std::string> commit_args(const std::string& message) {
    return {"-c", std::string("user.name=") + git_utils::kCommitterName,
            "-c", std::string("user.email=") + git_utils::kCommitterEmail,
            "commit", "--cleanup=verbatim", "-m", message};
}

Reply check_git_initialized(App& app, Args& args) {
    CV_LET(id, args.text("toolId"));
    CV_LET(dir, version_tool_dir(app, id));
    return reply_bool(has_repository(dir));
}

Reply init_git_repository(App& app, Args& args) {
    CV_LET(id, args.text("toolId"));
    CV_LET(dir, version_tool_dir(app, id));
    if (!git_utils::run_git_version().ok()) return err("Git is not available on this system");
    CV_TRY(git_step(dir, {"init"}, "Failed to initialize git: ", "Git init failed: "));
    (void)git_utils::run_git(dir, {"config", "user.email", git_utils::kCommitterEmail});
    (void)git_utils::run_git(dir, {"config", "user.name", git_utils::kCommitterName});
    CV_TRY(git_step(dir, with_tool_files({"add"}), "Failed to add files: ", "Git add failed: "));
    CV_TRY(git_step(dir, commit_args("Tool created"), "Failed to create initial commit: ", "Git commit failed: "));
    return reply_null();
}

Reply save_tool_version(App& app, Args& args) {
    CV_LET(workspace_id, args.text("workspaceId"));
    (void)workspace_id;  // the folder comes from toolId
    CV_LET(id, args.text("toolId"));
    CV_LET(message, args.text("message"));
    CV_LET(dir, version_tool_dir(app, id));
    if (!has_repository(dir)) return err(kNotInitialized);
    if (message.find('\0') != std::string::npos) return err("A backup message cannot contain a NUL character");
    CV_TRY(git_step(dir, with_tool_files({"add"}), "Failed to stage changes: ", ""));
    CV_TRY(git_step(dir, commit_args(message), "Failed to commit: ", ""));
    CV_LET(head, git_step(dir, {"rev-parse", "HEAD"}, "Failed to get commit hash: ", ""));
    return reply_text(git_utils::trimmed_text(head.out));
}

Reply get_tool_versions(App& app, Args& args) {
    CV_LET(id, args.text("toolId"));
    CV_LET(dir, version_tool_dir(app, id));
    json::OJson list = json::OJson::array();
    if (!has_repository(dir)) return reply_json(list);
    CV_LET(log, git_step(dir, git_utils::log_arguments(), "Failed to get git history: ", ""));
    for (const auto& v : git_utils::parse_log(log.out)) list.push_back(v.to_json());
    return reply_json(list);
}

Reply rollback_to_version(App& app, Args& args) {
    CV_LET(id, args.text("workspaceId"));
    CV_LET(hash, args.text("commitHash"));
    CV_LET(dir, version_tool_dir(app, id));
    if (!has_repository(dir)) return err(kNotInitialized);
    // Only a full object name of a commit in this repository reaches reset,
    // so no option, revision expression or other repository's object can.
    const std::string refused = "Invalid commit hash: " + hash;
    if (!git_utils::is_full_hash(hash)) return err(refused);
    CV_LET_CTX(kind, git_utils::run_git(dir, {"cat-file", "-t", hash}), "Failed to rollback: ");
    if (!kind.success() || git_utils::trimmed_text(kind.out) != "commit") return err(refused);
    CV_TRY(git_step(dir, {"reset", "--hard", hash}, "Failed to rollback: ", ""));
    return reply_null();
}

Reply has_unsaved_changes(App& app, Args& args) {
    CV_LET(id, args.text("workspaceId"));
    CV_LET(dir, version_tool_dir(app, id));
    CV_LET(status, git_step(dir, with_tool_files({"status", "--porcelain"}), "Failed to check git status: ", ""));
    return reply_bool(!status.out.empty());
}

}  // namespace

void register_version_commands(Dispatcher& d) {
    d.add_async("check_git_initialized", check_git_initialized);
    d.add_async("init_git_repository", init_git_repository);
    d.add_async("save_tool_version", save_tool_version);
    d.add_async("get_tool_versions", get_tool_versions);
    d.add_async("rollback_to_version", rollback_to_version);
    d.add_async("has_unsaved_changes", has_unsaved_changes);
}

// ==== end tool versions ====

// ==== agent sessions ====

namespace {

constexpr const char* kSessionsKey = "claudeSessions";

// Stands for "nothing to write" inside a store operation; never leaves here.
constexpr const char* kNoChange = "\x01no change";

Result<std::shared_ptr<Store>> session_store(App& app) {
    auto store = app.store();
    if (!store.ok()) return err("Failed to get store: " + store.error());
    return store;
}

std::string text_or_empty(const json::Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// lastUsed only when it is a JSON integer literal within the signed 64-bit
// range (no fraction, no exponent, no text).
std::optional<int64_t> last_used_of(const json::Json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("lastUsed");
    if (it == record.end()) return std::nullopt;
    if (it->is_number_unsigned()) {
        auto n = it->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

// One read-change-write of claudeSessions. With create_map the map is made an
// object first; without it an absent or non-object map writes nothing. The
// change may return kNoChange to leave the file untouched.
Status change_sessions(App& app, bool create_map, const std::function<Status(json::Json& map)>& change) {
    auto store = session_store(app);
    if (!store.ok()) return store.take_error();
    auto saved = (*store)->update(kSessionsKey, [&](json::Json& value) -> Status {
        if (!value.is_object()) {
            if (!create_map) return err(kNoChange);
            value = json::Json::object();
        }
        return change(value);
    });
    if (saved.ok() || saved.error() == kNoChange) return {};
    return err("Failed to save store: " + saved.error());
}

Result<json::Json> session_map(App& app) {
    CV_LET(store, session_store(app));
    auto value = (store)->get(kSessionsKey);
    if (!value || !value->is_object()) return json::Json::object();
    return std::move(*value);
}

}  // namespace

Status save_claude_session(App& app, const std::string& workspace_id, const std::string& session_id,
                           const std::string& project_path) {
    return change_sessions(app, true, [&](json::Json& map) -> Status {
        map[workspace_id] = json::Json{
            {"lastUsed", timeutil::now_millis()}, {"projectPath", project_path}, {"sessionId", session_id}};
        return {};
    });
}

Result<std::optional<ClaudeSession>> get_claude_session(App& app, const std::string& workspace_id) {
    CV_LET(map, session_map(app));
    auto it = map.find(workspace_id);
    if (it == map.end()) return std::optional<ClaudeSession>{};
    return std::optional<ClaudeSession>(ClaudeSession{text_or_empty(*it, "sessionId"), text_or_empty(*it, "projectPath")});
}

Result<std::optional<LastClaudeSession>> get_last_claude_session(App& app) {
    auto map = session_map(app);
    if (!map.ok()) return map.take_error();
    std::optional<LastClaudeSession> kept;
    std::optional<int64_t> kept_time;
    // The map iterates in ascending byte order of its keys; only a strictly
    // later lastUsed replaces the kept record, so ties go to the first key.
    for (auto it = map->begin(); it != map->end(); ++it) {
        auto used = last_used_of(it.value());
        if (!used) continue;
        if (kept_time && *used <= *kept_time) continue;
        kept_time = used;
        kept = LastClaudeSession{it.key(), text_or_empty(it.value(), "sessionId"),
                                 text_or_empty(it.value(), "projectPath")};
    }
    return kept;
}

Status update_claude_session_last_used(App& app, const std::string& workspace_id) {
    return change_sessions(app, false, [&](json::Json& map) -> Status {
        auto it = map.find(workspace_id);
        if (it == map.end()) return err(kNoChange);
        // A record of another type stays as it is; the file is still saved.
        if (it->is_object()) (*it)["lastUsed"] = timeutil::now_millis();
        return {};
    });
}

Status delete_claude_session(App& app, const std::string& workspace_id) {
    return change_sessions(app, true, [&](json::Json& map) -> Status {
        map.erase(workspace_id);
        return {};
    });
}

namespace {

Reply save_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_LET(session, args.text("sessionId"));
    CV_LET(project, args.text("projectPath"));
    CV_TRY(save_claude_session(app, tool, session, project));
    return reply_null();
}

Reply get_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_LET(found, get_claude_session(app, tool));
    if (!found) return reply_null();
    return reply_json(json::Json::array({(found)->session_id, (found)->project_path}));
}

Reply get_last_session_command(App& app, Args&) {
    CV_LET(found, get_last_claude_session(app));
    if (!found) return reply_null();
    return reply_json(json::Json::array({(found)->workspace_id, (found)->session_id, (found)->project_path}));
}

Reply stamp_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_TRY(update_claude_session_last_used(app, tool));
    return reply_null();
}

Reply delete_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_TRY(delete_claude_session(app, tool));
    return reply_null();
}

}  // namespace

void register_session_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("save_claude_session", save_session_command);
    dispatcher.add_async("get_claude_session", get_session_command);
    dispatcher.add_async("get_last_claude_session", get_last_session_command);
    dispatcher.add_async("update_claude_session_last_used", stamp_session_command);
    dispatcher.add_async("delete_claude_session", delete_session_command);
}

// ==== end agent sessions ====

}  // namespace corvanta::workspace
