// The agent (Claude Code) as a child process: its command line and
// environment, the system prompts, the parsing of its stream-json output into
// chat messages, the runner that keeps at most one agent process, and the run
// commands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "bedrock.h"
#include "util/json.h"
#include "util/process.h"
#include "util/result.h"

namespace corvanta {
class App;
class Dispatcher;
}  // namespace corvanta

namespace corvanta::claude_process {

namespace fs = std::filesystem;

inline constexpr const char* kTarget = "corvanta_lib::claude_process";
inline constexpr const char* kCommandTarget = "corvanta_lib::claude_binary";

inline constexpr const char* kEventSessionStarted = "claude:session-started";
inline constexpr const char* kEventStream = "claude:stream";
inline constexpr const char* kEventSessionEnded = "claude:session-ended";

// ---------------------------------------------------------------------------
// Command line

// True when the program is a Node.js script: a .js/.mjs/.cjs extension, or no
// extension and a first line "#!...node...".
bool is_node_script(const fs::path& program);

// The agent's child-process command, described but not started: program (the
// agent itself, or node with the script first), arguments, environment
// changes (on top of the inherited environment), working folder, three pipes
// and an own process group. Never fails; a problem only leaves a setting out.
// Runs "npm config get prefix" (blocking) and reads the mode from the store.
process::Spec create_claude_command(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& working_folder, App& app,
                                    const std::optional<std::string>& bedrock_token);

// ---------------------------------------------------------------------------
// System prompts

// "revit", "rhino", "blender" or "sketchup" from the component after the first
// "workspaces" component of the path; none otherwise.
std::optional<std::string> detect_software_type_from_path(const std::string& path);
// "tool.rb" for sketchup, "tool.py" otherwise.
std::string main_tool_file(const std::optional<std::string>& host);
// The new-tool code template shown to the agent.
std::string code_template(const std::optional<std::string>& host);
// "Revit (IronPython 2.7 with Revit API)" etc.; other texts unchanged.
std::string platform_description(const std::string& host);

fs::path get_prompts_dir(App& app);
// The file's text, or "" (with a warning record) when it cannot be read.
std::string load_prompt_file(App& app, const std::string& relative_path);
// Every skills/*.md, sorted bytewise by name, each wrapped in line feeds.
std::string load_skills_text(App& app);
std::string load_plan_prompt(App& app, const std::optional<std::string>& host);
std::string get_tool_metadata_prompt_for_software(App& app, const std::optional<std::string>& host,
                                                  const std::string& workspace_folder);

// ---------------------------------------------------------------------------
// Stream messages

struct ToolMetadata {
    std::string name;
    std::string description;
    std::optional<std::string> conclusion;
    bool operator==(const ToolMetadata&) const = default;
};

namespace msg {
struct Text {
    std::string content;
    bool operator==(const Text&) const = default;
};
struct ToolUse {
    std::string name;
    json::Json parameters;
    bool operator==(const ToolUse&) const = default;
};
struct ToolResult {
    std::string tool_name;  // the agent's tool-use id
    std::string result;
    bool operator==(const ToolResult&) const = default;
};
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};
struct SessionInfo {
    std::string session_id;
    std::string project_id;
    bool operator==(const SessionInfo&) const = default;
};
struct Usage {
    std::uint32_t input_tokens = 0;
    std::uint32_t output_tokens = 0;
    std::optional<std::uint32_t> cache_write_tokens;
    std::optional<std::uint32_t> cache_read_tokens;
    std::optional<double> total_cost;
    bool operator==(const Usage&) const = default;
};
struct Raw {
    std::string content;
    bool operator==(const Raw&) const = default;
};
struct Result {
    std::string content;
    bool operator==(const Result&) const = default;
};
struct Metadata {
    std::string name;
    std::string description;
    std::optional<std::string> conclusion;
    bool operator==(const Metadata&) const = default;
};
}  // namespace msg

// The payload of claude:stream, tagged by "type".
struct ClaudeStreamMessage {
    using Variant = std::variant<msg::Text, msg::ToolUse, msg::ToolResult, msg::Error, msg::SessionInfo,
                                 msg::Usage, msg::Raw, msg::Result, msg::Metadata>;
    Variant value;

    ClaudeStreamMessage(Variant v) : value(std::move(v)) {}
    static ClaudeStreamMessage from_metadata(const ToolMetadata& m) {
        return ClaudeStreamMessage{msg::Metadata{m.name, m.description, m.conclusion}};
    }

    // "text", "tool_use", "tool_result", "error", "session_info", "usage",
    // "raw", "result", "tool_metadata".
    std::string type() const;
    // "type" first, then the variant's fields in order; absent optionals are null.
    json::OJson to_json() const;

    template <class T>
    const T* get() const {
        return std::get_if<T>(&value);
    }
    bool operator==(const ClaudeStreamMessage&) const = default;
};

// Never fails: whatever cannot be interpreted becomes raw (compact JSON).
ClaudeStreamMessage parse_claude_message(const json::Json& value);
std::optional<std::string> extract_session_id(const json::Json& value);
std::optional<ToolMetadata> extract_tool_metadata(const json::Json& value);
// The tool-metadata object embedded in a text: from its first "{" to its last "}".
std::optional<ToolMetadata> extract_embedded_metadata(std::string_view text);
// Sends claude:stream with the tool_metadata message when the line embeds one.
bool try_extract_metadata_from_line(std::string_view line, App& app);

// ---------------------------------------------------------------------------
// Runner

// A one-shot notice that any number of parties may wait on.
class EndNotice {
public:
    void give();
    void wait();
    bool wait_for(std::chrono::milliseconds timeout);
    bool given() const;

private:
    mutable std::mutex mutex_;
    std::condition_variable cv_;
    bool given_ = false;
};

// One started agent process, shared by the slot and its waiter. The child
// serialises kill and reaping, so the process (and its group) is never
// signalled once its status has been collected.
class ClaudeProcess {
public:
    explicit ClaudeProcess(std::unique_ptr<process::Child> child) : child_handle_(std::move(child)) {}

    // SIGKILL to the whole process group; does nothing (success) once reaped.
    Status kill();
    pid_t pid() const { return child_handle_->pid(); }
    EndNotice& end_notice() { return end_notice_; }

    // Waits until the process has exited without reaping it: its id and its
    // group id stay reserved, so a kill in the meantime still reaches the group.
    Result<process::ExitStatus> wait_exit_keep();
    // Collects the exit status.
    Result<process::ExitStatus> reap();

    process::Child& child() { return *child_handle_; }

private:
    std::unique_ptr<process::Child> child_handle_;
    EndNotice end_notice_;
};

// The process lock over the slot of the current run.
struct ProcessSlot {
    bedrock::FairMutex lock;
    std::shared_ptr<ClaudeProcess> process;
};

// Managed state: at most one running agent process.
struct ClaudeProcessState {
    std::shared_ptr<ProcessSlot> current_process = std::make_shared<ProcessSlot>();
};

// Ends any running agent (waiting for its end event), starts the command,
// announces claude:session-started and starts the readers and the waiter.
// Errors: "Failed to start Claude Code: " + cause, "Failed to capture stdout",
// "Failed to capture stderr", "Failed to emit event: " + cause.
Status spawn_claude_process(App& app, const process::Spec& command, const std::string& workspace_id,
                            const std::string& prompt, const std::string& project_path, bool is_planning);

// Takes the running process out of the slot and kills it. none when the slot
// was empty; the process otherwise (its end notice can be waited on).
Result<std::shared_ptr<ClaudeProcess>> end_running_process(App& app);

// Reader and waiter tasks of all runs that are still alive.
int live_run_tasks();

// When the agent exits, what is left of its process group is ended and both
// pipes are read to their end. Only a process that left the group can still
// hold them; its further output is read for this long after the exit, no more.
inline constexpr std::chrono::milliseconds kReaderGrace{2000};

// The chat's error text when the agent, run by root, refuses to skip its
// permission checks.
inline constexpr const char* kRootRefusalMessage =
    "Corvanta must be started as a normal user (or in a sandbox): Claude Code refuses to run with "
    "--dangerously-skip-permissions as root.";

// For the application's quit: ends the running agent's process group and
// waits briefly for its end. Logs what it does.
void end_running_agent_for_quit(App& app);

// ---------------------------------------------------------------------------
// Run commands

enum class RunKind { Execute, ExecutePlanning, Continue, ContinuePlanning, ContinueWithModeSwitch };

struct RunRequest {
    std::string workspace_id;
    std::string project_path;
    std::string prompt;
    std::optional<std::string> access_token;
};

// The fixed text put before the prompt of continue_claude_with_mode_switch.
const std::string& mode_switch_preamble();

// Refuses a workspace id that is not a canonical UUID and a project path that
// is not that tool's workspace folder.
Status validate_run_target(App& app, const std::string& workspace_id, const std::string& project_path);

// The argument list handed to the agent (without program and script path).
std::vector<std::string> build_run_arguments(RunKind kind, const std::vector<std::string>& session_options,
                                             const std::string& prompt, const std::string& system_prompt);

// Whether the program's --help offers "--system-prompt-snapshot", which lets
// a continued conversation take a new --append-system-prompt. Asked once per
// program path (probe: the program, and its script for node, with the run's
// environment) and remembered; a probe that fails is not remembered.
bool supports_prompt_snapshot_option(const std::string& program_path, const process::Spec& probe);

// The body of the five run commands.
Status run_claude(App& app, RunKind kind, const RunRequest& request);
Status cancel_claude_execution(App& app);

// execute_claude_code, execute_claude_planning, continue_claude_code,
// continue_claude_planning, continue_claude_with_mode_switch,
// cancel_claude_execution.
void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::claude_process
