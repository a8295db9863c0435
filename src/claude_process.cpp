#include "claude_process.h"

#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <thread>

#include "app.h"
#include "bedrock.h"
#include "claude_binary.h"
#include "claude_mode.h"
#include "config.h"
#include "lib.h"
#include "logger.h"
#include "util/uuid.h"
#include "workspace.h"

namespace corvanta::claude_process {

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

std::string path_text(const fs::path& p) { return json::sanitize_utf8(p.native()); }

// The npm prefix's bin folder, when "npm config get prefix" answers one.
std::optional<std::string> npm_prefix() {
    process::Spec spec;
    spec.program = "npm";
    spec.args = {"config", "get", "prefix"};
    // Bounded so that a wedged npm cannot hold a run's start for ever.
    auto out = process::run(spec, std::chrono::milliseconds(15000));
    if (!out.ok() || !out->success()) return std::nullopt;
    std::string text = json::sanitize_utf8(out->out);
    auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string::npos) return std::nullopt;
    auto last = text.find_last_not_of(" \t\r\n\v\f");
    return text.substr(first, last - first + 1);
}

}  // namespace

// ===========================================================================
// Command line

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

    // 1-2. The program, or node with the script first.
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
    // 3. The npm prefix's bin folder first on PATH.
    if (auto prefix = npm_prefix(); prefix && !prefix->empty()) {
        std::string value = *prefix + "/bin";
        if (app_path && !app_path->empty()) value += ":" + *app_path;
        spec.env_set["PATH"] = value;
    }

    // 4. Passed on explicitly (they are inherited anyway; this keeps them
    // when the inherited environment is trimmed).
    static const char* const kPassed[] = {"HOME",        "USER",        "SHELL",           "LANG",
                                          "LC_ALL",      "NVM_DIR",     "NVM_BIN",         "HOMEBREW_PREFIX",
                                          "HOMEBREW_CELLAR", "NODE_PATH", "HTTP_PROXY",   "HTTPS_PROXY",
                                          "NO_PROXY",    "ALL_PROXY"};
    for (const char* name : kPassed)
        if (auto v = app_env(name)) spec.env_set[name] = *v;

    // 5. nvm's bin folder wins over the npm prefix.
    if (auto nvm_bin = app_env("NVM_BIN")) spec.env_set["PATH"] = *nvm_bin + ":" + app_path.value_or("");

    // 6.
    spec.env_set["NODE_ENV"] = "production";

    // 7. The mode.
    if (claude_mode::get_claude_mode(app) == claude_mode::ClaudeMode::Byok) {
        logger::info(kCommandTarget, "Configuring Claude Code for BYOK mode (user's own authentication)");
    } else {
        logger::info(kCommandTarget, "Configuring Claude Code for Managed mode (AWS Bedrock)");
        const config::Config cfg = config::get_config();
        spec.env_set["CLAUDE_CODE_USE_BEDROCK"] = "1";
        spec.env_set["AWS_REGION"] = cfg.aws_region;
        if (cfg.model) spec.env_set["ANTHROPIC_MODEL"] = *cfg.model;
        if (cfg.small_fast_model) spec.env_set["ANTHROPIC_SMALL_FAST_MODEL"] = *cfg.small_fast_model;
        if (bedrock_token) {
            logger::register_secret(*bedrock_token);
            logger::info(kCommandTarget, "Setting AWS_BEARER_TOKEN_BEDROCK environment variable for Claude Code");
            spec.env_set["AWS_BEARER_TOKEN_BEDROCK"] = *bedrock_token;
        }
    }

    // 8-10.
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

// ===========================================================================
// System prompts

std::optional<std::string> detect_software_type_from_path(const std::string& path) {
    std::vector<std::string> parts;
    for (const auto& part : fs::path(path)) {
        if (part.empty()) continue;  // the trailing separator
        parts.push_back(json::sanitize_utf8(part.native()));
    }
    std::optional<std::string> host;
    auto it = std::find(parts.begin(), parts.end(), "workspaces");
    if (it != parts.end() && std::next(it) != parts.end()) {
        const std::string& candidate = *std::next(it);
        if (candidate == "revit" || candidate == "rhino" || candidate == "blender" || candidate == "sketchup")
            host = candidate;
    }
    if (host)
        logger::log_direct("SOFTWARE DETECTION", "Detected '" + *host + "' from path", path);
    else
        logger::log_direct("SOFTWARE DETECTION", "Could not detect software type from path", path);
    return host;
}

std::string main_tool_file(const std::optional<std::string>& host) {
    return host && *host == "sketchup" ? "tool.rb" : "tool.py";
}

std::string code_template(const std::optional<std::string>& host) {
    const std::string h = host.value_or("");
    if (h == "sketchup")
        return "# SketchUp Ruby API\nmodel = Sketchup.active_model\nentities = model.active_entities\n\n"
               "# Your tool code here";
    if (h == "rhino")
        return "import Rhino\nimport rhinoscriptsyntax as rs\nimport scriptcontext as sc\n\n# Your tool code here";
    if (h == "blender") return "import bpy\n\n# Your tool code here";
    if (h == "revit")
        return "# -*- coding: utf-8 -*-\n"
               "import clr\n"
               "import System\n"
               "clr.AddReference('RevitAPI')\n"
               "clr.AddReference('RevitAPIUI')\n"
               "from Autodesk.Revit.DB import *\n"
               "from Autodesk.Revit.UI import *\n"
               "\n"
               "# For WPF UIs (optional - add if needed):\n"
               "# clr.AddReference('PresentationFramework')\n"
               "# clr.AddReference('PresentationCore')\n"
               "# clr.AddReference('WindowsBase')\n"
               "# from System.Windows import Window, FontWeights, Thickness, ...\n"
               "# from System.Windows.Controls import Button, TextBlock, StackPanel, ...\n"
               "# from System.Windows.Media import Brushes, SolidColorBrush, Color, ...\n"
               "\n"
               "# Get current document\n"
               "uiapp = __revit__\n"
               "doc = uiapp.ActiveUIDocument.Document\n"
               "\n"
               "# Your tool code here";
    return "# Your tool code here";
}

std::string platform_description(const std::string& host) {
    if (host == "revit") return "Revit (IronPython 2.7 with Revit API)";
    if (host == "rhino") return "Rhino (IronPython 2.7 with RhinoCommon API)";
    if (host == "sketchup") return "SketchUp (Ruby with SketchUp API)";
    if (host == "blender") return "Blender (Python 3.11 with bpy API)";
    return host;
}

fs::path get_prompts_dir(App& app) {
    const fs::path& resources = app.paths().resource_dir;
    if (resources.empty()) return fs::path("prompts");
    std::error_code ec;
    fs::path direct = resources / "prompts";
    if (fs::exists(direct, ec)) return direct;
    fs::path up = resources / ".." / ".." / "prompts";
    if (fs::exists(up, ec)) return up;
    return direct;
}

namespace {

// The whole file as UTF-8 text, or the reason it cannot be read.
Result<std::string> read_utf8_file(const fs::path& path) {
    std::error_code ec;
    if (fs::is_directory(path, ec)) return err("Is a directory (os error 21)");
    std::ifstream in(path, std::ios::binary);
    if (!in) return err(std::string(std::strerror(errno)));
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return err("read error");
    if (!json::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
    return text;
}

}  // namespace

std::string load_prompt_file(App& app, const std::string& relative_path) {
    const fs::path full = get_prompts_dir(app) / relative_path;
    auto text = read_utf8_file(full);
    if (!text.ok()) {
        logger::warn(kTarget, "Failed to load prompt file " + path_text(full) + ": " + text.error());
        return "";
    }
    return *text;
}

std::string load_skills_text(App& app) {
    const fs::path dir = get_prompts_dir(app) / "skills";
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) {
        logger::warn(kTarget, "Failed to read skills directory: " + path_text(dir));
        return "";
    }
    std::vector<fs::path> skills;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path& p = it->path();
        if (p.filename().extension().native() == ".md") skills.push_back(p);
    }
    // Bytewise by file name, whatever the locale.
    std::stable_sort(skills.begin(), skills.end(), [](const fs::path& a, const fs::path& b) {
        return a.filename().native() < b.filename().native();
    });
    std::string out;
    for (const auto& p : skills) {
        auto text = read_utf8_file(p);
        if (!text.ok()) {
            logger::warn(kTarget, "Failed to load skill file " + path_text(p) + ": " + text.error());
            continue;
        }
        out += "\n" + *text + "\n";
    }
    return out;
}

std::string load_plan_prompt(App& app, const std::optional<std::string>& host) {
    std::string prompt;
    if (host) prompt += "PLATFORM CONTEXT: You are planning a tool for " + platform_description(*host) + ".\n\n";
    prompt += load_prompt_file(app, "plan/base.md");
    logger::log_direct("PLAN SYSTEM PROMPT", "Plan mode for " + host.value_or("general"), prompt);
    return prompt;
}

std::string get_tool_metadata_prompt_for_software(App& app, const std::optional<std::string>& host,
                                                  const std::string& workspace_folder) {
    const std::string tool_file = main_tool_file(host);
    std::vector<std::string> names;
    {
        std::error_code ec;
        fs::directory_iterator it(workspace_folder, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            const std::string name = it->path().filename().native();
            if (json::is_valid_utf8(name)) names.push_back(name);
        }
    }
    const bool existing = std::find(names.begin(), names.end(), tool_file) != names.end();

    std::string p = "WORKSPACE CONTEXT:\n";
    p += "- Working directory: " + workspace_folder + "\n";
    p += "- Main tool file: " + tool_file + "\n";
    if (existing) {
        std::string joined;
        for (std::size_t i = 0; i < names.size(); ++i) joined += (i ? ", " : "") + names[i];
        p += "\nWorkspace contains these files: " + joined + "\n";
        p += "\nYou are modifying an existing tool. The " + tool_file + " file already contains implementation code.\n";
        p += "Use the Read tool first if you need to see the current implementation, then use Edit tool for "
             "modifications.\n";
    } else {
        p += "\nThe workspace is empty. Create a new " + tool_file + " file with your tool implementation.\n";
        p += "\nIMPORTANT: Use the Write tool to create the " + tool_file + " file with your complete implementation.\n";
        p += "Start your code with the appropriate imports for this software type:\n";
        p += "```\n" + code_template(host) + "\n```\n";
    }
    p += "\n" + load_prompt_file(app, "generation/base.md") + "\n";
    p += load_skills_text(app) + "\n";
    if (host) p += load_prompt_file(app, "platforms/" + *host + ".md");

    logger::log_direct("SYSTEM PROMPT",
                       "Generated for " + host.value_or("general") + " tools (" + (existing ? "edit" : "new") + ")",
                       p);
    return p;
}

// ===========================================================================
// Stream messages

std::string ClaudeStreamMessage::type() const {
    static const char* const kTags[] = {"text", "tool_use", "tool_result", "error",        "session_info",
                                        "usage", "raw",     "result",      "tool_metadata"};
    return kTags[value.index()];
}

namespace {

json::OJson opt_json(const std::optional<std::string>& v) { return v ? json::OJson(*v) : json::OJson(nullptr); }
json::OJson opt_json(const std::optional<std::uint32_t>& v) { return v ? json::OJson(*v) : json::OJson(nullptr); }

}  // namespace

json::OJson ClaudeStreamMessage::to_json() const {
    json::OJson o = json::OJson::object();
    o["type"] = type();
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, msg::Text> || std::is_same_v<T, msg::Raw> ||
                          std::is_same_v<T, msg::Result>) {
                o["content"] = m.content;
            } else if constexpr (std::is_same_v<T, msg::ToolUse>) {
                o["name"] = m.name;
                o["parameters"] = json::to_ordered(m.parameters);
            } else if constexpr (std::is_same_v<T, msg::ToolResult>) {
                o["tool_name"] = m.tool_name;
                o["result"] = m.result;
            } else if constexpr (std::is_same_v<T, msg::Error>) {
                o["message"] = m.message;
            } else if constexpr (std::is_same_v<T, msg::SessionInfo>) {
                o["session_id"] = m.session_id;
                o["project_id"] = m.project_id;
            } else if constexpr (std::is_same_v<T, msg::Usage>) {
                o["input_tokens"] = m.input_tokens;
                o["output_tokens"] = m.output_tokens;
                o["cache_write_tokens"] = opt_json(m.cache_write_tokens);
                o["cache_read_tokens"] = opt_json(m.cache_read_tokens);
                if (m.total_cost && std::isfinite(*m.total_cost))
                    o["total_cost"] = *m.total_cost;
                else
                    o["total_cost"] = nullptr;
            } else if constexpr (std::is_same_v<T, msg::Metadata>) {
                o["name"] = m.name;
                o["description"] = m.description;
                o["conclusion"] = opt_json(m.conclusion);
            }
        },
        value);
    return o;
}

namespace {

const json::Json* member(const json::Json& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

std::optional<std::string> text_member(const json::Json& v, const char* key) {
    const json::Json* m = member(v, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

// A non-negative JSON integer, cut to its low 32 bits; anything else is absent.
std::optional<std::uint32_t> u32_member(const json::Json& v, const char* key) {
    const json::Json* m = member(v, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return static_cast<std::uint32_t>(m->get<std::uint64_t>());
    if (m->is_number_integer()) {
        const auto i = m->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

msg::Usage usage_from(const json::Json& usage) {
    msg::Usage u;
    u.input_tokens = u32_member(usage, "input_tokens").value_or(0);
    u.output_tokens = u32_member(usage, "output_tokens").value_or(0);
    u.cache_write_tokens = u32_member(usage, "cache_creation_input_tokens");
    u.cache_read_tokens = u32_member(usage, "cache_read_input_tokens");
    return u;
}

ClaudeStreamMessage raw_of(const json::Json& value) { return ClaudeStreamMessage{msg::Raw{json::dump(value)}}; }

}  // namespace

std::optional<ToolMetadata> extract_tool_metadata(const json::Json& value) {
    const json::Json* meta = member(value, "tool_metadata");
    if (!meta) return std::nullopt;
    auto name = text_member(*meta, "name");
    auto description = text_member(*meta, "description");
    if (!name || !description) return std::nullopt;
    return ToolMetadata{*name, *description, text_member(*meta, "conclusion")};
}

std::optional<ToolMetadata> extract_embedded_metadata(std::string_view text) {
    if (text.find("tool_metadata") == std::string_view::npos) return std::nullopt;
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto parsed = json::parse_strict(text.substr(open, close - open + 1));
    if (!parsed.ok()) return std::nullopt;
    return extract_tool_metadata(*parsed);
}

ClaudeStreamMessage parse_claude_message(const json::Json& value) {
    const auto type = text_member(value, "type");
    if (!type) return raw_of(value);

    if (*type == "user") {
        const json::Json* message = member(value, "message");
        const json::Json* content = message ? member(*message, "content") : nullptr;
        if (content && content->is_array()) {
            for (const auto& block : *content) {
                if (text_member(block, "type") != std::optional<std::string>("tool_result")) continue;
                return ClaudeStreamMessage{msg::ToolResult{text_member(block, "tool_use_id").value_or("unknown"),
                                                           text_member(block, "content").value_or("")}};
            }
        }
        return raw_of(value);
    }

    if (*type == "assistant") {
        const json::Json* message = member(value, "message");
        if (!message) return raw_of(value);
        const json::Json* content = member(*message, "content");
        if (content && content->is_array()) {
            for (const auto& block : *content) {
                const auto block_type = text_member(block, "type");
                if (block_type == std::optional<std::string>("text")) {
                    auto text = text_member(block, "text");
                    if (!text) continue;
                    if (auto meta = extract_embedded_metadata(*text)) return ClaudeStreamMessage::from_metadata(*meta);
                    return ClaudeStreamMessage{msg::Text{*text}};
                }
                if (block_type == std::optional<std::string>("tool_use")) {
                    const json::Json* input = member(block, "input");
                    return ClaudeStreamMessage{msg::ToolUse{text_member(block, "name").value_or("unknown"),
                                                            input ? *input : json::Json(nullptr)}};
                }
            }
        }
        if (const json::Json* usage = member(*message, "usage")) return ClaudeStreamMessage{usage_from(*usage)};
        return raw_of(value);
    }

    if (*type == "result") {
        if (auto result = text_member(value, "result")) return ClaudeStreamMessage{msg::Result{*result}};
        if (const json::Json* usage = member(value, "usage")) {
            msg::Usage u = usage_from(*usage);
            const json::Json* cost = member(value, "total_cost_usd");
            if (cost && cost->is_number()) {
                const double c = cost->get<double>();
                if (std::isfinite(c)) u.total_cost = c;
            }
            return ClaudeStreamMessage{u};
        }
        return raw_of(value);
    }

    return raw_of(value);
}

std::optional<std::string> extract_session_id(const json::Json& value) {
    if (auto id = text_member(value, "session_id")) return id;
    for (const char* outer : {"message", "metadata"}) {
        if (const json::Json* m = member(value, outer))
            if (auto id = text_member(*m, "session_id")) return id;
    }
    if (const json::Json* c = member(value, "conversation"))
        if (auto id = text_member(*c, "id")) return id;
    if (text_member(value, "type") == std::optional<std::string>("session_started"))
        if (auto id = text_member(value, "id")) return id;
    return std::nullopt;
}

namespace {

// A record: "type" first, then its fields in declared order.
json::OJson stream_payload(const ClaudeStreamMessage& m) { return m.to_json(); }

}  // namespace

bool try_extract_metadata_from_line(std::string_view line, App& app) {
    auto meta = extract_embedded_metadata(line);
    if (!meta) return false;
    (void)app.events().emit(kEventStream, stream_payload(ClaudeStreamMessage::from_metadata(*meta)));
    return true;
}

// ===========================================================================
// Runner

void EndNotice::give() {
    {
        std::lock_guard lock(mutex_);
        given_ = true;
    }
    cv_.notify_all();
}

void EndNotice::wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return given_; });
}

bool EndNotice::wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, timeout, [&] { return given_; });
}

bool EndNotice::given() const {
    std::lock_guard lock(mutex_);
    return given_;
}

Status ClaudeProcess::kill() { return child_handle_->kill(SIGKILL); }

Result<process::ExitStatus> ClaudeProcess::wait_exit_keep() {
    siginfo_t info{};
    for (;;) {
        // WNOWAIT leaves the child a zombie: its id and its group id cannot be
        // reused, so a kill that races with the exit still hits the right group.
        if (waitid(P_PID, static_cast<id_t>(child_handle_->pid()), &info, WEXITED | WNOWAIT) == 0) break;
        if (errno == EINTR) continue;
        return err(std::strerror(errno));
    }
    process::ExitStatus status;
    if (info.si_code == CLD_EXITED)
        status.code = info.si_status;
    else
        status.signal = info.si_status;
    return status;
}

Result<process::ExitStatus> ClaudeProcess::reap() { return child_handle_->wait(); }

namespace {

std::shared_ptr<ProcessSlot> slot_of(App& app) {
    auto state = app.state<ClaudeProcessState>();
    if (!state) return nullptr;
    return state->current_process;
}

// Takes the process out of the slot (when it holds one) and kills it.
std::shared_ptr<ClaudeProcess> take_and_kill(ProcessSlot& slot, const char* info_record, Status* kill_status) {
    std::lock_guard lock(slot.lock);
    std::shared_ptr<ClaudeProcess> taken = std::move(slot.process);
    slot.process.reset();
    if (taken) {
        if (info_record) logger::info(kTarget, info_record);
        Status s = taken->kill();
        if (kill_status) *kill_status = s;
    }
    return taken;
}

std::atomic<int> g_live_tasks{0};

// Counts a run task while it is alive.
struct LiveTask {
    LiveTask() { g_live_tasks.fetch_add(1); }
    ~LiveTask() { g_live_tasks.fetch_sub(1); }
};

// What the two readers and the waiter of one run share.
struct Run {
    App& app;
    std::string workspace_id;
    std::string project_path;
    bool is_planning = false;

    std::mutex planning_mutex;
    std::string planning_result;

    // Every stream message of the run is sent under this lock and only while
    // the run has not ended, so none can follow claude:session-ended.
    std::mutex emit_mutex;
    bool ended = false;

    std::mutex done_mutex;
    std::condition_variable done_cv;
    int readers_done = 0;

    // The two pipes; the waiter tells them when the agent's group is gone.
    process::LineReader out_reader;
    process::LineReader err_reader;

    Run(App& a, std::string ws, std::string pp, bool planning, int out_fd, int err_fd)
        : app(a),
          workspace_id(std::move(ws)),
          project_path(std::move(pp)),
          is_planning(planning),
          out_reader(out_fd),
          err_reader(err_fd) {}

    void send(const ClaudeStreamMessage& m) {
        std::lock_guard lock(emit_mutex);
        if (ended) return;
        (void)app.events().emit(kEventStream, stream_payload(m));
    }
    bool has_ended() {
        std::lock_guard lock(emit_mutex);
        return ended;
    }
    void reader_done() {
        {
            std::lock_guard lock(done_mutex);
            ++readers_done;
        }
        done_cv.notify_all();
    }
};

// Reads the pipe line by line (a line feed ends a line, a carriage return
// before it is dropped) and hands each line to on_line. A line that is not
// valid UTF-8 stops the handling, but the rest is still read and dropped so
// that the agent never blocks on a full pipe. The reader owns fd.
template <class OnLine>
void read_lines(process::LineReader& reader, int fd, Run& run, OnLine on_line) {
    bool draining = false;
    while (auto line = reader.next()) {
        if (draining) continue;
        if (!line->empty() && line->back() == '\r') line->pop_back();
        if (!json::is_valid_utf8(*line)) {
            draining = true;
            continue;
        }
        if (run.has_ended()) {
            draining = true;
            continue;
        }
        on_line(*line);
    }
    ::close(fd);
}

void read_claude_stdout(std::shared_ptr<Run> run, int fd) {
    LiveTask live;
    bool session_found = false;
    read_lines(run->out_reader, fd, *run, [&](const std::string& line) {
        auto parsed = json::parse_strict(line);
        if (parsed.ok()) {
            const json::Json& value = *parsed;
            logger::log_direct_json("CLAUDE RAW JSON", "Stream Message", value);
            if (!session_found) {
                if (auto id = extract_session_id(value)) {
                    session_found = true;
                    logger::info(kTarget, "Extracted session ID: " + *id + " for workspace: " + run->workspace_id);
                    // Saved here rather than on a task of its own, so that the
                    // record is in the store before the run's end is reported.
                    (void)workspace::save_claude_session(run->app, run->workspace_id, *id, run->project_path);
                    run->send(ClaudeStreamMessage{msg::SessionInfo{*id, run->workspace_id}});
                }
            }
            if (auto meta = extract_tool_metadata(value)) run->send(ClaudeStreamMessage::from_metadata(*meta));
            ClaudeStreamMessage message = parse_claude_message(value);
            if (run->is_planning) {
                if (const auto* r = message.get<msg::Result>()) {
                    std::lock_guard lock(run->planning_mutex);
                    run->planning_result = r->content;
                }
            }
            run->send(message);
        } else {
            logger::log_direct("CLAUDE RAW OUTPUT", "Non-JSON Message", line);
            if (auto meta = extract_embedded_metadata(line))
                run->send(ClaudeStreamMessage::from_metadata(*meta));
            else
                run->send(ClaudeStreamMessage{msg::Raw{line}});
        }
    });
    run->reader_done();
}

// The agent's refusal to skip its permission checks under root, which on its
// own tells the user nothing about what to do.
bool is_root_refusal(std::string_view line) {
    return line.find("--dangerously-skip-permissions") != std::string_view::npos &&
           line.find("root/sudo") != std::string_view::npos;
}

void read_claude_stderr(std::shared_ptr<Run> run, int fd) {
    LiveTask live;
    read_lines(run->err_reader, fd, *run, [&](const std::string& line) {
        logger::error(kTarget, "Claude stderr: " + line);
        if (::geteuid() == 0 && is_root_refusal(line)) {
            run->send(ClaudeStreamMessage{msg::Error{kRootRefusalMessage}});
            return;
        }
        run->send(ClaudeStreamMessage{msg::Error{line}});
    });
    run->reader_done();
}

std::string describe(const process::ExitStatus& s) {
    if (s.code) return "exit status: " + std::to_string(*s.code);
    if (s.signal) return "signal: " + std::to_string(*s.signal) + " (" + strsignal(*s.signal) + ")";
    return "unknown";
}

void wait_for_claude_exit(std::shared_ptr<Run> run, std::shared_ptr<ClaudeProcess> proc,
                          std::shared_ptr<ProcessSlot> slot) {
    LiveTask live;
    auto exited = proc->wait_exit_keep();
    if (exited.ok()) {
        // The agent is gone but still a zombie, so its group id is reserved:
        // end whatever it left running in its group. Then every process that
        // can still hold the pipes has left the group itself; the readers take
        // everything already written and give such a process kReaderGrace.
        (void)proc->kill();
        run->out_reader.finish_within(kReaderGrace);
        run->err_reader.finish_within(kReaderGrace);
        // The end is reported once both readers reached their end, so no
        // message of the run follows it and none is lost.
        std::unique_lock lock(run->done_mutex);
        run->done_cv.wait(lock, [&] { return run->readers_done >= 2; });
    }
    {
        std::lock_guard lock(run->emit_mutex);
        run->ended = true;
    }
    Result<process::ExitStatus> status = exited.ok() ? proc->reap() : exited;
    json::Json payload = json::Json::object();
    if (status.ok()) {
        logger::info(kTarget, "Claude process exited with status: " + describe(*status));
        payload["success"] = status->success();
        payload["exit_code"] = status->code ? json::Json(*status->code) : json::Json(nullptr);
        if (run->is_planning) {
            std::lock_guard lock(run->planning_mutex);
            if (!run->planning_result.empty()) payload["result"] = run->planning_result;
        }
    } else {
        logger::error(kTarget, "Error waiting for Claude process: " + status.error());
        payload["success"] = false;
        payload["error"] = status.error();
    }
    (void)run->app.events().emit(kEventSessionEnded, payload);
    // The slot is emptied only after the end was sent: a start that finds the
    // process still there waits for its end notice, so its own start event
    // cannot overtake this run's end.
    {
        std::lock_guard lock(slot->lock);
        if (slot->process == proc) slot->process.reset();
    }
    proc->end_notice().give();
}

// Ends a process that was started but never announced.
void discard_unannounced(const std::shared_ptr<ClaudeProcess>& proc) {
    (void)proc->kill();
    (void)proc->reap();
    proc->end_notice().give();
}

}  // namespace

int live_run_tasks() { return g_live_tasks.load(); }

void end_running_agent_for_quit(App& app) {
    auto slot = slot_of(app);
    if (!slot) return;
    Status killed;
    auto taken = take_and_kill(*slot, nullptr, &killed);
    if (!taken) return;
    logger::info(kTarget, "Quitting: ending the running Claude process group (pid " + std::to_string(taken->pid()) + ")");
    if (!killed.ok()) {
        logger::error(kTarget, "Failed to kill Claude process: " + killed.error());
        return;
    }
    // Its waiter reports the end; quitting waits for that only briefly.
    if (taken->end_notice().wait_for(kReaderGrace + std::chrono::milliseconds(1000)))
        logger::info(kTarget, "Claude process ended before quitting");
    else
        logger::warn(kTarget, "Claude process group was killed; quitting without waiting for its end");
}

Result<std::shared_ptr<ClaudeProcess>> end_running_process(App& app) {
    auto slot = slot_of(app);
    if (!slot) return std::shared_ptr<ClaudeProcess>();
    Status killed;
    auto taken = take_and_kill(*slot, nullptr, &killed);
    if (!killed.ok()) return killed.take_error();
    return taken;
}

Status spawn_claude_process(App& app, const process::Spec& command, const std::string& workspace_id,
                            const std::string& prompt, const std::string& project_path, bool is_planning) {
    auto slot = slot_of(app);
    if (!slot) return err("Failed to start Claude Code: the agent process state is not registered");

    // 1. End the running agent and wait until its end has been reported.
    if (auto previous = take_and_kill(*slot, "Killing existing Claude process", nullptr)) previous->end_notice().wait();

    // 2. Start.
    auto child = process::Child::spawn(command);
    if (!child.ok()) {
        logger::error(kTarget, "Failed to spawn Claude process: " + child.error());
        return err("Failed to start Claude Code: " + child.error());
    }
    // Nothing is ever written to the agent; it sees the end of its input at once.
    (*child)->close_stdin();
    auto proc = std::make_shared<ClaudeProcess>(std::move(*child));

    // 3. Its output pipes.
    const int out_fd = proc->child().take_stdout();
    const int err_fd = proc->child().take_stderr();
    if (out_fd < 0 || err_fd < 0) {
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
        discard_unannounced(proc);
        return err(out_fd < 0 ? "Failed to capture stdout" : "Failed to capture stderr");
    }

    // 4. Into the slot; a start that overlapped this one is ended.
    std::shared_ptr<ClaudeProcess> overlapped;
    {
        std::lock_guard lock(slot->lock);
        overlapped = std::move(slot->process);
        slot->process = proc;
        if (overlapped) (void)overlapped->kill();
    }
    if (overlapped) overlapped->end_notice().wait();

    // 5. Announce.
    json::Json started = json::Json::object();
    started["is_planning"] = is_planning;
    started["project_path"] = project_path;
    started["prompt"] = prompt;
    if (Status sent = app.events().emit(kEventSessionStarted, started); !sent.ok()) {
        {
            std::lock_guard lock(slot->lock);
            if (slot->process == proc) slot->process.reset();
        }
        ::close(out_fd);
        ::close(err_fd);
        discard_unannounced(proc);
        return err("Failed to emit event: " + sent.error());
    }

    // 6-7. The run's tasks.
    auto run = std::make_shared<Run>(app, workspace_id, project_path, is_planning, out_fd, err_fd);
    std::thread(read_claude_stdout, run, out_fd).detach();
    std::thread(read_claude_stderr, run, err_fd).detach();
    std::thread(wait_for_claude_exit, run, proc, slot).detach();
    return {};
}

// ===========================================================================
// Run commands

const std::string& mode_switch_preamble() {
    static const std::string text =
        "You are now switching from PLAN mode to EXECUTION mode.\n"
        "\n"
        "CRITICAL: The plan was written for non-technical users in simple language.\n"
        "YOU must now implement it with CORRECT technical details following ALL system prompt rules.\n"
        "\n"
        "Instructions:\n"
        "- IMPLEMENT the plan you just created\n"
        "- The plan used simplified language - YOU must add proper technical implementation\n"
        "- CAREFULLY REVIEW and FOLLOW the system prompt's platform-specific requirements\n"
        "- Pay special attention to:\n"
        "  * Correct syntax for this platform (check if IronPython 2.7, Python 3.11, Ruby, etc.)\n"
        "  * Proper event handler signatures (e.g., IronPython event handlers need sender, e parameters)\n"
        "  * Required imports and namespaces\n"
        "  * Platform-specific restrictions (main wrappers, transactions, etc.)\n"
        "- CREATE actual files and code with technically correct implementation\n"
        "- Generate the complete working tool as specified in your plan\n"
        "\n"
        "User's execution request: ";
    return text;
}

Status validate_run_target(App& app, const std::string& workspace_id, const std::string& project_path) {
    if (!uuid::is_canonical(workspace_id)) return err("Invalid workspace id: " + workspace_id);
    std::error_code ec;
    const fs::path given = fs::canonical(fs::path(project_path), ec);
    if (!ec && fs::is_directory(given, ec)) {
        for (const char* host : {"sketchup", "revit", "blender", "rhino"}) {
            std::error_code ec2;
            const fs::path folder = fs::canonical(app.paths().workspaces_root() / host / workspace_id, ec2);
            if (!ec2 && folder == given) return {};
        }
    }
    return err("Invalid project path: " + project_path + " is not the workspace folder of tool " + workspace_id);
}

namespace {

// The agent reads its prompt as a positional argument, so a prompt that
// begins with "-" would be taken as an option; one leading blank keeps it text.
std::string prompt_argument(const std::string& prompt) {
    if (!prompt.empty() && prompt.front() == '-') return " " + prompt;
    return prompt;
}

}  // namespace

std::vector<std::string> build_run_arguments(RunKind kind, const std::vector<std::string>& session_options,
                                             const std::string& prompt, const std::string& system_prompt) {
    std::vector<std::string> a;
    const std::string p = prompt_argument(prompt);
    switch (kind) {
        case RunKind::Execute:
            a = session_options;
            a.insert(a.end(), {"-p", p, "--output-format", "stream-json", "--verbose",
                               "--dangerously-skip-permissions", "--append-system-prompt", system_prompt});
            break;
        case RunKind::ExecutePlanning:
            a = {"--permission-mode", "plan", "-p", p, "--output-format", "stream-json", "--verbose",
                 "--append-system-prompt", system_prompt};
            break;
        case RunKind::Continue:
        case RunKind::ContinueWithModeSwitch:
            a = {"-c", "-p", p, "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
                 "--append-system-prompt", system_prompt};
            break;
        case RunKind::ContinuePlanning:
            a = {"-c", "--permission-mode", "plan", "-p", p, "--output-format", "stream-json", "--verbose",
                 "--append-system-prompt", system_prompt};
            break;
    }
    return a;
}

bool supports_prompt_snapshot_option(const std::string& program_path, const process::Spec& probe) {
    static std::mutex mutex;
    static std::map<std::string, bool> known;
    {
        std::lock_guard lock(mutex);
        if (auto it = known.find(program_path); it != known.end()) return it->second;
    }
    process::Spec spec = probe;
    spec.pipe_stdin = false;
    auto out = process::run(spec, std::chrono::milliseconds(20000));
    if (!out.ok() || !out->success()) {
        logger::warn(kTarget, "Could not read the options of " + program_path + " from its --help");
        return false;
    }
    const bool supported = (out->out + out->err).find("--system-prompt-snapshot") != std::string::npos;
    logger::info(kTarget, std::string("Claude Code at ") + program_path +
                              (supported ? " records system prompts per conversation; every run renders its own"
                                         : " has no system prompt snapshot option"));
    std::lock_guard lock(mutex);
    known.emplace(program_path, supported);
    return supported;
}

Status run_claude(App& app, RunKind kind, const RunRequest& request) {
    const std::string& id = request.workspace_id;
    const std::string& folder = request.project_path;
    switch (kind) {
        case RunKind::Execute:
            logger::info(kTarget, "Starting Claude Code generation for workspace: " + id + " at: " + folder);
            break;
        case RunKind::ExecutePlanning:
            logger::info(kTarget, "Starting Claude Code in plan mode for workspace: " + id + " at: " + folder);
            break;
        case RunKind::Continue:
            logger::info(kTarget,
                         "Explicitly continuing Claude Code conversation for workspace: " + id + " in: " + folder);
            break;
        case RunKind::ContinuePlanning:
            logger::info(kTarget, "Continuing Claude Code plan conversation for workspace: " + id + " in: " + folder);
            break;
        case RunKind::ContinueWithModeSwitch:
            logger::info(kTarget,
                         "Continuing Claude Code with mode switch from plan to execution for workspace: " + id +
                             " in: " + folder);
            break;
    }

    // The agent may only ever work inside the tool's own folder.
    CV_TRY(validate_run_target(app, id, folder));

    auto program = claude_binary::find_claude_binary(app);
    if (!program.ok()) return program.take_error();

    auto token = bedrock::get_bedrock_token_if_provided(app, request.access_token);
    if (!token.ok()) return token.take_error();

    std::vector<std::string> session_options;
    if (kind == RunKind::Execute) {
        auto last = workspace::get_last_claude_session(app);
        if (!last.ok()) return err("Failed to get last session: " + last.error());
        auto own = workspace::get_claude_session(app, id);
        if (!own.ok()) return err("Failed to get workspace session: " + own.error());
        if (last->has_value() && (*last)->workspace_id == id) {
            logger::info(kTarget, "Using --continue for same workspace: " + id);
            session_options = {"-c"};
        } else if (last->has_value() && own->has_value() && !(*own)->session_id.empty()) {
            logger::info(kTarget, "Using --resume for workspace " + id + " with session " + (*own)->session_id);
            session_options = {"--resume", (*own)->session_id};
        }
    } else if (kind != RunKind::ExecutePlanning) {
        if (Status s = workspace::update_claude_session_last_used(app, id); !s.ok())
            return err("Failed to update session timestamp: " + s.error());
    }

    const auto host = detect_software_type_from_path(folder);
    const std::string prompt =
        kind == RunKind::ContinueWithModeSwitch ? mode_switch_preamble() + request.prompt : request.prompt;
    const bool planning_prompt = kind == RunKind::ExecutePlanning || kind == RunKind::ContinuePlanning;
    const std::string system_prompt =
        planning_prompt ? load_plan_prompt(app, host) : get_tool_metadata_prompt_for_software(app, host, folder);

    const auto args = build_run_arguments(kind, session_options, prompt, system_prompt);
    process::Spec command = create_claude_command(*program, args, folder, app, *token);
    // A program that records the system prompt on a conversation's first
    // request would reuse it on every -c/--resume, so a continued run would
    // never see its own prompt: ask it to render the prompt afresh.
    process::Spec probe = command;
    probe.args.assign(command.args.begin(), command.args.end() - static_cast<std::ptrdiff_t>(args.size()));
    probe.args.push_back("--help");
    if (supports_prompt_snapshot_option(*program, probe))
        command.args.insert(command.args.end() - 2, {"--system-prompt-snapshot", "off"});
    return spawn_claude_process(app, command, id, prompt, folder, kind == RunKind::ExecutePlanning);
}

Status cancel_claude_execution(App& app) {
    logger::info(kTarget, "Cancelling Claude Code execution");
    auto slot = slot_of(app);
    Status killed;
    std::shared_ptr<ClaudeProcess> taken = slot ? take_and_kill(*slot, nullptr, &killed) : nullptr;
    if (!taken) {
        logger::warn(kTarget, "No active Claude process to cancel");
        return {};
    }
    if (!killed.ok()) {
        logger::error(kTarget, "Failed to kill Claude process: " + killed.error());
        return err("Failed to kill process: " + killed.error());
    }
    taken->end_notice().wait();
    logger::info(kTarget, "Successfully killed Claude process");
    return {};
}

namespace {

Result<RunRequest> read_request(Args& args) {
    RunRequest r;
    auto ws = args.text("workspaceId");
    if (!ws.ok()) return ws.take_error();
    auto pp = args.text("projectPath");
    if (!pp.ok()) return pp.take_error();
    auto prompt = args.text("prompt");
    if (!prompt.ok()) return prompt.take_error();
    auto token = args.optional_text("accessToken");
    if (!token.ok()) return token.take_error();
    r.workspace_id = std::move(*ws);
    r.project_path = std::move(*pp);
    r.prompt = std::move(*prompt);
    r.access_token = std::move(*token);
    return r;
}

Handler run_handler(RunKind kind) {
    return [kind](App& app, Args& args) -> Reply {
        auto request = read_request(args);
        if (!request.ok()) return request.take_error();
        if (Status s = run_claude(app, kind, *request); !s.ok()) return s.take_error();
        return reply_null();
    };
}

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("execute_claude_code", run_handler(RunKind::Execute));
    dispatcher.add_async("execute_claude_planning", run_handler(RunKind::ExecutePlanning));
    dispatcher.add_async("continue_claude_code", run_handler(RunKind::Continue));
    dispatcher.add_async("continue_claude_planning", run_handler(RunKind::ContinuePlanning));
    dispatcher.add_async("continue_claude_with_mode_switch", run_handler(RunKind::ContinueWithModeSwitch));
    dispatcher.add_async("cancel_claude_execution", [](App& app, Args&) -> Reply {
        if (Status s = cancel_claude_execution(app); !s.ok()) return s.take_error();
        return reply_null();
    });
}

}  // namespace corvanta::claude_process
