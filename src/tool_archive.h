// The archive engine of tool folders: packing a folder into a ZIP archive and
// unpacking one safely into a folder. The commands over it are in archive_commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "util/files.h"
#include "util/result.h"
#include "util/zip.h"

namespace corvanta::tool_archive {

// Adds every regular file under folder to the writer, named by its path
// relative to base with "/" between components. Names on the skip list are
// left out at any depth. A symbolic link counts as what it points to while
// that stays inside base; links leading out of base, nowhere, or back into a
// folder that is being walked are left out.
Status zip_directory(zip::Writer& writer, const std::filesystem::path& folder, const std::filesystem::path& base);

// Packs a folder into a finished archive in memory.
Result<zip::Bytes> pack_folder(const std::filesystem::path& folder);
// Packs a folder into an unnamed file in temp_dir, in bounded pieces (the
// packing half of zip_tool_files). Error texts as pack_folder's.
Result<files::FileBytes> pack_folder_to_file(const std::filesystem::path& folder,
                                             const std::filesystem::path& temp_dir);

// Caps on what one archive may unpack to.
struct UnpackLimits {
    std::uint64_t max_entries = 10000;
    std::uint64_t max_bytes = 500ull * 1000 * 1000;
    std::uint64_t max_ratio = 200;  // unpacked bytes per byte of archive
};

// Unpacks an archive into the existing folder dest, skipping entries whose
// names are unsafe, links, and anything under .git or .claude or a root
// .mcp.json. Files get mode 0666 less the umask. Error texts name paths under
// shown (the folder that dest will become). An archive with enough in it is
// unpacked by a few threads at once, with the result (files, and the error
// of the first failing entry in archive order) of unpacking it in order.
// What was written before a failure stays in dest, also files of later
// entries (some cut short); the caller decides what to keep.
Status unpack_archive(const zip::Bytes& data, const std::filesystem::path& dest, const std::filesystem::path& shown,
                      const UnpackLimits& limits = {});
// The same over an archive in a file, read in bounded pieces.
Status unpack_archive(const files::FileBytes& file, const std::filesystem::path& dest,
                      const std::filesystem::path& shown, const UnpackLimits& limits = {});

// A path in double quotation marks with quotation marks, backslashes and
// control characters escaped and bytes that are not UTF-8 as \xNN.
std::string quote_path(const std::filesystem::path& path);

}  // namespace corvanta::tool_archive
