/*
 * Turns one parsed JSON value of the agent's output into one ClaudeStreamMessage and writes such a
 * message out as JSON again. parse_claude_message picks the variant by the value's "type", with
 * extract_embedded_metadata finding tool descriptions inside text and raw_of taking whatever does
 * not fit. to_json and to_json_text spell out the same variants separately, one as an ordered
 * object and one directly as text, so a field added to one must be added to the other at the same
 * place. Session ids are looked up apart from this by extract_session_id, and no state is kept
 * between calls.
 */
#include "claude_stream.h"

#include <cmath>

#include "app.h"
#include "claude_names.h"

namespace corvanta::claude_process {

std::string ClaudeStreamMessage::type() const {
    // Indexed by the alternative's number, so the list must follow the order of
    // ClaudeStreamMessage::Variant: msg::Raw is alternative 6 and gives "raw". An alternative
    // inserted there but not here shifts the tags after it, and the last index then lies past the
    // end of the array.
    static const char* const kTags[] = {"text",  "tool_use", "tool_result", "error",        "session_info",
                                        "usage", "raw",      "result",      "tool_metadata"};
    return kTags[value.index()];
}

json::OJson ClaudeStreamMessage::to_json() const {
    // The ordered object keeps its insertion order, so the order of the assignments below is the
    // order of the fields in the output.
    json::OJson o = json::OJson::object();
    o["type"] = type();
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            // The branches must be if constexpr, since each names members that only its own type
            // has. There is no final else: a new alternative without a branch still compiles and
            // is sent with nothing but its "type".
            if constexpr (std::is_same_v<T, msg::Text> || std::is_same_v<T, msg::Raw>) {
                o["content"] = m.content;
            } else if constexpr (std::is_same_v<T, msg::Result>) {
                o["content"] = m.content;
                o["is_error"] = m.is_error;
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
                o["cache_write_tokens"] = json::value_or_null(m.cache_write_tokens);
                o["cache_read_tokens"] = json::value_or_null(m.cache_read_tokens);
                // JSON has no form for NaN or infinity, so such a cost is sent as null, just like
                // an absent one.
                if (m.total_cost && std::isfinite(*m.total_cost))
                    o["total_cost"] = *m.total_cost;
                else
                    o["total_cost"] = nullptr;
            } else if constexpr (std::is_same_v<T, msg::Metadata>) {
                o["name"] = m.name;
                o["description"] = m.description;
                o["conclusion"] = json::value_or_null(m.conclusion);
            }
        },
        value);
    return o;
}

namespace {

// Writes null for an absent count, which keeps "not reported" apart from a reported 0.
void append_optional_u32(std::string& out, const std::optional<std::uint32_t>& v) {
    out += v ? std::to_string(*v) : std::string("null");
}

}  // namespace

std::string ClaudeStreamMessage::to_json_text() const {
    std::string out = "{\"type\":\"";
    out += type();
    out += '"';
    // Each field starts with its own comma, which works because "type" is already written before
    // the first one. Keys go out without escaping, so they must be plain names.
    auto field = [&](const char* key) {
        out += ",\"";
        out += key;
        out += "\":";
    };
    std::visit(
        [&](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<T, msg::Text> || std::is_same_v<T, msg::Raw>) {
                field("content");
                json::append_quoted(out, m.content);
            } else if constexpr (std::is_same_v<T, msg::Result>) {
                field("content");
                json::append_quoted(out, m.content);
                field("is_error");
                out += m.is_error ? "true" : "false";
            } else if constexpr (std::is_same_v<T, msg::ToolUse>) {
                field("name");
                json::append_quoted(out, m.name);
                field("parameters");
                // The parameters are appended as JSON, not as a quoted text, so the page receives
                // the tool's input as a value it can read directly.
                out += json::dump(m.parameters);
            } else if constexpr (std::is_same_v<T, msg::ToolResult>) {
                field("tool_name");
                json::append_quoted(out, m.tool_name);
                field("result");
                json::append_quoted(out, m.result);
            } else if constexpr (std::is_same_v<T, msg::Error>) {
                field("message");
                json::append_quoted(out, m.message);
            } else if constexpr (std::is_same_v<T, msg::SessionInfo>) {
                field("session_id");
                json::append_quoted(out, m.session_id);
                field("project_id");
                json::append_quoted(out, m.project_id);
            } else if constexpr (std::is_same_v<T, msg::Usage>) {
                field("input_tokens");
                out += std::to_string(m.input_tokens);
                field("output_tokens");
                out += std::to_string(m.output_tokens);
                field("cache_write_tokens");
                append_optional_u32(out, m.cache_write_tokens);
                field("cache_read_tokens");
                append_optional_u32(out, m.cache_read_tokens);
                field("total_cost");
                // Numbers as the JSON writer writes them (shortest round trip).
                out += m.total_cost && std::isfinite(*m.total_cost) ? json::dump(json::Json(*m.total_cost)) : "null";
            } else if constexpr (std::is_same_v<T, msg::Metadata>) {
                field("name");
                json::append_quoted(out, m.name);
                field("description");
                json::append_quoted(out, m.description);
                field("conclusion");
                if (m.conclusion)
                    json::append_quoted(out, *m.conclusion);
                else
                    out += "null";
            }
        },
        value);
    out += '}';
    return out;
}

namespace {

// The two main counts fall back to 0, while the cache counts stay absent and later show as null.
// total_cost is left unset; the "result" branch of parse_claude_message fills it in.
msg::Usage usage_from(const json::Json& usage) {
    msg::Usage u;
    u.input_tokens = json::truncated_u32_member(usage, "input_tokens").value_or(0);
    u.output_tokens = json::truncated_u32_member(usage, "output_tokens").value_or(0);
    u.cache_write_tokens = json::truncated_u32_member(usage, "cache_creation_input_tokens");
    u.cache_read_tokens = json::truncated_u32_member(usage, "cache_read_input_tokens");
    return u;
}

ClaudeStreamMessage raw_of(const json::Json& value) { return ClaudeStreamMessage{msg::Raw{json::dump(value)}}; }

}  // namespace

// Name and description are both required, and without either one there is no metadata at all. The
// conclusion may be absent.
std::optional<ToolMetadata> extract_tool_metadata(const json::Json& value) {
    const json::Json* meta = json::find_member(value, "tool_metadata");
    if (!meta) return std::nullopt;
    auto name = json::string_member(*meta, "name");
    auto description = json::string_member(*meta, "description");
    if (!name || !description) return std::nullopt;
    return ToolMetadata{*name, *description, json::string_member(*meta, "conclusion")};
}

std::optional<ToolMetadata> extract_embedded_metadata(std::string_view text) {
    // A plain search rules out ordinary text before the costlier JSON parse.
    if (text.find("tool_metadata") == std::string_view::npos) return std::nullopt;
    // In 'Done {"tool_metadata":{...}} ok' the slice is the whole object, nested braces included.
    // Any other brace before or after it widens the slice: '{a} {"tool_metadata":{...}}' starts at
    // "{a}", does not parse and gives nothing.
    const auto open = text.find('{');
    const auto close = text.rfind('}');
    // Both braces may exist in the wrong order, as in "} tool_metadata {"; the length computed
    // below would then wrap around.
    if (open == std::string_view::npos || close == std::string_view::npos || close < open) return std::nullopt;
    auto parsed = json::parse_strict(text.substr(open, close - open + 1));
    if (!parsed.ok()) return std::nullopt;
    return extract_tool_metadata(*parsed);
}

// One value gives exactly one message: the first usable content block decides and later blocks are
// not reported. Each branch that finds nothing usable ends in raw_of, so the input's JSON still
// reaches the page.
ClaudeStreamMessage parse_claude_message(const json::Json& value) {
    const auto type = json::string_member(value, "type");
    if (!type) return raw_of(value);

    if (*type == "user") {
        const json::Json* message = json::find_member(value, "message");
        const json::Json* content = message ? json::find_member(*message, "content") : nullptr;
        if (content && content->is_array()) {
            for (const auto& block : *content) {
                // Compared as optionals, so a block without a "type" is simply unequal and is
                // skipped.
                if (json::string_member(block, "type") != std::optional<std::string>("tool_result")) continue;
                return ClaudeStreamMessage{
                    msg::ToolResult{json::string_member(block, "tool_use_id").value_or("unknown"),
                                    json::string_member(block, "content").value_or("")}};
            }
        }
        return raw_of(value);
    }

    // Text and tool_use blocks are taken in list order, and usage is looked at when none of them
    // gave a message. A value with both a text block and usage is therefore sent as text, without
    // its token counts.
    if (*type == "assistant") {
        const json::Json* message = json::find_member(value, "message");
        if (!message) return raw_of(value);
        const json::Json* content = json::find_member(*message, "content");
        if (content && content->is_array()) {
            for (const auto& block : *content) {
                const auto block_type = json::string_member(block, "type");
                if (block_type == std::optional<std::string>("text")) {
                    auto text = json::string_member(block, "text");
                    // A text block without a readable text does not end the search; a later block
                    // may still give the message.
                    if (!text) continue;
                    // Metadata found in the text takes the place of the whole text, so any prose
                    // around the object is not sent.
                    if (auto meta = extract_embedded_metadata(*text)) return ClaudeStreamMessage::from_metadata(*meta);
                    return ClaudeStreamMessage{msg::Text{*text}};
                }
                if (block_type == std::optional<std::string>("tool_use")) {
                    const json::Json* input = json::find_member(block, "input");
                    return ClaudeStreamMessage{msg::ToolUse{json::string_member(block, "name").value_or("unknown"),
                                                            input ? *input : json::Json(nullptr)}};
                }
            }
        }
        if (const json::Json* usage = json::find_member(*message, "usage"))
            return ClaudeStreamMessage{usage_from(*usage)};
        return raw_of(value);
    }

    if (*type == "result") {
        // A failed run says so by the flag or by its subtype ("error_max_turns", ...);
        // its text then is what the chat shows as the failure.
        const json::Json* flag = json::find_member(value, "is_error");
        // Either sign is enough: "is_error" false with the subtype "error_max_turns" still counts
        // as failed. A flag that is not a boolean is ignored and leaves the decision to the
        // subtype.
        const bool failed = (flag && flag->is_boolean() && flag->get<bool>()) ||
                            json::string_member(value, "subtype").value_or("").starts_with("error");
        // A result text takes precedence over usage, so a value with both sends the text and not
        // its tokens or cost.
        if (auto result = json::string_member(value, "result"))
            return ClaudeStreamMessage{msg::Result{*result, failed}};
        // A failure without a result text gathers its "errors" list, one per line: ["a", 3, "b"]
        // becomes "a", a line feed and "b". With no text in the list the content is empty, but the
        // message is still marked as an error.
        if (failed) {
            std::string text;
            if (const json::Json* errors = json::find_member(value, "errors"); errors && errors->is_array())
                for (const auto& e : *errors)
                    if (e.is_string()) text += (text.empty() ? "" : "\n") + e.get<std::string>();
            return ClaudeStreamMessage{msg::Result{text, true}};
        }
        if (const json::Json* usage = json::find_member(value, "usage")) {
            msg::Usage u = usage_from(*usage);
            const json::Json* cost = json::find_member(value, "total_cost_usd");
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

// Places are tried in a fixed order and the first hit wins: the top level, "message", "metadata",
// then "conversation". A top-level "id" counts for the type "session_started" alone, since in
// other values it need not name a session.
std::optional<std::string> extract_session_id(const json::Json& value) {
    if (auto id = json::string_member(value, "session_id")) return id;
    for (const char* outer : {"message", "metadata"}) {
        if (const json::Json* m = json::find_member(value, outer))
            if (auto id = json::string_member(*m, "session_id")) return id;
    }
    if (const json::Json* c = json::find_member(value, "conversation"))
        if (auto id = json::string_member(*c, "id")) return id;
    if (json::string_member(value, "type") == std::optional<std::string>("session_started"))
        if (auto id = json::string_member(value, "id")) return id;
    return std::nullopt;
}

// The answer says whether the line held metadata, not whether the event was delivered, because the
// result of emit is dropped.
bool try_extract_metadata_from_line(std::string_view line, App& app) {
    auto meta = extract_embedded_metadata(line);
    if (!meta) return false;
    (void)app.events().emit(kEventStream, ClaudeStreamMessage::from_metadata(*meta).to_json());
    return true;
}

}  // namespace corvanta::claude_process
