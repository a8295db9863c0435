// The tool workspace on disk and the records of a tool.
//
// Layout: <data>/workspaces/<host>/<tool id>/ holding metadata.json, the tool's
// source file (tool.py or tool.rb) and, once backups are enabled, .git.
// Every path is built from validated parts: the host folder name comes from the
// SoftwareType constant and a tool id must be a canonical UUID, so no input can
// address anything outside the workspace root.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvanta {
class App;
}

namespace corvanta::storage {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "corvanta_lib::storage";
inline constexpr const char* kMetadataFile = "metadata.json";

// ---- host programs ----

enum class SoftwareType { Blender, SketchUp, Rhino, Revit };

// Declaration order (used in the argument error's list of accepted texts).
inline constexpr std::array<SoftwareType, 4> kSoftwareTypes = {SoftwareType::Blender, SoftwareType::SketchUp,
                                                               SoftwareType::Rhino, SoftwareType::Revit};
// Order in which a tool known only by its id is looked up.
inline constexpr std::array<SoftwareType, 4> kLookupOrder = {SoftwareType::SketchUp, SoftwareType::Revit,
                                                             SoftwareType::Blender, SoftwareType::Rhino};

std::string_view to_string(SoftwareType type);       // "blender", "sketchup", ... (also the folder name)
std::string_view display_name(SoftwareType type);    // "Blender", "SketchUp", ...
std::string_view tool_file_name(SoftwareType type);  // "tool.rb" for SketchUp, else "tool.py"

// Exact reading: only the four lower-case texts.
std::optional<SoftwareType> software_type_from_text(std::string_view text);
// Free host text as the storage layer accepts it: its ASCII lower-case form
// must be one of the four texts.
std::optional<SoftwareType> software_type_from_host(std::string_view host);
// Argument reader; the reason reads "unknown variant `X`, expected one of
// `blender`, `sketchup`, `rhino`, `revit`".
Result<SoftwareType> parse_software_type(const json::Json& value);

// ---- records ----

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

    json::OJson to_json() const;       // name, description, software_type, created_at, updated_at
    std::string to_file_text() const;  // pretty, two-blank indent, no final newline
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

// ---- helpers ----

// RFC 3339 created_at (any offset) to epoch milliseconds; 0 when unreadable
// or before the epoch.
uint64_t created_at_millis(std::string_view created_at);
// Rust-style debug quoting of a path for log texts: "..." with \" \\ and
// control characters escaped.
std::string quoted_path(const fs::path& path);
// Reads a whole file as UTF-8 text; a final-component symbolic link is not
// followed. Errors are the system's text.
Result<std::string> read_text_file(const fs::path& path);

// ---- the storage manager ----

// Owns the workspace root. Built anew per command; holds no cache and makes
// nothing on disk until asked to.
class StorageManager {
public:
    explicit StorageManager(fs::path workspace_root);
    // The root inside the app's data folder; "Failed to get app data directory"
    // when the app has none.
    static Result<StorageManager> create(const App& app);
    // As create, the error prefixed "Failed to initialize storage: " the way
    // every command reports it.
    static Result<StorageManager> for_command(const App& app);

    const fs::path& root() const { return root_; }

    // Input checks (refusals name the value).
    static Result<SoftwareType> check_host(std::string_view host);
    static Status check_tool_id(std::string_view id);

    Result<fs::path> get_tool_dir(std::string_view host, std::string_view id) const;
    Result<fs::path> get_tool_dir(SoftwareType host, std::string_view id) const;
    Result<fs::path> ensure_software_dir(std::string_view host) const;

    Result<ToolMetadata> create_tool_workspace(std::string name, std::string_view host,
                                               std::optional<std::string> description) const;
    // Like create_tool_workspace under a given (checked) id; used when a tool
    // is saved into a folder that does not exist yet.
    Result<ToolMetadata> create_tool_with_id(std::string_view id, std::string name, std::string_view host,
                                             std::optional<std::string> description) const;
    Result<ToolMetadata> load_tool_metadata(std::string_view host, std::string_view id) const;
    Result<std::vector<ToolMetadata>> load_software_tools(std::string_view host) const;
    Result<std::vector<ToolMetadata>> load_all_tools() const;
    Result<ToolMetadata> update_tool_metadata(std::string_view host, std::string_view id,
                                              const std::optional<std::string>& name,
                                              const std::optional<std::string>& description) const;
    Status delete_tool(std::string_view host, std::string_view id) const;
    Result<std::string> migrate_tool(std::string_view old_id, std::string_view host) const;

    static std::string get_tool_extension(std::string_view host);  // "py", "rb" or "txt"
    Result<fs::path> save_tool_code(std::string_view host, std::string_view id, std::string_view code) const;
    Result<std::string> load_tool_code(std::string_view host, std::string_view id) const;

    // Replaces tool_dir/metadata.json whole: temp file in the workspace root
    // (same file system, outside every tool folder), fsync, rename.
    Status write_metadata(const fs::path& tool_dir, const ToolMetadata& metadata) const;

    // A tool known only by its id: load_tool_metadata under sketchup, revit,
    // blender, rhino; the first success wins, else the last lookup's error.
    Result<ToolMetadata> find_tool(std::string_view id) const;
    // The folder of a tool known only by its id: that of the record's own
    // software_type. Errors: "Failed to load tool metadata: " + the last
    // lookup's error, or the refusal of the record's software_type.
    Result<fs::path> find_tool_dir(std::string_view id) const;

private:
    fs::path root_;
};

}  // namespace corvanta::storage
