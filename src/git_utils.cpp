#include "git_utils.h"
#include "util/text.h"

namespace corvanta::git_utils {

namespace {

// Variables through which the environment could point git at a repository,
// index or object store other than the tool's own.
const std::vector<std::string> kRepositoryVariables = {
    "GIT_DIR",          "GIT_WORK_TREE",          "GIT_INDEX_FILE",        "GIT_OBJECT_DIRECTORY",
    "GIT_ALTERNATE_OBJECT_DIRECTORIES", "GIT_COMMON_DIR", "GIT_NAMESPACE", "GIT_PREFIX",
    "GIT_CEILING_DIRECTORIES", "GIT_DISCOVERY_ACROSS_FILESYSTEM", "GIT_GRAFT_FILE", "GIT_SHALLOW_FILE",
    "GIT_REPLACE_REF_BASE", "GIT_QUARANTINE_PATH",
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

process::Spec create_git_command() {
    process::Spec spec;
    spec.program = "git";
    spec.env_remove = kRepositoryVariables;
    spec.env_set["GIT_TERMINAL_PROMPT"] = "0";
    spec.new_process_group = true;  // a time-out ends git with its helpers
    spec.pipe_stdin = false;       // /dev/null
    return spec;
}

process::Spec git_command_for(const fs::path& tool_dir, const std::vector<std::string>& args) {
    process::Spec spec = create_git_command();
    spec.cwd = tool_dir;
    spec.args = {"--git-dir=" + (tool_dir / ".git").string(),
                 "--work-tree=" + tool_dir.string(),
                 "-c", "core.fsmonitor=false",
                 "-c", "commit.gpgsign=false",
                 "-c", "tag.gpgsign=false"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    return spec;
}

Result<process::Output> run_git(const fs::path& tool_dir, const std::vector<std::string>& args) {
    return process::run(git_command_for(tool_dir, args), std::chrono::duration_cast<std::chrono::milliseconds>(kGitTimeout));
}

Result<process::Output> run_git_version() {
    process::Spec spec = create_git_command();
    spec.args = {"--version"};
    return process::run(spec, std::chrono::duration_cast<std::chrono::milliseconds>(kProbeTimeout));
}

std::string output_text(std::string_view bytes) { return json::sanitize_utf8(bytes); }
std::string trimmed_text(std::string_view bytes) { return output_text(textutil::trim(bytes)); }

std::string failure_text(const process::Output& out) {
    if (out.timed_out && out.err.empty())
        return "git did not finish within " + std::to_string(kGitTimeout.count()) + " seconds";
    return output_text(out.err.empty() ? out.out : out.err);
}

std::optional<uint64_t> get_git_commit_count(const fs::path& folder) {
    auto r = run_git(folder, {"rev-list", "--count", "HEAD"});
    if (!r.ok() || !r->success()) return std::nullopt;
    std::string_view s = textutil::trim(r->out);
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
    std::size_t pos = 0;
    while (pos <= out.size()) {
        std::size_t end = out.find('\0', pos);
        if (end == std::string_view::npos) end = out.size();
        std::string_view record = out.substr(pos, end - pos);
        pos = end + 1;
        if (record.empty() && end == out.size()) break;  // after the last separator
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
