// Loader status of the host programs: which versions of Blender, SketchUp,
// Rhino and Revit are present below the per-user data folder, which loader
// version each of them holds, and one overall rating per host program.
// Stateless: every call scans the disk afresh; nothing here fails or throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "contract_names.h"
#include "paths.h"
#include "storage.h"
#include "util/json.h"

namespace corvanta::loader_manager {

// The version of the loader packages shipped with this build. Installed
// versions are compared with it byte for byte.
inline constexpr const char* kLatestLoaderVersion = "0.3.0";

// The four host programs, in the order every answer lists them; the ids
// and display names are the tool workspace's own.
using Host = storage::SoftwareType;
inline constexpr auto kHosts = storage::kSoftwareTypes;

// The folder whose sub-folders are the versions of the host program; empty
// when its base folder is unknown. Blender: its own per-user folder on Linux,
// ${XDG_CONFIG_HOME:-~/.config}/blender (with "3.4", "4.2" inside). SketchUp,
// Rhino and Revit have no Linux versions: their Windows layout below the
// per-user data folder is looked up, where nothing installs them.
std::filesystem::path host_folder(const Paths& paths, Host host);

// Where host programs are looked up (a PATH value); empty, the default: nowhere.
// The application sets its own PATH once at start. Threads: any.
void set_program_path(std::string path);
std::string program_path();

// The major.minor version ("3.4") of the `blender` program found on the
// program path, from its --version; absent when there is none or it does not
// say. Blender makes its per-user version folder only when it first
// saves preferences, so an installed Blender may have none yet: the scans
// count this version as one more version folder. The answer is kept per
// program file (path, size, change time), so Blender runs once per program;
// callers at the same time wait for that one run. Blocks while it runs.
std::optional<std::string> program_blender_version();
// The same answer without waiting, for the main thread: ready with what
// program_blender_version() answered for this program file (or with none
// when there is no program), else not ready: it was never asked, or a run is
// still going or failed.
struct KnownBlenderVersion {
    bool ready = false;
    std::optional<std::string> version;
};
KnownBlenderVersion known_blender_version();

// kEventLoaderStatusChanged (no payload) is the pages' own announcement of a
// changed loader status; the loader commands send it too, when the blender
// program's version became known after one of them answered without it.

// Whether a scan asks the blender program for its version when that is not
// known yet (Wait), or counts it only once known (KnownOnly: never waits
// for a child process).
enum class ProgramProbe { Wait, KnownOnly };
// The major.minor of Blender's --version output ("Blender 4.2.1 ..." gives 4.2).
std::optional<std::string> parse_blender_version(std::string_view output);

// The prefix that SketchUp's version folders carry ("SketchUp 2024").
inline constexpr std::string_view kSketchUpFolderPrefix = "SketchUp ";

struct VersionLoaderStatus {
    std::string version;
    bool loader_installed = false;
    std::optional<std::string> installed_loader_version;
    std::string latest_loader_version;
    bool needs_update = false;
};

struct SoftwareLoaderStatus {
    std::string software;
    std::vector<VersionLoaderStatus> versions;
    std::string overall_status;
};

struct AllLoaderStatus {
    std::vector<SoftwareLoaderStatus> statuses;
};

struct LoaderInfo {
    std::string software;
    std::string software_version;
    std::string installed_loader_version;
    std::string latest_loader_version;
    bool needs_update = false;

    static LoaderInfo make(std::string software, std::string software_version, std::string installed);
};

struct LoaderCheckResult {
    std::vector<LoaderInfo> loaders;
};

json::OJson to_json(const VersionLoaderStatus& status);
json::OJson to_json(const SoftwareLoaderStatus& status);
json::OJson to_json(const AllLoaderStatus& status);
json::OJson to_json(const LoaderInfo& info);
json::OJson to_json(const LoaderCheckResult& result);

// The status scan: four entries, blender, sketchup, rhino, revit.
AllLoaderStatus get_all_loader_statuses(const Paths& paths, ProgramProbe probe = ProgramProbe::Wait);
// The check scan: every version folder with an installed loader.
LoaderCheckResult check_all_loader_versions(const Paths& paths, ProgramProbe probe = ProgramProbe::Wait);

VersionLoaderStatus make_version_status(std::string version, std::optional<std::string> installed);
std::string compute_overall_status(const std::vector<VersionLoaderStatus>& versions);

// The value of the first line that starts with `key` followed by a blank or
// by the separator; absent when there is no such line or it lacks the
// separator.
std::optional<std::string> parse_key_value_version(std::string_view content, std::string_view key, char separator);
// The trimmed text of the first <Version>...</Version>; absent when empty.
std::optional<std::string> parse_addin_version(std::string_view content);

// Reads text as an unsigned 32-bit number: an optional leading "+", then
// digits only (no sign otherwise, no blanks, no overflow).
std::optional<std::uint32_t> parse_u32(std::string_view text);

// One version folder as the status scan counts it, with what installing needs
// to know beyond the version text.
struct VersionFolder {
    std::string version;         // as reported ("unknown" for a non-UTF-8 name)
    std::filesystem::path path;  // the folder itself
    // False when writing to the version text would not land in this folder:
    // the name is not valid UTF-8, or SketchUp's prefix stripping changed it.
    bool round_trips = true;
};
// The counting version folders of one host program (status scan rules), in
// listing order. Empty without the host folder's base folder.
std::vector<VersionFolder> list_version_folders(const Paths& paths, Host host);

// The folder name that a version text of a host program stands for.
std::string version_folder_name(Host host, std::string_view version);

}  // namespace corvanta::loader_manager
