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

#include "app.h"
#include "bedrock.h"
#include "claude_binary.h"
#include "claude_mode.h"
#include "claude_sessions.h"
#include "config.h"
#include "dispatcher.h"
#include "logger.h"
#include "util/threads.h"
#include "util/uuid.h"

namespace corvanta::claude_process {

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

Status ClaudeProcess::kill() { return child_handle_->kill(SIGKILL); }  // the whole kept tree

Result<process::ExitStatus> ClaudeProcess::wait_exit_keep() { return child_handle_->wait_exit_keep(); }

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
          out_reader(out_fd, kMaxLineBytes),
          err_reader(err_fd, kMaxLineBytes) {}

    void send(const ClaudeStreamMessage& m) {
        std::lock_guard lock(emit_mutex);
        if (ended) return;
        (void)app.events().emit_json_text(kEventStream, m.to_json_text());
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

// What is logged of a cut line: more than the log keeps of one record, so
// that what is hidden is still recognised whole where the log cuts it.
constexpr std::size_t kCutLineLogged = 64 * 1024;

// A line the reader cut at kMaxLineBytes: never parsed (it is no whole
// message), its beginning logged, the chat told.
void report_cut_line(Run& run, const std::string& head, bool standard_error) {
    logger::error(kTarget, std::string("Claude ") + (standard_error ? "stderr" : "stdout") + " line longer than " +
                               std::to_string(kMaxLineBytes) + " bytes: cut, the rest of the line is dropped");
    // The cut may have split a character.
    logger::log_direct("CLAUDE RAW OUTPUT", "Cut Line",
                       json::sanitize_utf8(std::string_view(head).substr(0, kCutLineLogged)));
    run.send(ClaudeStreamMessage{msg::Error{line_cut_message(standard_error)}});
}

// Reads the pipe line by line (a line feed ends a line, a carriage return
// before it is dropped) and hands each line to on_line. A line that is not
// valid UTF-8 stops the handling, but the rest is still read and dropped so
// that the agent never blocks on a full pipe. A line too long to hold is cut
// and reported instead. The reader owns fd.
template <class OnLine>
void read_lines(process::LineReader& reader, int fd, Run& run, OnLine on_line) {
    const bool standard_error = &reader == &run.err_reader;
    bool draining = false;
    while (auto line = reader.next()) {
        if (draining) continue;
        if (reader.last_line_cut()) {
            if (!run.has_ended()) report_cut_line(run, *line, standard_error);
            continue;
        }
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
    logger::LineRedactor redactor;
    read_lines(run->out_reader, fd, *run, [&](const std::string& line) {
        const auto hidden = redactor.changed(line);
        auto parsed = json::parse_strict(line);
        if (parsed.ok()) {
            const json::Json& value = *parsed;
            if (!hidden)
                logger::log_direct_json_line("CLAUDE RAW JSON", "Stream Message", line, value);
            else
                logger::log_direct("CLAUDE RAW JSON", "Stream Message", *hidden);
            if (!session_found) {
                if (auto id = extract_session_id(value)) {
                    session_found = true;
                    logger::info(kTarget, "Extracted session ID: " + *id + " for workspace: " + run->workspace_id);
                    // Saved here rather than on a task of its own, so that the
                    // record is in the store before the run's end is reported.
                    (void)claude_sessions::save_claude_session(run->app, run->workspace_id, *id, run->project_path);
                    run->send(ClaudeStreamMessage{msg::SessionInfo{*id, run->workspace_id}});
                }
            }
            if (auto meta = extract_tool_metadata(value)) run->send(ClaudeStreamMessage::from_metadata(*meta));
            ClaudeStreamMessage message = parse_claude_message(value);
            // A line passed on as it is goes as it came, not written anew.
            if (message.get<msg::Raw>()) message = ClaudeStreamMessage{msg::Raw{line}};
            if (run->is_planning) {
                if (const auto* r = message.get<msg::Result>()) {
                    std::lock_guard lock(run->planning_mutex);
                    run->planning_result = r->content;
                }
            }
            run->send(message);
        } else {
            logger::log_direct("CLAUDE RAW OUTPUT", "Non-JSON Message", hidden ? *hidden : line);
            if (auto meta = extract_embedded_metadata(line))
                run->send(ClaudeStreamMessage::from_metadata(*meta));
            else
                run->send(ClaudeStreamMessage{msg::Raw{logger::redact(hidden ? *hidden : line)}});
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
    logger::LineRedactor redactor;
    read_lines(run->err_reader, fd, *run, [&](const std::string& line) {
        // Redacted before it leaves the core: the page logs each error line
        // as a record of its own, where a credential on the line after its
        // scheme word would no longer be recognised.
        const std::string shown = logger::redact(redactor.next(line));
        logger::error(kTarget, "Claude stderr: " + shown);
        if (::geteuid() == 0 && is_root_refusal(line)) {
            run->send(ClaudeStreamMessage{msg::Error{kRootRefusalMessage}});
            return;
        }
        run->send(ClaudeStreamMessage{msg::Error{shown}});
    });
    run->reader_done();
}

}  // namespace

std::string line_cut_message(bool standard_error) {
    return "Claude Code wrote a line of more than " + std::to_string(kMaxLineBytes) + " bytes on its standard " +
           (standard_error ? "error" : "output") + "; it was cut there and the rest of the line was left out.";
}

namespace {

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
        // The agent's keeper ends everything the agent started before it
        // exits, so no process of the run holds the pipes any more (the kill
        // is for a keeper that could not). The readers take everything
        // already written; anything else gets kReaderGrace.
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
    logger::info(kTarget,
                 "Quitting: ending the running Claude process group (pid " + std::to_string(taken->pid()) + ")");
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
                            const std::string& prompt, const std::string& project_path, bool is_planning,
                            const std::function<Status()>& alongside) {
    auto slot = slot_of(app);
    if (!slot) return err("Failed to start Claude Code: the agent process state is not registered");

    // A run refused by what goes alongside leaves a running agent alone, so
    // with one running it goes first; else it overlaps the start below.
    std::function<Status()> beside_start = alongside;
    if (beside_start) {
        bool running = false;
        {
            std::lock_guard lock(slot->lock);
            running = slot->process != nullptr;
        }
        if (running) {
            CV_TRY(beside_start());
            beside_start = nullptr;
        }
    }

    // One agent at a time: end the running one and wait until its end has
    // been reported.
    if (auto previous = take_and_kill(*slot, "Killing existing Claude process", nullptr)) previous->end_notice().wait();

    // Start the new one, below a keeper: the agent runs each shell command in
    // a session of its own, which a kill of its process group would not
    // reach, and the agent must not go on once this application has ended in
    // any way.
    process::Spec kept = command;
    kept.keep_tree = true;
    // What goes alongside (a store write that waits for the disk) takes about
    // as long as the keeper's start of the agent, so the two overlap.
    Result<std::unique_ptr<process::Child>> child = err("not started");
    Status beside;
    if (beside_start) {
        threads::for_each_index(2, 2, [&](std::size_t i) {
            if (i == 0)
                child = process::Child::spawn(kept);
            else
                beside = beside_start();
        });
    } else {
        child = process::Child::spawn(kept);
    }
    if (!beside.ok()) {
        // Ended before anything of it was announced or read.
        if (child.ok()) {
            (void)(*child)->kill(SIGKILL);
            (void)(*child)->wait();
        }
        return beside;
    }
    if (!child.ok()) {
        logger::error(kTarget, "Failed to spawn Claude process: " + child.error());
        return err("Failed to start Claude Code: " + child.error());
    }
    // Nothing is ever written to the agent; it sees the end of its input at once.
    (*child)->close_stdin();
    auto proc = std::make_shared<ClaudeProcess>(std::move(*child));

    // Its output pipes, read by the run's tasks.
    const int out_fd = proc->child().take_stdout();
    const int err_fd = proc->child().take_stderr();
    if (out_fd < 0 || err_fd < 0) {
        if (out_fd >= 0) ::close(out_fd);
        if (err_fd >= 0) ::close(err_fd);
        discard_unannounced(proc);
        return err(out_fd < 0 ? "Failed to capture stdout" : "Failed to capture stderr");
    }

    // Into the slot; a start that overlapped this one is ended.
    std::shared_ptr<ClaudeProcess> overlapped;
    {
        std::lock_guard lock(slot->lock);
        overlapped = std::move(slot->process);
        slot->process = proc;
        if (overlapped) (void)overlapped->kill();
    }
    if (overlapped) overlapped->end_notice().wait();

    // Announce the session before any of its output.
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

    // The run's tasks: a reader per output stream and a waiter for its end.
    auto run = std::make_shared<Run>(app, workspace_id, project_path, is_planning, out_fd, err_fd);
    threads::Owner& owner = threads::background();
    Status out_started = owner.start([run, out_fd](const threads::StopToken&) { read_claude_stdout(run, out_fd); });
    Status err_started =
        out_started.ok() ? owner.start([run, err_fd](const threads::StopToken&) { read_claude_stderr(run, err_fd); })
                         : out_started;
    Status waiter_started =
        err_started.ok()
            ? owner.start([run, proc, slot](const threads::StopToken&) { wait_for_claude_exit(run, proc, slot); })
            : err_started;
    if (waiter_started.ok()) return {};

    // A task could not start: the run ends at once. The pipes without a reader
    // are closed here and the waiting is done on this thread, so the run's end
    // is still reported and the slot emptied.
    logger::error(kTarget, "Failed to start a task of the Claude run: " + waiter_started.error());
    (void)proc->kill();
    if (!out_started.ok()) {
        ::close(out_fd);
        run->reader_done();
    }
    if (!err_started.ok()) {
        ::close(err_fd);
        run->reader_done();
    }
    wait_for_claude_exit(run, proc, slot);
    return err("Failed to start Claude Code: " + waiter_started.error());
}

// ===========================================================================
// Run commands

Result<std::optional<std::string>> get_bedrock_token_if_provided(App& app,
                                                                 const std::optional<std::string>& access_token) {
    if (!access_token) return std::optional<std::string>{};
    return get_bedrock_token_for_claude(app, *access_token);
}

Result<std::optional<std::string>> get_bedrock_token_for_claude(App& app, const std::string& access_token) {
    if (claude_mode::get_claude_mode(app) == claude_mode::ClaudeMode::Byok) {
        logger::info(kTarget, "BYOK mode: Skipping Bedrock token generation");
        return std::optional<std::string>{};
    }
    auto state = app.state<bedrock::BedrockTokenState>();
    Result<std::string> token =
        state ? bedrock::get_or_generate_bedrock_token(access_token, std::string(bedrock::kRunRegion), *state)
              : Result<std::string>(err("the token cache is not registered"));
    if (!token.ok()) {
        std::string message = "Failed to generate Bedrock token: " + token.error();
        logger::error(kTarget, "Bedrock token generation failed in Managed mode: " + message);
        return err(std::move(message));
    }
    logger::info(kTarget, "Successfully generated Bedrock token for Claude Code");
    // Only the length: the token itself never leaves the core this way.
    json::Json payload = {{"message", "Successfully generated Bedrock short-term API key for Claude Code"},
                          {"success", true},
                          {"token_length", token->size()}};
    (void)app.events().emit(bedrock::kEventTokenGenerated, payload);
    return std::optional<std::string>(std::move(*token));
}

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
            a.insert(a.end(), {"-p", p, "--output-format", "stream-json", "--verbose", "--dangerously-skip-permissions",
                               "--append-system-prompt", system_prompt});
            break;
        case RunKind::ExecutePlanning:
            a = {"--permission-mode",      "plan",       "-p", p, "--output-format", "stream-json", "--verbose",
                 "--append-system-prompt", system_prompt};
            break;
        case RunKind::Continue:
        case RunKind::ContinueWithModeSwitch:
            a = {"-c",
                 "-p",
                 p,
                 "--output-format",
                 "stream-json",
                 "--verbose",
                 "--dangerously-skip-permissions",
                 "--append-system-prompt",
                 system_prompt};
            break;
        case RunKind::ContinuePlanning:
            a = {"-c",        "--permission-mode",      "plan",       "-p", p, "--output-format", "stream-json",
                 "--verbose", "--append-system-prompt", system_prompt};
            break;
    }
    return a;
}

bool supports_prompt_snapshot_option(App& app, const std::string& program_path) {
    const auto help = claude_binary::program_help(app, program_path);
    const bool supported = help && help->find("--system-prompt-snapshot") != std::string::npos;
    logger::info(kTarget, std::string("Claude Code at ") + program_path +
                              (supported ? " records system prompts per conversation; every run renders its own"
                                         : " has no system prompt snapshot option"));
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
            logger::info(kTarget, "Continuing Claude Code with mode switch from plan to execution for workspace: " +
                                      id + " in: " + folder);
            break;
    }

    // The agent may only ever work inside the tool's own folder.
    CV_TRY(validate_run_target(app, id, folder));

    auto program = claude_binary::find_claude_binary(app);
    if (!program.ok()) return program.take_error();

    CV_LET(token, get_bedrock_token_if_provided(app, request.access_token));

    std::vector<std::string> session_options;
    if (kind == RunKind::Execute) {
        CV_LET_CTX(last, claude_sessions::get_last_claude_session(app), "Failed to get last session: ");
        auto own = claude_sessions::get_claude_session(app, id);
        if (!own.ok()) return err("Failed to get workspace session: " + own.error());
        if (last.has_value() && (last)->workspace_id == id) {
            logger::info(kTarget, "Using --continue for same workspace: " + id);
            session_options = {"-c"};
        } else if (last.has_value() && own->has_value() && !(*own)->session_id.empty()) {
            logger::info(kTarget, "Using --resume for workspace " + id + " with session " + (*own)->session_id);
            session_options = {"--resume", (*own)->session_id};
        }
    }
    // A continued run's session is stamped while its agent starts.
    std::function<Status()> stamp;
    if (kind != RunKind::Execute && kind != RunKind::ExecutePlanning) {
        stamp = [&app, &id]() -> Status {
            CV_TRY_CTX(claude_sessions::update_claude_session_last_used(app, id),
                       "Failed to update session timestamp: ");
            return {};
        };
    }

    const auto host = detect_software_type_from_path(folder);
    const std::string prompt =
        kind == RunKind::ContinueWithModeSwitch ? mode_switch_preamble() + request.prompt : request.prompt;
    const bool planning_prompt = kind == RunKind::ExecutePlanning || kind == RunKind::ContinuePlanning;
    const std::string system_prompt =
        planning_prompt ? load_plan_prompt(app, host) : get_tool_metadata_prompt_for_software(app, host, folder);

    const auto args = build_run_arguments(kind, session_options, prompt, system_prompt);
    process::Spec command = create_claude_command(*program, args, folder, app, token);
    // A program that records the system prompt on a conversation's first
    // request would reuse it on every -c/--resume, so a continued run would
    // never see its own prompt: ask it to render the prompt afresh.
    if (supports_prompt_snapshot_option(app, *program))
        command.args.insert(command.args.end() - 2, {"--system-prompt-snapshot", "off"});
    return spawn_claude_process(app, command, id, prompt, folder, kind == RunKind::ExecutePlanning, stamp);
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
    CV_LET(ws, args.text("workspaceId"));
    CV_LET(pp, args.text("projectPath"));
    CV_LET(prompt, args.text("prompt"));
    CV_LET(token, args.optional_text("accessToken"));
    r.workspace_id = std::move(ws);
    r.project_path = std::move(pp);
    r.prompt = std::move(prompt);
    r.access_token = std::move(token);
    return r;
}

Handler run_handler(RunKind kind) {
    return [kind](App& app, Args& args) -> Reply {
        CV_LET(request, read_request(args));
        CV_TRY(run_claude(app, kind, request));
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
        CV_TRY(cancel_claude_execution(app));
        return reply_null();
    });
}

}  // namespace corvanta::claude_process
