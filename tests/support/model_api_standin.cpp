/*
 * Plays the model side of an agent conversation over HTTP, following a script instead of a model.
 * A request body is parsed and recorded, then the tool calls already made in the current turn are
 * counted, and that count picks the next step from a list rebuilt for the request. The step goes
 * back as a stream of server-sent events. Progress lives in the conversation the client sends, not
 * in the server; the script and the recorded requests are the shared state, guarded by one mutex
 * because handlers and the test run on different threads.
 */
#include "support/model_api_standin.h"

#include <algorithm>
#include <cctype>

namespace corvanta::testing {

namespace {

using json::Json;

// Appends one server-sent event. The event name is read from the data itself, so data needs a
// string "type"; the blank line at the end is what closes the event for the client.
void event(std::string& out, const Json& data) {
    out += "event: " + data["type"].get<std::string>() + "\n";
    out += "data: " + json::dump(data) + "\n\n";
}

// The block opens with empty text and the whole text follows in a single delta, since clients
// build the text from the deltas.
void text_block(std::string& out, int index, const std::string& text) {
    event(out,
          {{"type", "content_block_start"}, {"index", index}, {"content_block", {{"type", "text"}, {"text", ""}}}});
    event(out,
          {{"type", "content_block_delta"}, {"index", index}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
    event(out, {{"type", "content_block_stop"}, {"index", index}});
}

// The input opens as an empty object and then travels as JSON text inside one delta, so the client
// has to parse it once the block stops.
void tool_block(std::string& out, int index, const std::string& id, const std::string& name, const Json& input) {
    event(out, {{"type", "content_block_start"},
                {"index", index},
                {"content_block", {{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", Json::object()}}}});
    event(out, {{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", "input_json_delta"}, {"partial_json", json::dump(input)}}}});
    event(out, {{"type", "content_block_stop"}, {"index", index}});
}

// Wraps blocks that are already serialized as events. The stop reason is null at the start and
// only given in message_delta, after the blocks. The token counts are fixed and do not depend on
// the request.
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

// Accepts both forms of the system prompt, a plain string or a list of blocks. Block texts are
// joined with a newline after each, so "a" and "b" give "a\nb\n"; blocks without a text string are
// skipped.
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

// Returns a reference into request, or to a static empty array when there is no message list, so
// callers can loop without a check. The request must outlive the result.
const Json& messages_of(const Json& request) {
    static const Json none = Json::array();
    const auto m = request.find("messages");
    return m != request.end() && m->is_array() ? *m : none;
}

// A message whose content is a plain string yields the empty array here, which is why texts_of()
// handles string content separately.
const Json& content_of(const Json& message) {
    static const Json none = Json::array();
    const auto c = message.is_object() ? message.find("content") : message.end();
    return message.is_object() && c != message.end() && c->is_array() ? *c : none;
}

bool has_block(const Json& message, const char* type) {
    for (const auto& b : content_of(message))
        if (b.is_object() && b.value("type", "") == type) return true;
    return false;
}

// Every text the conversation shows the model: message texts and tool results.
std::vector<std::string> texts_of(const Json& request) {
    std::vector<std::string> out;
    for (const auto& m : messages_of(request)) {
        if (m.is_object() && m.contains("content") && m["content"].is_string())
            out.push_back(m["content"].get<std::string>());
        for (const auto& b : content_of(m)) {
            if (!b.is_object()) continue;
            if (b.contains("text") && b["text"].is_string()) out.push_back(b["text"].get<std::string>());
            if (b.contains("content") && b["content"].is_string()) out.push_back(b["content"].get<std::string>());
        }
    }
    return out;
}

// Reads the names listed one per line after the header's next ":\n". The list ends at the first
// line that is empty or holds a character other than a letter, digit or underscore:
// "...ToolSearch:\nTaskCreate\nTaskUpdate\n\nMore" gives TaskCreate and TaskUpdate.
std::vector<std::string> deferred_tools(const std::vector<std::string>& texts) {
    static const std::string kHeader = "deferred tools are now available via ToolSearch";
    std::vector<std::string> out;
    for (const auto& t : texts) {
        auto at = t.find(kHeader);
        if (at == std::string::npos) continue;
        at = t.find(":\n", at);
        if (at == std::string::npos) continue;
        std::size_t line = at + 2;
        while (line < t.size()) {
            // Clamping npos to the text size lets a last line without a newline count; line then
            // moves past the end and the loop stops.
            const std::size_t end = std::min(t.find('\n', line), t.size());
            const std::string name = t.substr(line, end - line);
            if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
                    return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
                }))
                break;
            out.push_back(name);
            line = end + 1;
        }
    }
    return out;
}

// Takes the path after the first lead phrase found, up to a space or newline, and strips sentence
// punctuation from its end: "/p/plan.md." becomes "/p/plan.md". A candidate that does not end in
// .md is passed over and the search goes on.
std::optional<std::string> plan_file(const std::vector<std::string>& texts) {
    for (const auto& t : texts)
        for (const std::string lead : {"create your plan at ", "plan file exists at "}) {
            const auto at = t.find(lead);
            if (at == std::string::npos) continue;
            const std::size_t from = at + lead.size();
            std::string path = t.substr(from, t.find_first_of(" \n", from) - from);
            while (!path.empty() && !path.ends_with(".md") &&
                   std::string(".,;:").find(path.back()) != std::string::npos)
                path.pop_back();
            if (path.ends_with(".md")) return path;
        }
    return std::nullopt;
}

// The tool calls and tool-result texts of the current turn.
struct Turn {
    std::vector<std::string> calls;
    std::vector<std::string> results;
};

// A turn starts after the last user message that carries no tool result, because tool results also
// come back under the user role. For prompt, tool_use, tool_result, start is 1 and the turn holds
// one call and one result.
Turn turn_of(const Json& request) {
    const Json& messages = messages_of(request);
    std::size_t start = 0;
    for (std::size_t i = 0; i < messages.size(); ++i)
        if (messages[i].value("role", "") == "user" && !has_block(messages[i], "tool_result")) start = i + 1;
    Turn turn;
    for (std::size_t i = start; i < messages.size(); ++i)
        for (const auto& b : content_of(messages[i])) {
            if (!b.is_object()) continue;
            if (b.value("type", "") == "tool_use") turn.calls.push_back(b.value("name", ""));
            if (b.value("type", "") == "tool_result") {
                if (b.contains("content") && b["content"].is_string())
                    turn.results.push_back(b["content"].get<std::string>());
            }
        }
    return turn;
}

// The ids the agent gave the tasks created in this turn ("Task #7 created successfully: ...").
std::vector<std::string> created_task_ids(const Turn& turn) {
    std::vector<std::string> ids;
    for (const auto& r : turn.results) {
        const auto at = r.find("Task #");
        const auto end = r.find(" created successfully");
        // "Task #" is 6 characters long, so in "Task #7 created successfully" end is 7 and
        // substr(6, 1) gives "7".
        if (at == 0 && end != std::string::npos) ids.push_back(r.substr(6, end - 6));
    }
    return ids;
}

struct Step {
    std::string text;  // shown before the call, or the closing answer
    std::string tool;  // empty: the turn ends with `text`
    Json input;
};

}  // namespace

std::vector<std::string> ModelApiStandIn::Request::tool_names() const {
    std::vector<std::string> out;
    if (tools.is_array())
        for (const auto& t : tools)
            if (t.is_object() && t.contains("name") && t["name"].is_string())
                out.push_back(t["name"].get<std::string>());
    return out;
}

// Counts deferred tools as well as those sent with their definitions; answer() uses its own
// narrower check where a tool must be callable at once.
bool ModelApiStandIn::Request::offers(const std::string& name) const {
    const auto names = tool_names();
    return std::find(names.begin(), names.end(), name) != names.end() ||
           std::find(deferred.begin(), deferred.end(), name) != deferred.end();
}

ModelApiStandIn::ModelApiStandIn(Script script) : script_(std::move(script)) {
    // The handler is registered before the server starts, so no request can arrive without it.
    // Only a 200 answer is an event stream; errors are plain JSON.
    server_.server.Post("/v1/messages", [this](const httplib::Request& req, httplib::Response& res) {
        int status = 200;
        std::string body = answer(req.body, status);
        res.status = status;
        res.set_content(body, status == 200 ? "text/event-stream" : "application/json");
    });
    server_.start();
}

// Stopping first joins the server thread while the members the handler uses still exist.
ModelApiStandIn::~ModelApiStandIn() { server_.stop(); }

std::vector<std::string> ModelApiStandIn::system_prompts() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : requests_) out.push_back(r.system);
    return out;
}

// Applies to requests answered from now on, until it is called again.
void ModelApiStandIn::answer_with(int status) {
    std::lock_guard lock(mutex_);
    script_.status = status;
}

// Steps are rebuilt for each request, so the next Write call carries the new source, even within a
// running turn.
void ModelApiStandIn::write_source(std::string source) {
    std::lock_guard lock(mutex_);
    script_.tool_source = std::move(source);
}

std::vector<ModelApiStandIn::Request> ModelApiStandIn::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::string ModelApiStandIn::answer(const std::string& body, int& status) {
    auto parsed = json::parse_strict(body);
    // A body that does not parse is treated as an empty object, so it is still recorded and
    // answered.
    const Json request = parsed.ok() ? *parsed : Json::object();
    const auto texts = texts_of(request);
    Request seen{system_text(request), request.value("tools", Json::array()), deferred_tools(texts), plan_file(texts)};
    const std::string model = request.value("model", "claude-standin");
    // Held until the answer is built, since script_ is read throughout and a test may change it
    // meanwhile.
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    // The request count starts at 1 and grows with each request, which keeps message and tool call
    // ids distinct.
    const int id = static_cast<int>(requests_.size());
    // The request is recorded before this check, so refused requests show up in requests() too.
    // The error body stays the same whatever the status is.
    if (script_.status != 200) {
        status = script_.status;
        return json::dump(
            Json{{"type", "error"}, {"error", {{"type", "authentication_error"}, {"message", "invalid x-api-key"}}}});
    }

    const Turn turn = turn_of(request);
    const auto direct = seen.tool_names();
    const auto has = [&](const char* n) { return std::find(direct.begin(), direct.end(), n) != direct.end(); };
    // The number of calls made so far indexes this list, so it has to come out in the same order
    // for the whole turn; an entry that appeared or vanished midway would shift the rest.
    std::vector<Step> steps;
    if (seen.system.find("WORKSPACE CONTEXT:") != std::string::npos) {
        std::string tool_file = script_.tool_file;
        if (tool_file.empty()) {
            // Returns the rest of the line after lead, or an empty string if lead is absent. Lines
            // ending in "/w" and "main.py" give the tool file "/w/main.py".
            const auto line = [&](const std::string& lead) {
                const auto at = seen.system.find(lead);
                if (at == std::string::npos) return std::string();
                const auto from = at + lead.size();
                return seen.system.substr(from, seen.system.find('\n', from) - from);
            };
            tool_file = line("- Working directory: ") + "/" + line("- Main tool file: ");
        }
        const Json write = {{"file_path", tool_file}, {"content", script_.tool_source}};
        // A scripted command takes precedence and replaces the task and Write steps.
        if (!script_.bash_command.empty()) {
            Json bash = {{"command", script_.bash_command}, {"description", "Run the scripted command"}};
            if (script_.bash_timeout_ms > 0) bash["timeout"] = script_.bash_timeout_ms;
            steps.push_back({"Running a command.", "Bash", bash});
        } else if (seen.offers("TaskCreate") && seen.offers("TaskUpdate")) {
            // Deferred tools are loaded first; the turn's first call says whether it did.
            const bool search = turn.calls.empty() ? !has("TaskCreate") : turn.calls.front() == "ToolSearch";
            // After the search TaskCreate may be offered directly. Judging by that alone would
            // drop this entry on the second request, and index 1 would then skip the first
            // TaskCreate.
            if (search) steps.push_back({"", "ToolSearch", {{"query", "select:TaskCreate,TaskUpdate"}}});
            auto ids = created_task_ids(turn);
            // The full list is built even before the tasks exist, so two slots are needed for
            // update(0) and update(1) to stay in bounds. Empty slots fall back to "1" and "2".
            ids.resize(std::max<std::size_t>(ids.size(), 2));
            const auto update = [&](std::size_t i, const char* status) {
                return Step{"",
                            "TaskUpdate",
                            {{"taskId", ids[i].empty() ? std::to_string(i + 1) : ids[i]}, {"status", status}}};
            };
            steps.push_back({"",
                             "TaskCreate",
                             {{"subject", "Write the tool file"},
                              {"description", "Write " + tool_file},
                              {"activeForm", "Writing the tool file"}}});
            steps.push_back({"",
                             "TaskCreate",
                             {{"subject", "Describe the tool"},
                              {"description", "Print the tool metadata"},
                              {"activeForm", "Describing the tool"}}});
            // When this step is reached both TaskCreate calls have been made, so ids read from
            // their results can be used.
            steps.push_back(update(0, "in_progress"));
            steps.push_back({"Writing the tool file.", "Write", write});
            steps.push_back(update(0, "completed"));
            steps.push_back(update(1, "in_progress"));
            steps.push_back(update(1, "completed"));
        } else if (has("TodoWrite")) {
            // Each call sends the complete list with both statuses, so progress is shown by
            // resending it rather than by updating single entries.
            const auto todos = [](const char* first, const char* second) {
                return Json{
                    {"todos",
                     {{{"content", "Write the tool file"}, {"status", first}, {"activeForm", "Writing the tool file"}},
                      {{"content", "Describe the tool"}, {"status", second}, {"activeForm", "Describing the tool"}}}}};
            };
            steps.push_back({"", "TodoWrite", todos("in_progress", "pending")});
            steps.push_back({"Writing the tool file.", "Write", write});
            steps.push_back({"", "TodoWrite", todos("completed", "in_progress")});
            steps.push_back({"", "TodoWrite", todos("completed", "completed")});
        } else {
            steps.push_back({"Writing the tool file.", "Write", write});
        }
        // Having no tool, this step ends the turn; it must stay last because extra calls are
        // clamped to it.
        steps.push_back({script_.closing_text, "", nullptr});
    } else {
        // Writing the plan file wins over ExitPlanMode. With neither available the list holds only
        // the plan text, which then answers the first request.
        if (seen.plan_file && has("Write"))
            steps.push_back(
                {"Writing the plan.", "Write", {{"file_path", *seen.plan_file}, {"content", script_.plan_text}}});
        else if (has("ExitPlanMode"))
            steps.push_back({"", "ExitPlanMode", {{"plan", script_.plan_text}}});
        steps.push_back({script_.plan_text, "", nullptr});
    }

    // Bounded: a run that keeps asking gets the last step and ends.
    const Step& step = steps[std::min(turn.calls.size(), steps.size() - 1)];
    std::string blocks;
    int index = 0;
    // Block indexes run without gaps: with text the tool block gets 1, without it 0.
    if (!step.text.empty()) text_block(blocks, index++, step.text);
    if (step.tool.empty()) return message(model, id, blocks, "end_turn");
    tool_block(blocks, index, "toolu_standin_" + std::to_string(id), step.tool, step.input);
    return message(model, id, blocks, "tool_use");
}

}  // namespace corvanta::testing
