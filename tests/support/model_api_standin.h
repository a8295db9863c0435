// A loopback stand-in of the model API for runs of the real agent program:
// it answers POST /v1/messages with server-sent events scripted from the
// request, and records what each request offered the model.
//
// The script calls only tools the request offers, as a model would. Within
// one turn (after the last user message that is not a tool result):
// - a generation run (the system prompt holds the workspace context) keeps a
//   task list with the task tools the request offers (TaskCreate/TaskUpdate,
//   loading them through ToolSearch first when they are deferred, else
//   TodoWrite, else none), writes the tool file with Write, and ends with the
//   closing text (with the tool-metadata line);
// - any other run (a planning run) writes the plan text to the plan file that
//   plan mode names, else hands it over with ExitPlanMode when that is offered,
//   and ends with the plan text as its answer.
// With `status` other than 200 every request is refused with that status.
// With `bash_command` a generation run runs that command instead.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/loopback_server.h"
#include "util/json.h"

namespace corvanta::testing {

class ModelApiStandIn {
public:
    struct Script {
        std::string tool_file{};    // absolute path the Write call creates; empty: the workspace context's tool file
        std::string tool_source{};  // its content
        std::string plan_text{};
        std::string closing_text{};  // ends the generation run
        int status = 200;
        // Not empty: a generation run first runs this shell command with the
        // Bash tool, then ends with the closing text.
        std::string bash_command{};
        int bash_timeout_ms = 0;  // the command's own time-out; 0: the agent's default
    };
    // What one request offered the model.
    struct Request {
        std::string system;                    // all system text blocks joined
        json::Json tools;                      // the request's "tools", schemas included
        std::vector<std::string> deferred;     // tools named as loadable through ToolSearch
        std::optional<std::string> plan_file;  // the plan file that plan mode names
        // The names of `tools`.
        std::vector<std::string> tool_names() const;
        // Offered directly or as a deferred tool.
        bool offers(const std::string& name) const;
    };

    explicit ModelApiStandIn(Script script);
    ~ModelApiStandIn();

    // ANTHROPIC_BASE_URL for the agent.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // The system prompt of each request, in order.
    std::vector<std::string> system_prompts() const;
    std::vector<Request> requests() const;
    // From now on every request is refused with `status` (200: answered again).
    void answer_with(int status);
    // From now on a generation run writes `source` as the tool file.
    void write_source(std::string source);

private:
    std::string answer(const std::string& body, int& status);

    Script script_;
    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::vector<Request> requests_;
};

}  // namespace corvanta::testing
