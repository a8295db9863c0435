#include "git_utils.h"

#include <dirent.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>

#include "logger.h"
#include "util/text.h"

namespace corvanta::git_utils {

namespace {

// Variables through which the environment could point git at a repository,
// index or object store other than the tool's own.
const std::vector<std::string> kRepositoryVariables = {
    "GIT_DIR",
    "GIT_WORK_TREE",
    "GIT_INDEX_FILE",
    "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES",
    "GIT_COMMON_DIR",
    "GIT_NAMESPACE",
    "GIT_PREFIX",
    "GIT_CEILING_DIRECTORIES",
    "GIT_DISCOVERY_ACROSS_FILESYSTEM",
    "GIT_GRAFT_FILE",
    "GIT_SHALLOW_FILE",
    "GIT_REPLACE_REF_BASE",
    "GIT_QUARANTINE_PATH",
};

constexpr const char* kTarget = "corvanta_lib::git_utils";

// The git runs of this process in one tool folder. The first run looks for
// stale locks under the folder's own mutex, so other folders never wait.
struct FolderRuns {
    std::mutex mutex;
    int count = 0;  // guarded by mutex
};

std::mutex& runs_mutex() {
    static std::mutex m;
    return m;
}
std::map<fs::path, std::shared_ptr<FolderRuns>>& folders() {
    static std::map<fs::path, std::shared_ptr<FolderRuns>> f;
    return f;
}

std::shared_ptr<FolderRuns> folder_runs(const fs::path& key) {
    std::lock_guard lock(runs_mutex());
    auto& slot = folders()[key];
    if (!slot) slot = std::make_shared<FolderRuns>();
    return slot;
}

// The lock files git leaves when it is killed: at the top of the repository
// folder and among its references.
std::vector<fs::path> lock_files(const fs::path& git_dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".lock" && it->is_regular_file(ec)) out.push_back(it->path());
    ec.clear();
    for (fs::recursive_directory_iterator it(git_dir / "refs", fs::directory_options::none, ec), end; !ec && it != end;
         it.increment(ec))
        if (it->path().extension() == ".lock" && it->is_regular_file(ec)) out.push_back(it->path());
    return out;
}

// Whether a git program of any process (the agent's among them) works at
// or under folder.
bool git_runs_in(const fs::path& folder) {
    const std::string root = folder.string();
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr) return true;  // cannot tell: keep the lock
    bool found = false;
    while (dirent* e = ::readdir(proc)) {
        const std::string pid = e->d_name;
        if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::error_code ec;
        const std::string exe = fs::read_symlink("/proc/" + pid + "/exe", ec).filename().string();
        if (ec || (exe != "git" && exe.rfind("git-", 0) != 0)) continue;  // git and its helpers
        const std::string cwd = fs::read_symlink("/proc/" + pid + "/cwd", ec).string();
        if (!ec && (cwd == root || cwd.rfind(root + "/", 0) == 0)) {
            found = true;
            break;
        }
    }
    ::closedir(proc);
    return found;
}

// Locks whose owner is gone (killed with an earlier run of the application)
// would fail every later call; removed, and logged, when none of our git
// runs and no git program works in the folder.
void remove_stale_locks(const fs::path& tool_dir) {
    auto locks = lock_files(tool_dir / ".git");
    if (locks.empty() || git_runs_in(tool_dir)) return;
    for (const auto& lock : locks) {
        std::error_code ec;
        if (fs::remove(lock, ec))
            logger::warn(kTarget, "Removed stale git lock: " + lock.string());
        else if (ec)
            logger::warn(kTarget, "Failed to remove stale git lock " + lock.string() + ": " + ec.message());
    }
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

process::Spec create_git_command() {
    process::Spec spec;
    spec.program = "git";
    spec.env_remove = kRepositoryVariables;
    spec.env_set["GIT_TERMINAL_PROMPT"] = "0";
    spec.new_process_group = true;  // a time-out ends git with its helpers
    spec.pipe_stdin = false;        // /dev/null
    return spec;
}

process::Spec git_command_for(const fs::path& tool_dir, const std::vector<std::string>& args) {
    process::Spec spec = create_git_command();
    spec.cwd = tool_dir;
    spec.args = {"--git-dir=" + (tool_dir / ".git").string(),
                 "--work-tree=" + tool_dir.string(),
                 "-c",
                 "core.fsmonitor=false",
                 "-c",
                 "commit.gpgsign=false",
                 "-c",
                 "tag.gpgsign=false"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

Result<process::Output> run_git(const fs::path& tool_dir, const std::vector<std::string>& args) {
    const auto runs = folder_runs(tool_dir.lexically_normal());
    {
        std::lock_guard lock(runs->mutex);
        if (runs->count++ == 0) remove_stale_locks(tool_dir);
    }
    auto out = process::run(git_command_for(tool_dir, args),
                            std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeout));
    std::lock_guard lock(runs->mutex);
    --runs->count;
    return out;
}

Result<process::Output> run_git_version() {
    process::Spec spec = create_git_command();
    spec.args = {"--version"};
    return process::run(spec, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
}

std::string output_text(std::string_view bytes) { return json::sanitize_utf8(bytes); }
std::string trimmed_text(std::string_view bytes) { return output_text(text::trim(bytes)); }

std::string failure_text(const process::Output& out) {
    if (out.timed_out && out.err.empty())
        return "git did not finish within " + std::to_string(kGitTimeout.count()) + " seconds";
    return output_text(out.err.empty() ? out.out : out.err);
}

std::optional<uint64_t> get_git_commit_count(const fs::path& folder) {
    auto r = run_git(folder, {"rev-list", "--count", "HEAD"});
    if (!r.ok() || !r->success()) return std::nullopt;
    std::string_view s = text::trim(r->out);
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty() || s.size() > 20) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        uint64_t d = static_cast<uint64_t>(c - '0');
        if (n > (UINT64_MAX - d) / 10) return std::nullopt;
        n = n * 10 + d;
    }
    return n;
}

json::OJson GitVersion::to_json() const {
    json::OJson o = json::OJson::object();
    o["commitHash"] = commit_hash;
    o["message"] = message;
    o["timestamp"] = timestamp;
    o["versionNumber"] = version_number;
    return o;
}

std::vector<std::string> log_arguments() {
    // NUL-separated records of hash, committer time and the whole message, so
    // a message with "|" or several lines comes back as it was committed.
    return {"log", "-z", "--pretty=format:%H%n%ct%n%B", "--max-count=" + std::to_string(kMaxVersions)};
}

std::vector<GitVersion> parse_log(std::string_view out) {
    std::vector<GitVersion> versions;
    if (out.empty()) return versions;
    int32_t number = 0;
    const std::vector<std::string_view> records = text::split(out, '\0');
    for (std::size_t i = 0; i < records.size(); ++i) {
        const std::string_view record = records[i];
        if (record.empty() && i + 1 == records.size()) break;  // after the last separator
        ++number;
        auto nl1 = record.find('\n');
        auto nl2 = nl1 == std::string_view::npos ? nl1 : record.find('\n', nl1 + 1);
        if (nl2 == std::string_view::npos) continue;  // not a record of ours; its number is used up
        GitVersion v;
        v.commit_hash = output_text(record.substr(0, nl1));
        v.timestamp = parse_i64(record.substr(nl1 + 1, nl2 - nl1 - 1)).value_or(0);
        std::string_view message = record.substr(nl2 + 1);
        if (!message.empty() && message.back() == '\n') message.remove_suffix(1);  // git ends every message so
        v.message = output_text(message);
        v.version_number = number;
        versions.push_back(std::move(v));
    }
    return versions;
}

std::optional<int64_t> parse_i64(std::string_view s) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.empty() || s.size() > 19) return std::nullopt;
    uint64_t n = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    const uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    if (n > limit) return std::nullopt;
    return negative ? static_cast<int64_t>(0 - n) : static_cast<int64_t>(n);
}

bool is_full_hash(std::string_view text) {
    if (text.size() != 40 && text.size() != 64) return false;
    for (char c : text)
        if (!is_hex(c)) return false;
    return true;
}

}  // namespace corvanta::git_utils
