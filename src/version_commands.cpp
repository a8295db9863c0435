#include "version_commands.h"

#include <system_error>
#include <vector>

#include "dispatcher.h"
#include "git_utils.h"
#include "storage.h"
#include "util/files.h"
#include "util/process.h"

namespace corvanta::workspace {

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
    return {"-c",     std::string("user.name=") + git_utils::kCommitterName,
            "-c",     std::string("user.email=") + git_utils::kCommitterEmail,
            "commit", "--cleanup=verbatim",
            "-m",     message};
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

}  // namespace corvanta::workspace
