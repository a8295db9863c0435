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

#include "software_type.h"
#include "tool_records.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta {
class App;
}

namespace corvanta::storage {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "corvanta_lib::storage";
inline constexpr const char* kMetadataFile = "metadata.json";

// ---- helpers ----

// RFC 3339 created_at (any offset) to epoch milliseconds; 0 when unreadable
// or before the epoch.
uint64_t created_at_millis(std::string_view created_at);
// A path quoted for log texts: "..." with \" \\ and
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
