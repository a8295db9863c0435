// The agent (Claude Code) as a child process: the runner that keeps at most
// one agent process, its readers and waiter, and the run commands. The
// command line, the prompts and the stream parser have files of their own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "claude_command.h"
#include "claude_names.h"
#include "claude_prompts.h"
#include "claude_stream.h"
#include "util/fair_mutex.h"
#include "util/process.h"
#include "util/result.h"

namespace corvanta {
class App;
class Dispatcher;
}  // namespace corvanta

namespace corvanta::claude_process {

namespace fs = std::filesystem;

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

    // Ends everything the agent started (its whole process tree, shells in
    // sessions of their own included); does nothing (success) once reaped.
    Status kill();
    // The agent's own id (not its keeper's).
    pid_t pid() const { return child_handle_->program_pid(); }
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
    fair_mutex::FairMutex lock;
    std::shared_ptr<ClaudeProcess> process;
};

// Managed state: at most one running agent process.
struct ClaudeProcessState {
    std::shared_ptr<ProcessSlot> current_process = std::make_shared<ProcessSlot>();
};

// Ends any running agent (waiting for its end event), starts the command,
// announces claude:session-started and starts the readers and the waiter.
// `alongside`, when given, runs while the agent starts (on another thread);
// its failure ends the new agent before it is announced and is the answer,
// before any error of the start itself.
// Errors: "Failed to start Claude Code: " + cause, "Failed to capture stdout",
// "Failed to capture stderr", "Failed to emit event: " + cause.
Status spawn_claude_process(App& app, const process::Spec& command, const std::string& workspace_id,
                            const std::string& prompt, const std::string& project_path, bool is_planning,
                            const std::function<Status()>& alongside = {});

// Takes the running process out of the slot and kills it. none when the slot
// was empty; the process otherwise (its end notice can be waited on).
Result<std::shared_ptr<ClaudeProcess>> end_running_process(App& app);

// Reader and waiter tasks of all runs that are still alive.
int live_run_tasks();

// When the agent exits, everything it started is ended and both pipes are
// read to their end. Should a process still hold them, its further output is
// read for this long after the exit, no more.
inline constexpr std::chrono::milliseconds kReaderGrace{2000};

// The most the readers hold and forward of one line of the agent's output. A
// longer line is cut there: its beginning is logged, the chat is told with
// line_cut_message(), the rest of the line is dropped and the run goes on.
inline constexpr std::size_t kMaxLineBytes = 16u * 1024 * 1024;
// "Claude Code wrote a line of more than 16777216 bytes on its standard output
// (or error); it was cut there and the rest of the line was left out."
std::string line_cut_message(bool standard_error);

// The chat's error text when the agent, run by root, refuses to skip its
// permission checks.
inline constexpr const char* kRootRefusalMessage =
    "Corvanta must be started as a normal user (or in a sandbox): Claude Code refuses to run with "
    "--dangerously-skip-permissions as root.";

// For the application's quit: ends the running agent's whole tree and
// waits briefly for its end. Logs what it does.
void end_running_agent_for_quit(App& app);

// ---------------------------------------------------------------------------
// Run commands

// The token step of an agent run. No access token: none (mode not read).
// BYOK: none. Managed: the token through the application's cache, announced
// with bedrock:token-generated; failure "Failed to generate Bedrock token: " + E.
Result<std::optional<std::string>> get_bedrock_token_if_provided(App& app,
                                                                 const std::optional<std::string>& access_token);
// The Managed-mode half of the above (reads the mode itself).
Result<std::optional<std::string>> get_bedrock_token_for_claude(App& app, const std::string& access_token);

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
// a continued conversation take a new --append-system-prompt. The --help
// answer is the remembered one of claude_binary::program_help.
bool supports_prompt_snapshot_option(App& app, const std::string& program_path);

// The body of the five run commands.
Status run_claude(App& app, RunKind kind, const RunRequest& request);
Status cancel_claude_execution(App& app);

// execute_claude_code, execute_claude_planning, continue_claude_code,
// continue_claude_planning, continue_claude_with_mode_switch,
// cancel_claude_execution.
void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::claude_process
