/*
 * Keeps tools on disk as root, host folder, tool id, with a metadata file and a code file in each
 * tool's folder. Host and id texts are checked before they become part of a path; migrate_tool,
 * which takes a folder name of the old layout, has its own test for it. Files are replaced whole
 * through files::write_atomic. The folder decides a tool's id: loading puts the folder's name over
 * the id read from the file. Nothing is cached, so each call reads the disk anew.
 */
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

bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    // symlink_status looks at the link itself, so a dangling link counts as existing. A path that
    // cannot be examined counts as absent.
    return fs::exists(fs::symlink_status(p, ec));
}

// Replaces a whole file through a temp file beside it (fsync, rename), so a
// full disk or a kill leaves the old file whole. A link or special file
// planted there is refused as before, never replaced or written through; a
// regular file keeps its permission bits.
Status write_text_file(const fs::path& path, std::string_view text) {
    unsigned mode = 0644;
    struct stat st {};
    // lstat, not stat: stat would follow a link and report its target, and the link test below
    // would never hit.
    if (::lstat(path.c_str(), &st) == 0) {
        if (S_ISLNK(st.st_mode)) return err(text::errno_text(ELOOP));
        if (!S_ISREG(st.st_mode)) return err("Not a regular file");
        mode = st.st_mode & 07777;
    } else if (errno != ENOENT) {
        // Only a missing file may pass on to the write, with the default mode; a path that cannot
        // be examined is an error.
        return err(text::errno_text(errno));
    }
    return files::write_atomic(path, text, mode);
}

}  // namespace

// ---- helpers ----

uint64_t created_at_millis(std::string_view created_at) {
    auto t = time::parse_rfc3339(created_at);
    if (!t.ok()) return 0;
    int64_t ms = time::to_millis(*t);
    // A text that does not parse and a time before 1970 both give 0. Without the test, -1000 ms
    // would turn into a huge unsigned number.
    return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string quoted_path(const fs::path& path) {
    std::string out = "\"";
    // A path may hold any bytes, so it is made valid UTF-8 first. The unsigned type matters: as
    // signed char, bytes of 0x80 and more would be below 0x20 and be escaped one by one.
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
    // A canonical UUID has only hex digits and hyphens, so an id that passes is one plain folder
    // name, with no slash or dots to lead out of the host folder.
    if (!uuid::is_canonical(id)) return err("Invalid tool id: " + std::string(id));
    return {};
}

Result<fs::path> StorageManager::get_tool_dir(SoftwareType host, std::string_view id) const {
    CV_TRY(check_tool_id(id));
    // The host part comes from to_string, not from the caller's text, so "Revit" and "revit" share
    // one folder.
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
    // An existing folder is no error: a second call with the same id keeps its other files and
    // writes the metadata anew.
    fs::create_directories(*dir, ec);
    if (ec) return err(ec.message());
    // Comes last, since the metadata file is what makes the folder a tool: load_software_tools
    // skips a folder without one.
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
    // A host without a folder has no tools yet, which is an empty list and not an error.
    if (!fs::is_directory(dir, ec)) return tools;
    fs::directory_iterator it(dir, ec);
    if (ec) return err(ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) return err(ec.message());
        const fs::path entry = it->path();
        // A separate code, so that trouble with one entry is not taken for a failure of the
        // listing.
        std::error_code ec2;
        if (!fs::is_directory(entry, ec2)) continue;  // links are followed
        fs::path meta = entry / kMetadataFile;
        if (!fs::exists(meta, ec2)) continue;
        std::string name = entry.filename().native();
        // A name that is not valid UTF-8 cannot stand in JSON text; such a tool is listed with an
        // empty id.
        std::string id = json::is_valid_utf8(name) ? name : std::string();
        auto text = read_text_file(meta);
        // One unreadable or broken metadata file costs only its own tool: it is logged, and the
        // rest are still listed.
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
    // A failed increment turns the iterator into the end one, so the loop just stops; without this
    // test a part of the list would pass as the whole.
    if (ec) return err(ec.message());
    return tools;
}

Result<std::vector<ToolMetadata>> StorageManager::load_all_tools() const {
    std::vector<ToolMetadata> all;
    for (SoftwareType t : kLookupOrder) {
        // One host whose listing fails ends the whole call, and the tools gathered so far are
        // dropped.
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
    // An argument left out means no change. With the stored name sent back and no description,
    // both flags are false and the file is not written.
    if (!renamed && !described) return m;
    if (name) m->name = *name;
    if (description) m->description = *description;
    m->updated_at = time::now_rfc3339();
    CV_LET(dir, get_tool_dir(host, id));
    CV_TRY(write_metadata(dir, *m));
    return m;
}

Status StorageManager::delete_tool(std::string_view host, std::string_view id) const {
    CV_LET(dir, get_tool_dir(host, id));
    // Deleting a tool that is not there succeeds, so the call can be repeated. A dangling link in
    // its place counts as there and is removed.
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
    // Looks at the link itself: a link to a folder fails the folder test below and is not moved.
    auto st = fs::symlink_status(old_dir, ec);
    if (!fs::exists(st)) return err("Old workspace " + std::string(old_id) + " does not exist");
    if (!fs::is_directory(st)) return err("Invalid workspace id: " + std::string(old_id) + " is not a folder");
    // rename does not create parent folders, so the host folder must exist first.
    CV_TRY(ensure_software_dir(host));
    std::string new_id = uuid::new_v4();
    CV_LET(new_dir, get_tool_dir(type, new_id));
    fs::rename(old_dir, new_dir, ec);
    if (ec) return err(ec.message());
    // Metadata that came along is kept. An old id inside it does not matter, as loading puts the
    // folder's name over it.
    if (exists_no_follow(new_dir / kMetadataFile)) return new_id;
    ToolMetadata m = ToolMetadata::make("Migrated Tool", std::string(host), "Tool migrated from old structure");
    m.id = new_id;
    CV_TRY(write_metadata(new_dir, m));
    return new_id;
}

std::string StorageManager::get_tool_extension(std::string_view host) {
    auto t = software_type_from_host(host);
    // save_tool_code and load_tool_code never get "txt", as get_tool_dir refuses an unknown host
    // before they ask. The other two endings must agree with tool_file_name.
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
        // Any failure, a missing folder or a broken file alike, moves on to the next host, and the
        // first that loads wins. If none does, the error is that of the last one tried, Rhino.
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
