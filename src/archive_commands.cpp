#include "archive_commands.h"

#include "dispatcher.h"
#include "logger.h"
#include "storage.h"
#include "tool_archive.h"
#include "util/files.h"
#include "util/threads.h"
#include "util/uuid.h"

namespace corvanta::workspace {

namespace {

// The archive's own metadata.json keeps its name, description and times, but
// names the host it was unpacked for, so the new tool shows in that host's
// list. One that cannot be read gives way to the record made for the tool.
Status settle_metadata(const storage::StorageManager& manager, const fs::path& folder,
                       const storage::ToolMetadata& created, const std::string& software_type) {
    const fs::path file = folder / storage::kMetadataFile;
    storage::ToolMetadata record = created;
    std::error_code ec;
    const fs::file_status st = fs::symlink_status(file, ec);
    if (fs::is_regular_file(st)) {
        auto text = storage::read_text_file(file);
        auto parsed =
            text.ok() ? storage::ToolMetadata::parse_file(*text) : Result<storage::ToolMetadata>(text.take_error());
        if (parsed.ok()) record = std::move(*parsed);
    } else if (fs::exists(st)) {
        fs::remove_all(file, ec);  // a folder entry named metadata.json
    }
    record.id = created.id;
    record.software_type = software_type;
    return manager.write_metadata(folder, record);
}

const std::string kExtractStagingPrefix = ".extract-";

Reply zip_tool_files(App& app, Args& args) {
    CV_LET(tool_id, args.text("toolId"));
    CV_LET(manager, storage::StorageManager::for_command(app));
    CV_LET(folder, manager.find_tool_dir(tool_id));
    // Written to disk as it is packed, beside the tools, and streamed from
    // there to the page: no copy of the whole archive is held in memory.
    CV_LET(archive, tool_archive::pack_folder_to_file(folder, manager.root()));
    return reply_binary_file(std::move(archive));
}

Reply extract_tool_zip(App& app, Args& args) {
    // From the page's binary path the bytes wait in a file, read in pieces.
    const files::SharedFileBytes file = args.take_file("zipData");
    Bytes data;
    if (!file) {
        CV_LET(bytes, args.bytes("zipData"));
        data = std::move(bytes);
    }
    CV_LET(software_type, args.text("softwareType"));
    CV_LET(tool_name, args.text("toolName"));
    CV_LET(manager, storage::StorageManager::for_command(app));
    CV_LET_CTX(created, manager.create_tool_workspace(tool_name, software_type, std::nullopt),
               "Failed to create tool metadata: ");
    CV_LET_CTX(folder, manager.get_tool_dir(software_type, created.id), "Failed to create tool metadata: ");

    // Everything is unpacked beside the tool folders and moved into place
    // only once complete, so a failed clone leaves no half tool behind.
    const fs::path staging = manager.root() / (kExtractStagingPrefix + created.id);
    std::error_code ec;
    fs::rename(folder, staging, ec);
    if (ec) {
        const std::string why = ec.message();
        fs::remove_all(folder, ec);
        return err("Failed to create directory " + tool_archive::quote_path(staging) + ": " + why);
    }
    Status done = file ? tool_archive::unpack_archive(*file, staging, folder)
                       : tool_archive::unpack_archive(data, staging, folder);
    if (done.ok()) {
        done = settle_metadata(manager, staging, created, software_type);
        if (!done.ok()) done = err("Failed to create tool metadata: " + done.error());
    }
    if (done.ok()) {
        fs::rename(staging, folder, ec);
        if (ec) done = err("Failed to create directory " + tool_archive::quote_path(folder) + ": " + ec.message());
    }
    if (!done.ok()) {
        fs::remove_all(staging, ec);
        return done.take_error();
    }
    return reply_text(created.id);
}

}  // namespace

void remove_stale_extract_staging(const fs::path& workspaces_root) {
    auto stale = files::leftovers(workspaces_root, files::LeftoverKind::Folder, [](const std::string& name) {
        return name.starts_with(kExtractStagingPrefix) && uuid::is_canonical(name.substr(kExtractStagingPrefix.size()));
    });
    if (stale.empty()) return;
    auto remove = [stale] {
        files::remove_leftovers(
            stale,
            [](const fs::path& folder) {
                logger::info(storage::kLogTarget, "Removed an unfinished clone's folder: " + folder.string());
            },
            [](const fs::path& folder, const std::string& why) {
                logger::warn(storage::kLogTarget,
                             "Failed to remove an unfinished clone's folder " + folder.string() + ": " + why);
            });
    };
    if (!threads::background().start([remove](const threads::StopToken&) { remove(); }).ok()) remove();
}

void register_archive_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("zip_tool_files", zip_tool_files);
    dispatcher.add_async("extract_tool_zip", extract_tool_zip);
}

}  // namespace corvanta::workspace
