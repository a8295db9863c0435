#include "support/model_api_standin.h"

#include "util/json.h"

namespace corvanta::testing {

namespace {

using json::Json;

void event(std::string& out, const Json& data) {
    out += "event: " + data["type"].get<std::string>() + "\n";
    out += "data: " + json::dump(data) + "\n\n";
}

void text_block(std::string& out, int index, const std::string& text) {
    event(out, {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    event(out, {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    event(out, {{"type", "content_block_stop"}, {"index", index}});
}

std::string message(const std::string& model, int id, const std::string& blocks, const std::string& stop_reason) {
    std::string out;
    event(out, {{"type", "message_start"},
                {"message",
                 {{"id", "msg_standin_" + std::to_string(id)},
                  {"type", "message"},
                  {"role", "assistant"},
                  {"model", model},
                  {"content", Json::array()},
                  {"stop_reason", nullptr},
                  {"stop_sequence", nullptr},
                  {"usage", {{"input_tokens", 12}, {"output_tokens", 1}}}}}});
    out += blocks;
    event(out, {{"type", "message_delta"},
                {"delta", {{"stop_reason", stop_reason}, {"stop_sequence", nullptr}}},
                {"usage", {{"output_tokens", 8}}}});
    event(out, {{"type", "message_stop"}});
    return out;
}

bool last_message_has_tool_result(const Json& request) {
    const auto messages = request.find("messages");
    if (messages == request.end() || !messages->is_array() || messages->empty()) return false;
    const Json& content = messages->back().value("content", Json());
    if (!content.is_array()) return false;
    for (const auto& block : content)
        if (block.is_object() && block.value("type", "") == "tool_result") return true;
    return false;
}

std::string system_text(const Json& request) {
    const auto system = request.find("system");
    if (system == request.end()) return {};
    if (system->is_string()) return system->get<std::string>();
    std::string out;
    if (system->is_array())
        for (const auto& block : *system)
            if (block.is_object() && block.contains("text") && block["text"].is_string())
                out += block["text"].get<std::string>() + "\n";
    return out;
}

}  // namespace

ModelApiStandIn::ModelApiStandIn(Script script) : script_(std::move(script)) {
    server_.server.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
        res.set_content(answer(req.body), "text/event-stream");
    });
    server_.start();
}

ModelApiStandIn::~ModelApiStandIn() { server_.stop(); }

std::vector<std::string> ModelApiStandIn::system_prompts() const {
    std::lock_guard lock(mutex_);
    return systems_;
}

std::string ModelApiStandIn::answer(const std::string& body) {
    auto parsed = json::parse_strict(body);
    const Json request = parsed.ok() ? *parsed : Json::object();
    const std::string system = system_text(request);
    const std::string model = request.value("model", "claude-standin");
    std::lock_guard lock(mutex_);
    systems_.push_back(system);
    const int id = static_cast<int>(systems_.size());
    std::string blocks;
    // Bounded: a run that keeps asking gets plain text and ends.
    if (last_message_has_tool_result(request) || tool_calls_ >= 5) {
        text_block(blocks, 0, script_.closing_text);
        return message(model, id, blocks, "end_turn");
    }
    if (system.find("WORKSPACE CONTEXT:") != std::string::npos) {
        ++tool_calls_;
        text_block(blocks, 0, "Writing the tool file.");
        const Json input = {{"file_path", script_.tool_file}, {"content", script_.tool_source}};
        event(blocks, {{"type", "content_block_start"},
                       {"index", 1},
                       {"content_block",
                        {{"type", "tool_use"},
                         {"id", "toolu_standin_" + std::to_string(tool_calls_)},
                         {"name", "Write"},
                         {"input", Json::object()}}}});
        event(blocks, {{"type", "content_block_delta"},
                       {"index", 1},
                       {"delta", {{"type", "input_json_delta"}, {"partial_json", json::dump(input)}}}});
        event(blocks, {{"type", "content_block_stop"}, {"index", 1}});
        return message(model, id, blocks, "tool_use");
    }
    text_block(blocks, 0, script_.plan_text);
    return message(model, id, blocks, "end_turn");
}

}  // namespace corvanta::testing
