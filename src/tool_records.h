// The records of a tool: its metadata file, the forms exchanged with the front
// end and the requests that make or change a tool. Readers take the object or
// the array form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "software_type.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta::storage {

// One saved tool. The id is the folder name and never part of the JSON forms.
struct ToolMetadata {
    std::string id;
    std::string name;
    std::optional<std::string> description;
    std::string software_type;  // host text exactly as passed
    std::string created_at;
    std::string updated_at;

    // A fresh record: new v4 id, both time stamps now.
    static ToolMetadata make(std::string name, std::string software_type, std::optional<std::string> description);

    json::OJson to_json() const;         // name, description, software_type, created_at, updated_at
    std::string to_file_text() const;    // pretty, two-blank indent, no final newline
    std::string to_answer_text() const;  // compact

    // Object form or the five-element array form; unknown keys ignored.
    static Result<ToolMetadata> from_json(const json::Json& value);
    // A whole metadata.json: one JSON value, duplicate keys refused.
    static Result<ToolMetadata> parse_file(std::string_view text);
};

// A tool as exchanged with the front end.
struct GeneratedTool {
    std::string id;
    std::string name;
    SoftwareType software_type = SoftwareType::Blender;
    std::string code;
    uint64_t created_at = 0;  // milliseconds since the Unix epoch
    uint32_t version = 0;
    std::optional<bool> enabled;
    std::optional<std::string> description;

    json::OJson to_json() const;
    static Result<GeneratedTool> from_json(const json::Json& value);
};

// The answer of create_tool_workspace.
struct Workspace {
    std::string id;
    std::string name;
    std::string software_type;
    uint32_t version = 0;
    std::optional<std::string> description;
    bool is_enabled = true;
    std::string created_at;
    std::string updated_at;

    static Workspace from_metadata(const ToolMetadata& metadata);
    json::OJson to_json() const;
};

struct CreateToolRequest {
    std::string name;
    std::string software_type;
    std::optional<std::string> description;

    static Result<CreateToolRequest> from_json(const json::Json& value);
};

struct UpdateToolRequest {
    std::string tool_id;
    std::string software_type;
    std::optional<std::string> name;
    std::optional<std::string> description;

    static Result<UpdateToolRequest> from_json(const json::Json& value);
};

// The answer of read_workspace_tool.
struct WorkspaceToolFile {
    std::string code;
    std::string name;
    std::string description;
    std::string filename;

    json::OJson to_json() const;
};

}  // namespace corvanta::storage
