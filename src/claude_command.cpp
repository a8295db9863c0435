#include "claude_command.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <utility>

#include "claude_binary.h"
#include "claude_mode.h"
#include "claude_names.h"
#include "config.h"
#include "logger.h"
#include "util/json.h"
#include "util/text.h"

namespace corvanta::claude_process {

using text::path_text;

namespace {

// The application's own value of an environment variable, when it is set to
// valid UTF-8 text.
std::optional<std::string> app_env(const char* name) {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    std::string value(v);
    if (!json::is_valid_utf8(value)) return std::nullopt;
    return value;
}

// The npm prefix's bin folder, when "npm config get prefix" answers one.
std::optional<std::string> npm_prefix() {
    process::Spec spec;
    spec.program = "npm";
    spec.args = {"config", "get", "prefix"};
    // Bounded so that a wedged npm cannot hold a run's start for ever.
    auto out = process::run(spec, std::chrono::milliseconds(15000));
    if (!out.ok() || !out->success()) return std::nullopt;
    std::string text = text::trimmed(json::sanitize_utf8(out->out));
    if (text.empty()) return std::nullopt;
    return text;
}

// What npm's answer depends on, as far as it can be seen without running it:
// the agent program, PATH and the npm file that PATH finds (replacing or
// editing it changes its identity or time).
struct NpmKey {
    std::string program;
    std::optional<std::string> path;
    std::string npm;
    dev_t device = 0;
    ino_t inode = 0;
    std::int64_t mtime_ns = 0;
    off_t size = 0;
    bool operator==(const NpmKey&) const = default;
};

NpmKey npm_key(const std::string& program, const std::optional<std::string>& app_path) {
    NpmKey key;
    key.program = program;
    key.path = app_path;
    const std::string search = app_path && !app_path->empty() ? *app_path : "/usr/local/bin:/usr/bin:/bin";
    if (auto npm = process::find_in_path("npm", search)) {
        key.npm = npm->string();
        struct stat st {};
        if (::stat(npm->c_str(), &st) == 0) {
            key.device = st.st_dev;
            key.inode = st.st_ino;
            key.mtime_ns = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
            key.size = st.st_size;
        }
    }
    return key;
}

// "npm config get prefix" takes most of a second; its answer is kept until
// what it depends on changes.
std::optional<std::string> remembered_npm_prefix(const std::string& program,
                                                 const std::optional<std::string>& app_path) {
    static std::mutex mutex;
    static std::optional<std::pair<NpmKey, std::optional<std::string>>> remembered;
    NpmKey key = npm_key(program, app_path);
    {
        std::lock_guard lock(mutex);
        if (remembered && remembered->first == key) return remembered->second;
    }
    if (key.npm.empty()) return std::nullopt;  // nothing to run; looked for again next time
    auto prefix = npm_prefix();
    std::lock_guard lock(mutex);
    remembered.emplace(std::move(key), prefix);
    return prefix;
}

}  // namespace

void remember_npm_prefix(const std::string& program) { (void)remembered_npm_prefix(program, app_env("PATH")); }

bool is_node_script(const fs::path& program) {
    const fs::path ext = program.filename().extension();
    const std::string ext_text = ext.native();
    if (!ext_text.empty() && json::is_valid_utf8(ext_text)) {
        const std::string bare = ext_text.substr(1);  // without the dot; "" for "name."
        return bare == "js" || bare == "mjs" || bare == "cjs";
    }
    std::ifstream in(program, std::ios::binary);
    if (!in) return false;
    std::string line;
    char c;
    while (in.get(c)) {
        line.push_back(c);
        // Only a "#!" line can name node; stop reading anything else at once.
        if (line.size() == 2 && line != "#!") return false;
        if (c == '\n') break;
    }
    if (in.bad()) return false;
    if (line.size() < 2 || line.compare(0, 2, "#!") != 0) return false;
    if (!json::is_valid_utf8(line)) return false;
    return line.find("node") != std::string::npos;
}

process::Spec create_claude_command(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& working_folder, App& app,
                                    const std::optional<std::string>& bedrock_token) {
    process::Spec spec;
    const fs::path program_path(program);

    // The program, or node with the script first (nvm's node beside it when
    // the script is nvm's).
    if (is_node_script(program_path)) {
        spec.program = "node";
        if (program.find("/.nvm/") != std::string::npos) {
            fs::path node = program_path.parent_path() / "node";
            std::error_code ec;
            if (fs::exists(node, ec)) spec.program = path_text(node);
        }
        spec.args.push_back(program);
    } else {
        spec.program = program;
    }

    const auto app_path = app_env("PATH");
    // The npm prefix's bin folder first on PATH, so that the agent finds the
    // node and tools it was installed with.
    if (auto prefix = remembered_npm_prefix(program, app_path); prefix && !prefix->empty()) {
        std::string value = *prefix + "/bin";
        if (app_path && !app_path->empty()) value += ":" + *app_path;
        spec.env_set["PATH"] = value;
    }

    // Passed on explicitly (they are inherited anyway; this keeps them
    // when the inherited environment is trimmed).
    static const char* const kPassed[] = {"HOME",
                                          "USER",
                                          "SHELL",
                                          "LANG",
                                          "LC_ALL",
                                          "NVM_DIR",
                                          "NVM_BIN",
                                          "HOMEBREW_PREFIX",
                                          "HOMEBREW_CELLAR",
                                          "NODE_PATH",
                                          "HTTP_PROXY",
                                          "HTTPS_PROXY",
                                          "NO_PROXY",
                                          "ALL_PROXY"};
    for (const char* name : kPassed)
        if (auto v = app_env(name)) spec.env_set[name] = *v;

    // nvm's bin folder wins over the npm prefix.
    if (auto nvm_bin = app_env("NVM_BIN")) spec.env_set["PATH"] = *nvm_bin + ":" + app_path.value_or("");

    // A production run of node.
    spec.env_set["NODE_ENV"] = "production";
    // The chat's task list: the agent programs of today offer their task tools
    // in a non-interactive run only when asked; older ones ignore the variable.
    spec.env_set["CLAUDE_CODE_ENABLE_TODO_TOOLS"] = "1";

    // The mode: the user's own login, or the managed cloud with its token.
    if (claude_mode::get_claude_mode(app) == claude_mode::ClaudeMode::Byok) {
        logger::info(claude_binary::kLogTarget, "Configuring Claude Code for BYOK mode (user's own authentication)");
    } else {
        logger::info(claude_binary::kLogTarget, "Configuring Claude Code for Managed mode (AWS Bedrock)");
        const config::Config cfg = config::get_config();
        spec.env_set["CLAUDE_CODE_USE_BEDROCK"] = "1";
        spec.env_set["AWS_REGION"] = cfg.aws_region;
        if (cfg.model) spec.env_set["ANTHROPIC_MODEL"] = *cfg.model;
        if (cfg.small_fast_model) spec.env_set["ANTHROPIC_SMALL_FAST_MODEL"] = *cfg.small_fast_model;
        if (bedrock_token) {
            logger::register_secret(*bedrock_token);
            logger::info(claude_binary::kLogTarget,
                         "Setting AWS_BEARER_TOKEN_BEDROCK environment variable for Claude Code");
            spec.env_set["AWS_BEARER_TOKEN_BEDROCK"] = *bedrock_token;
        }
    }

    // The caller's arguments after the program, run in the tool's folder
    // with every pipe.
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    spec.cwd = fs::path(working_folder);
    spec.inherit_env = true;
    spec.pipe_stdin = true;
    spec.pipe_stdout = true;
    spec.pipe_stderr = true;
    // Its own group, so that ending a run ends everything the agent started.
    spec.new_process_group = true;
    return spec;
}

}  // namespace corvanta::claude_process
