// A loopback stand-in of the model API for runs of the real agent program:
// it answers POST /v1/messages with server-sent events scripted from the
// request, and records the system prompt of every request.
//
// The script: a request whose last message carries a tool result gets the
// closing text (with the tool-metadata line); a request whose system prompt
// holds the workspace context gets a short text and a Write tool call that
// creates the tool file; any other request (a planning run) gets the plan text.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_server.h"

namespace corvanta::testing {

class ModelApiStandIn {
public:
    struct Script {
        std::string tool_file;     // absolute path the Write call creates
        std::string tool_source;   // its content
        std::string plan_text;
        std::string closing_text;  // ends the generation run
    };
    explicit ModelApiStandIn(Script script);
    ~ModelApiStandIn();

    // ANTHROPIC_BASE_URL for the agent.
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }
    // The system prompt (all text blocks joined) of each request, in order.
    std::vector<std::string> system_prompts() const;

private:
    std::string answer(const std::string& body);

    Script script_;
    LoopbackServer server_;
    mutable std::mutex mutex_;
    std::vector<std::string> systems_;
    int tool_calls_ = 0;
};

}  // namespace corvanta::testing
