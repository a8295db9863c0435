#include "storage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <system_error>

#include "app.h"
#include "logger.h"
#include "util/files.h"
#include "util/text.h"
#include "util/time.h"
#include "util/uuid.h"

namespace corvanta::storage {

namespace {

constexpr std::array<std::string_view, 4> kTexts = {"blender", "sketchup", "rhino", "revit"};
constexpr std::array<std::string_view, 4> kDisplay = {"Blender", "SketchUp", "Rhino", "Revit"};


// ---- reading records from JSON, object or array form ----

std::string describe(const json::Json& v) {
    switch (v.type()) {
        case json::Json::value_t::null: return "null";
        case json::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::Json::value_t::number_integer:
        case json::Json::value_t::number_unsigned: return "integer `" + json::dump(v) + "`";
        case json::Json::value_t::number_float: return "floating point `" + json::dump(v) + "`";
        case json::Json::value_t::string: return "string " + json::dump(v);
        case json::Json::value_t::array: return "sequence";
        case json::Json::value_t::object: return "map";
        default: return "value";
    }
}

// The members of one record in its declared key order; absent ones are null
// pointers.
class Fields {
public:
    static Result<Fields> open(const json::Json& v, const char* record, std::initializer_list<const char*> keys) {
        Fields f;
        f.keys_.assign(keys.begin(), keys.end());
        if (v.is_object()) {
            for (const char* k : f.keys_) {
                auto it = v.find(k);
                f.values_.push_back(it == v.end() ? nullptr : &*it);
            }
        } else if (v.is_array()) {
            if (v.size() != f.keys_.size())
                return err("invalid length " + std::to_string(v.size()) + ", expected " + record + " with " +
                           std::to_string(f.keys_.size()) + " elements");
            for (const auto& e : v) f.values_.push_back(&e);
        } else {
            return err("invalid type: " + describe(v) + ", expected " + record);
        }
        return f;
    }

    Result<std::string> text(std::size_t i) const {
        const json::Json* v = values_[i];
        if (!v) return missing(i);
        if (!v->is_string()) return wrong(i, *v, "a string");
        return v->get<std::string>();
    }
    Result<std::optional<std::string>> optional_text(std::size_t i) const {
        const json::Json* v = values_[i];
        if (!v || v->is_null()) return std::optional<std::string>{};
        if (!v->is_string()) return wrong(i, *v, "a string");
        return std::optional<std::string>{v->get<std::string>()};
    }
    Result<std::optional<bool>> optional_bool(std::size_t i) const {
        const json::Json* v = values_[i];
        if (!v || v->is_null()) return std::optional<bool>{};
        if (!v->is_boolean()) return wrong(i, *v, "a boolean");
        return std::optional<bool>{v->get<bool>()};
    }
    Result<uint64_t> unsigned_int(std::size_t i, uint64_t max, const char* type_name) const {
        const json::Json* v = values_[i];
        if (!v) return missing(i);
        if (!v->is_number()) return wrong(i, *v, type_name);
        auto n = json::as_uint64(*v);
        if (!n || *n > max)
            return err("invalid value: " + describe(*v) + ", expected " + type_name + " at key `" + keys_[i] + "`");
        return *n;
    }
    const json::Json* raw(std::size_t i) const { return values_[i]; }
    Error missing(std::size_t i) const { return err(std::string("missing field `") + keys_[i] + "`"); }
    Error wrong(std::size_t i, const json::Json& v, const std::string& expected) const {
        return err("invalid type: " + describe(v) + ", expected " + expected + " at key `" + keys_[i] + "`");
    }

private:
    std::vector<const char*> keys_;
    std::vector<const json::Json*> values_;
};

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

// Replaces a whole file through a temp file beside it (fsync, rename), so a
// full disk or a kill leaves the old file whole. A link or special file
// planted there is refused as before, never replaced or written through; a
// regular file keeps its permission bits.
Status write_text_file(const fs::path& path, std::string_view text) {
    unsigned mode = 0644;
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return err(textutil::errno_text(ELOOP));
        if (!S_ISREG(st.st_mode)) return err("Not a regular file");
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        return err(textutil::errno_text(errno));
    }
    return files::write_atomic(path, text, mode);
}

}  // namespace

// ---- host programs ----

std::string_view to_string(SoftwareType type) { return kTexts[static_cast<std::size_t>(type)]; }
std::string_view display_name(SoftwareType type) { return kDisplay[static_cast<std::size_t>(type)]; }
std::string_view tool_file_name(SoftwareType type) {
    return type == SoftwareType::SketchUp ? "tool.rb" : "tool.py";
}

std::optional<SoftwareType> software_type_from_text(std::string_view text) {
    for (SoftwareType t : kSoftwareTypes)
        if (to_string(t) == text) return t;
    return std::nullopt;
}

std::optional<SoftwareType> software_type_from_host(std::string_view host) {
    return software_type_from_text(ascii_lower(host));
}

Result<SoftwareType> parse_software_type(const json::Json& value) {
    std::string expected;
    for (SoftwareType t : kSoftwareTypes) {
        if (!expected.empty()) expected += ", ";
        expected += "`" + std::string(to_string(t)) + "`";
    }
    if (!value.is_string()) return err("invalid type: " + describe(value) + ", expected one of " + expected);
    const std::string& s = value.get_ref<const std::string&>();
    if (auto t = software_type_from_text(s)) return *t;
    return err("unknown variant `" + s + "`, expected one of " + expected);
}

// ---- ToolMetadata ----

ToolMetadata ToolMetadata::make(std::string name, std::string software_type, std::optional<std::string> description) {
    ToolMetadata m;
    std::string now = timeutil::now_rfc3339();
    m.id = uuid::new_v4();
    m.name = std::move(name);
    m.description = std::move(description);
    m.software_type = std::move(software_type);
    m.created_at = now;
    m.updated_at = now;
    return m;
}

json::OJson ToolMetadata::to_json() const {
    json::OJson o = json::OJson::object();
    o["name"] = name;
    o["description"] = json::value_or_null(description);
    o["software_type"] = software_type;
    o["created_at"] = created_at;
    o["updated_at"] = updated_at;
    return o;
}

std::string ToolMetadata::to_file_text() const { return json::dump(to_json(), 2); }
std::string ToolMetadata::to_answer_text() const { return json::dump(to_json()); }

Result<ToolMetadata> ToolMetadata::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct ToolMetadata",
                             {"name", "description", "software_type", "created_at", "updated_at"}));
    ToolMetadata m;
    CV_LET(name, f.text(0));
    CV_LET(description, f.optional_text(1));
    CV_LET(software_type, f.text(2));
    CV_LET(created_at, f.text(3));
    CV_LET(updated_at, f.text(4));
    m.name = std::move(name);
    m.description = std::move(description);
    m.software_type = std::move(software_type);
    m.created_at = std::move(created_at);
    m.updated_at = std::move(updated_at);
    return m;
}

Result<ToolMetadata> ToolMetadata::parse_file(std::string_view text) {
    CV_LET(v, json::parse_strict(text));
    return from_json(v);
}

// ---- GeneratedTool ----

json::OJson GeneratedTool::to_json() const {
    json::OJson o = json::OJson::object();
    o["id"] = id;
    o["name"] = name;
    o["softwareType"] = std::string(to_string(software_type));
    o["code"] = code;
    o["createdAt"] = created_at;
    o["version"] = version;
    o["enabled"] = enabled ? json::OJson(*enabled) : json::OJson(nullptr);
    o["description"] = json::value_or_null(description);
    return o;
}

Result<GeneratedTool> GeneratedTool::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct GeneratedTool",
                             {"id", "name", "softwareType", "code", "createdAt", "version", "enabled", "description"}));
    GeneratedTool t;
    CV_LET(id, f.text(0));
    CV_LET(name, f.text(1));
    if (!f.raw(2)) return f.missing(2);
    auto type = parse_software_type(*f.raw(2));
    if (!type.ok()) return err(type.error() + " at key `softwareType`");
    CV_LET(code, f.text(3));
    CV_LET(created, f.unsigned_int(4, UINT64_MAX, "u64"));
    CV_LET(version, f.unsigned_int(5, UINT32_MAX, "u32"));
    CV_LET(enabled, f.optional_bool(6));
    CV_LET(description, f.optional_text(7));
    t.id = std::move(id);
    t.name = std::move(name);
    t.software_type = *type;
    t.code = std::move(code);
    t.created_at = created;
    t.version = static_cast<uint32_t>(version);
    t.enabled = enabled;
    t.description = std::move(description);
    return t;
}

// ---- Workspace, requests, WorkspaceToolFile ----

Workspace Workspace::from_metadata(const ToolMetadata& m) {
    Workspace w;
    w.id = m.id;
    w.name = m.name;
    w.software_type = m.software_type;
    w.description = m.description;
    w.created_at = m.created_at;
    w.updated_at = m.updated_at;
    return w;
}

json::OJson Workspace::to_json() const {
    json::OJson o = json::OJson::object();
    o["id"] = id;
    o["name"] = name;
    o["software_type"] = software_type;
    o["version"] = version;
    o["description"] = json::value_or_null(description);
    o["is_enabled"] = is_enabled;
    o["created_at"] = created_at;
    o["updated_at"] = updated_at;
    return o;
}

Result<CreateToolRequest> CreateToolRequest::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct CreateToolRequest", {"name", "software_type", "description"}));
    CV_LET(name, f.text(0));
    CV_LET(software_type, f.text(1));
    CV_LET(description, f.optional_text(2));
    return CreateToolRequest{std::move(name), std::move(software_type), std::move(description)};
}

Result<UpdateToolRequest> UpdateToolRequest::from_json(const json::Json& value) {
    CV_LET(f, Fields::open(value, "struct UpdateToolRequest", {"tool_id", "software_type", "name", "description"}));
    CV_LET(tool_id, f.text(0));
    CV_LET(software_type, f.text(1));
    CV_LET(name, f.optional_text(2));
    CV_LET(description, f.optional_text(3));
    return UpdateToolRequest{std::move(tool_id), std::move(software_type), std::move(name), std::move(description)};
}

json::OJson WorkspaceToolFile::to_json() const {
    json::OJson o = json::OJson::object();
    o["code"] = code;
    o["name"] = name;
    o["description"] = description;
    o["filename"] = filename;
    return o;
}

// ---- helpers ----

uint64_t created_at_millis(std::string_view created_at) {
    auto t = timeutil::parse_rfc3339(created_at);
    if (!t.ok()) return 0;
    int64_t ms = timeutil::to_millis(*t);
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string quoted_path(const fs::path& path) {
    std::string out = "\"";
    for (unsigned char c : json::sanitize_utf8(path.native())) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            case '\0': out += "\\0"; break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buf[12];
                    std::snprintf(buf, sizeof buf, "\\u{%x}", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += "\"";
    return out;
}

// A pipe, socket or device never ends like a file: it is refused, so a stray
// one in a tool folder cannot stall a command.
Result<std::string> read_text_file(const fs::path& path) {
    CV_LET(text, files::read_file(path, files::ReadPolicy::NoLinkNoSpecial));
    if (!json::is_valid_utf8(text)) return err("stream did not contain valid UTF-8");
    return text;
}

// ---- StorageManager ----

StorageManager::StorageManager(fs::path workspace_root) : root_(std::move(workspace_root)) {}

Result<StorageManager> StorageManager::create(const App& app) {
    if (app.paths().data_dir.empty()) return err("Failed to get app data directory");
    return StorageManager(app.paths().workspaces_root());
}

Result<StorageManager> StorageManager::for_command(const App& app) {
    auto m = create(app);
    if (!m.ok()) return err("Failed to initialize storage: " + m.error());
    return m;
}

Result<SoftwareType> StorageManager::check_host(std::string_view host) {
    if (auto t = software_type_from_host(host)) return *t;
    return err("Invalid software type: " + std::string(host));
}

Status StorageManager::check_tool_id(std::string_view id) {
    if (!uuid::is_canonical(id)) return err("Invalid tool id: " + std::string(id));
    return {};
}

Result<fs::path> StorageManager::get_tool_dir(SoftwareType host, std::string_view id) const {
    CV_TRY(check_tool_id(id));
    return root_ / std::string(to_string(host)) / std::string(id);
}

Result<fs::path> StorageManager::get_tool_dir(std::string_view host, std::string_view id) const {
    CV_LET(type, check_host(host));
    return get_tool_dir(type, id);
}

Result<fs::path> StorageManager::ensure_software_dir(std::string_view host) const {
    CV_LET(type, check_host(host));
    fs::path dir = root_ / std::string(to_string(type));
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return err(ec.message());
    return dir;
}

Result<ToolMetadata> StorageManager::create_tool_workspace(std::string name, std::string_view host,
                                                           std::optional<std::string> description) const {
    return create_tool_with_id(uuid::new_v4(), std::move(name), host, std::move(description));
}

Result<ToolMetadata> StorageManager::create_tool_with_id(std::string_view id, std::string name, std::string_view host,
                                                         std::optional<std::string> description) const {
    auto dir = get_tool_dir(host, id);  // checks both before anything is made
    if (!dir.ok()) return dir.take_error();
    CV_TRY(ensure_software_dir(host));
    ToolMetadata m = ToolMetadata::make(std::move(name), std::string(host), std::move(description));
    m.id = std::string(id);
    std::error_code ec;
    fs::create_directories(*dir, ec);
    if (ec) return err(ec.message());
    CV_TRY(write_metadata(*dir, m));
    return m;
}

Result<ToolMetadata> StorageManager::load_tool_metadata(std::string_view host, std::string_view id) const {
    CV_LET(dir, get_tool_dir(host, id));
    CV_LET(text, read_text_file(dir / kMetadataFile));
    auto m = ToolMetadata::parse_file(text);
    if (!m.ok()) return m.take_error();
    m->id = std::string(id);
    return m;
}

Result<std::vector<ToolMetadata>> StorageManager::load_software_tools(std::string_view host) const {
    CV_LET(type, check_host(host));
    fs::path dir = root_ / std::string(to_string(type));
    std::vector<ToolMetadata> tools;
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) return tools;
    fs::directory_iterator it(dir, ec);
    if (ec) return err(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err(ec.message());
        const fs::path entry = it->path();
        std::error_code ec2;
        if (!fs::is_directory(entry, ec2)) continue;  // links are followed
        fs::path meta = entry / kMetadataFile;
        if (!fs::exists(meta, ec2)) continue;
        std::string name = entry.filename().native();
        std::string id = json::is_valid_utf8(name) ? name : std::string();
        auto text = read_text_file(meta);
        if (!text.ok()) {
            logger::warn(kLogTarget, "Failed to read metadata at " + quoted_path(meta) + ": " + text.error());
            continue;
        }
        auto m = ToolMetadata::parse_file(*text);
        if (!m.ok()) {
            logger::warn(kLogTarget, "Failed to parse metadata at " + quoted_path(meta) + ": " + m.error());
            continue;
        }
        m->id = id;
        tools.push_back(std::move(*m));
    }
    if (ec) return err(ec.message());
    return tools;
}

Result<std::vector<ToolMetadata>> StorageManager::load_all_tools() const {
    std::vector<ToolMetadata> all;
    for (SoftwareType t : kLookupOrder) {
        CV_LET(tools, load_software_tools(to_string(t)));
        for (auto& m : tools) all.push_back(std::move(m));
    }
    return all;
}

Result<ToolMetadata> StorageManager::update_tool_metadata(std::string_view host, std::string_view id,
                                                          const std::optional<std::string>& name,
                                                          const std::optional<std::string>& description) const {
    auto m = load_tool_metadata(host, id);
    if (!m.ok()) return m;
    // The change time is that of the name or the description: a call that
    // changes neither (a save after a run that only answered) leaves the file
    // as it is, so that the tool shows no unsaved change.
    const bool renamed = name && *name != m->name;
    const bool described = description && m->description != *description;
    if (!renamed && !described) return m;
    if (name) m->name = *name;
    if (description) m->description = *description;
    m->updated_at = timeutil::now_rfc3339();
    CV_LET(dir, get_tool_dir(host, id));
    CV_TRY(write_metadata(dir, *m));
    return m;
}

Status StorageManager::delete_tool(std::string_view host, std::string_view id) const {
    CV_LET(dir, get_tool_dir(host, id));
    if (!exists_no_follow(dir)) return {};
    std::error_code ec;
    fs::remove_all(dir, ec);  // does not follow links inside the folder
    if (ec) return err(ec.message());
    return {};
}

Result<std::string> StorageManager::migrate_tool(std::string_view old_id, std::string_view host) const {
    // One plain folder name of the old flat layout; never a host folder, which
    // would move every tool of that host.
    if (old_id.empty() || old_id == "." || old_id == ".." || old_id.find('/') != std::string_view::npos ||
        old_id.find('\0') != std::string_view::npos || software_type_from_host(old_id))
        return err("Invalid workspace id: " + std::string(old_id));
    CV_LET(type, check_host(host));
    fs::path old_dir = root_ / std::string(old_id);
    std::error_code ec;
    auto st = fs::symlink_status(old_dir, ec);
    if (!fs::exists(st)) return err("Old workspace " + std::string(old_id) + " does not exist");
    if (!fs::is_directory(st)) return err("Invalid workspace id: " + std::string(old_id) + " is not a folder");
    CV_TRY(ensure_software_dir(host));
    std::string new_id = uuid::new_v4();
    CV_LET(new_dir, get_tool_dir(type, new_id));
    fs::rename(old_dir, new_dir, ec);
    if (ec) return err(ec.message());
    if (exists_no_follow(new_dir / kMetadataFile)) return new_id;
    ToolMetadata m = ToolMetadata::make("Migrated Tool", std::string(host), "Tool migrated from old structure");
    m.id = new_id;
    CV_TRY(write_metadata(new_dir, m));
    return new_id;
}

std::string StorageManager::get_tool_extension(std::string_view host) {
    auto t = software_type_from_host(host);
    if (!t) return "txt";
    return *t == SoftwareType::SketchUp ? "rb" : "py";
}

Result<fs::path> StorageManager::save_tool_code(std::string_view host, std::string_view id,
                                                std::string_view code) const {
    CV_LET(dir, get_tool_dir(host, id));
    fs::path file = dir / ("tool." + get_tool_extension(host));
    CV_TRY(write_text_file(file, code));
    return file;
}

Result<std::string> StorageManager::load_tool_code(std::string_view host, std::string_view id) const {
    CV_LET(dir, get_tool_dir(host, id));
    return read_text_file(dir / ("tool." + get_tool_extension(host)));
}

Status StorageManager::write_metadata(const fs::path& tool_dir, const ToolMetadata& metadata) const {
    // The temp file stands beside the file, on its file system, so a failure
    // names its real cause; archives and backups leave such files out.
    return files::write_atomic(tool_dir / kMetadataFile, metadata.to_file_text(), 0644);
}

Result<ToolMetadata> StorageManager::find_tool(std::string_view id) const {
    Result<ToolMetadata> last = err("");
    for (SoftwareType t : kLookupOrder) {
        last = load_tool_metadata(to_string(t), id);
        if (last.ok()) return last;
    }
    return last;
}

Result<fs::path> StorageManager::find_tool_dir(std::string_view id) const {
    CV_LET_CTX(m, find_tool(id), "Failed to load tool metadata: ");
    return get_tool_dir(m.software_type, id);
}

}  // namespace corvanta::storage
