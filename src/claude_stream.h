// The agent's stream-json output read as chat messages (the payload of
// claude:stream).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "util/json.h"

namespace corvanta {
class App;
}  // namespace corvanta

namespace corvanta::claude_process {

namespace fs = std::filesystem;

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
    // The run failed: "is_error" true or an "error..." subtype.
    bool is_error = false;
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
    using Variant = std::variant<msg::Text, msg::ToolUse, msg::ToolResult, msg::Error, msg::SessionInfo, msg::Usage,
                                 msg::Raw, msg::Result, msg::Metadata>;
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
    // The same text as json::dump(to_json()), written directly: the reader
    // sends one per agent line.
    std::string to_json_text() const;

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

}  // namespace corvanta::claude_process
