/*
 * Finds the version folders of four host programs on disk, reads which loader version sits in
 * each, and turns the result into status records and JSON. A scan goes from the host's base folder
 * to its version folders, then to a host-specific reader of manifest or add-in files, and last to
 * a comparison with the latest loader version. For Blender the program itself is also asked for
 * its version, which can add a folder that does not exist yet. Those answers are shared by all
 * threads and kept per program file, so a waiting caller may start the program while a known-only
 * caller just looks up what has been learned.
 */
#include "loader_manager.h"
#include "util/files.h"
#include "util/process.h"
#include "util/text.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>

namespace corvanta::loader_manager {

namespace {

namespace fs = std::filesystem;

// The two scans differ in two places: Status accepts only four-character numeric Revit folders
// where Check takes every directory, and each tries Blender's manifests in its own order.
enum class Scan { Status, Check };

// Strips every repetition of the character from both ends, but leaves those inside the text alone.
std::string_view strip_char(std::string_view s, char c) {
    while (!s.empty() && s.front() == c) s.remove_prefix(1);
    while (!s.empty() && s.back() == c) s.remove_suffix(1);
    return s;
}

// The whole file as text when it can be read and is valid UTF-8.
std::optional<std::string> read_text(const fs::path& p) {
    auto text = files::read_file(p);
    if (!text.ok() || !json::is_valid_utf8(*text)) return std::nullopt;
    return std::move(*text);
}

// A directory whose name is not UTF-8 still keeps its real path, so its files can be read even
// though the name shown is only a placeholder.
struct Entry {
    std::string name;  // "unknown" when the raw name is not UTF-8
    bool utf8 = true;
    fs::path path;
};

// The directories among a folder's entries, in listing order; links to
// directories count. A folder that cannot be listed has none.
std::vector<Entry> list_directories(const fs::path& folder) {
    std::vector<Entry> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return out;
    // An entry whose type cannot be determined is skipped, while an error in advancing the listing
    // ends it and keeps the directories gathered so far.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        std::error_code type_ec;
        if (!it->is_directory(type_ec) || type_ec) continue;
        std::string raw = it->path().filename().string();
        Entry e;
        e.utf8 = json::is_valid_utf8(raw);
        e.name = e.utf8 ? raw : "unknown";
        e.path = it->path();
        out.push_back(std::move(e));
    }
    return out;
}

// Removes the prefix as often as it repeats, so "SketchUp 2024" and "SketchUp SketchUp 2024" both
// give "2024". The caller has to detect that the second no longer leads back to its folder.
std::string strip_sketchup_prefixes(std::string_view name) {
    while (name.starts_with(kSketchUpFolderPrefix)) name.remove_prefix(kSketchUpFolderPrefix.size());
    return std::string(name);
}

bool is_revit_year_folder(std::string_view name) { return name.size() == 4 && parse_u32(name).has_value(); }

// The default probe waits for the blender program, so a caller that must not block has to pass
// KnownOnly. An empty host folder means the base directory is unknown, and then nothing is listed,
// not even a version that the blender program reports.
std::vector<VersionFolder> version_folders(const Paths& paths, Host host, Scan scan,
                                           ProgramProbe probe = ProgramProbe::Wait) {
    std::vector<VersionFolder> out;
    fs::path root = host_folder(paths, host);
    if (root.empty()) return out;
    for (auto& e : list_directories(root)) {
        VersionFolder v;
        v.path = e.path;
        v.round_trips = e.utf8;
        switch (host) {
            case Host::Blender:
            case Host::Rhino: v.version = e.name; break;
            case Host::SketchUp:
                if (!e.name.starts_with("SketchUp")) continue;
                v.version = strip_sketchup_prefixes(e.name);
                // Rebuilds the folder name from the version and compares. "SketchUp 2024" gives
                // "2024" and matches; "SketchUp2024" has no prefix to strip, becomes "SketchUp
                // SketchUp2024" and is marked as not round-tripping, which keeps installing and
                // removing away from it.
                v.round_trips = v.round_trips && version_folder_name(host, v.version) == e.name;
                break;
            case Host::Revit:
                if (scan == Scan::Status && !is_revit_year_folder(e.name)) continue;
                v.version = e.name;
                break;
        }
        out.push_back(std::move(v));
    }
    if (host == Host::Blender) {
        // An installed Blender that never saved its preferences has no folder yet.
        const auto version = probe == ProgramProbe::Wait ? program_blender_version() : known_blender_version().version;
        if (version) {
            // A version that already has a folder must not appear twice. The path added otherwise
            // may not exist, in which case no manifest is found below it and the version shows as
            // having no loader.
            bool listed = std::any_of(out.begin(), out.end(), [&](const auto& v) { return v.version == *version; });
            if (!listed) out.push_back(VersionFolder{*version, root / *version, true});
        }
    }
    return out;
}

// An unreadable manifest and one without a version line both give none, which the callers take as
// no loader installed.
std::optional<std::string> manifest_version(const fs::path& manifest, std::string_view key, char sep) {
    auto text = read_text(manifest);
    if (!text) return std::nullopt;
    return parse_key_value_version(*text, key, sep);
}

std::optional<std::string> blender_version(const fs::path& folder, Scan scan) {
    // The two scans look at the current and the older package names in a
    // different order; only the first manifest that exists is read.
    static const char* const kStatusOrder[] = {
        "extensions/user_default/corvanta_loader/blender_manifest.toml",
        "extensions/user_default/corvanta/blender_manifest.toml",
        "scripts/addons/corvanta_loader/blender_manifest.toml",
        "scripts/addons/corvanta/blender_manifest.toml",
    };
    static const char* const kCheckOrder[] = {
        "extensions/user_default/corvanta/blender_manifest.toml",
        "extensions/user_default/corvanta_loader/blender_manifest.toml",
        "scripts/addons/corvanta/blender_manifest.toml",
        "scripts/addons/corvanta_loader/blender_manifest.toml",
    };
    // Binding either table to one reference works only while both have the same number of entries,
    // so a path added to one needs a counterpart in the other.
    const auto& order = scan == Scan::Status ? kStatusOrder : kCheckOrder;
    for (const char* rel : order) {
        fs::path candidate = folder / rel;
        // The first manifest present decides even when no version can be read from it; later
        // candidates are not tried as a fallback. With both extension packages present, Status
        // reports corvanta_loader and Check reports corvanta.
        if (files::path_exists(candidate)) return manifest_version(candidate, "version", '=');
    }
    return std::nullopt;
}

std::optional<std::string> sketchup_version(const fs::path& folder) {
    return manifest_version(folder / "SketchUp" / "Plugins" / "corvanta_loader.rb", "ext.version", '=');
}

// Each directory below Corvanta is one package version with its own manifest. The key passed here
// includes the colon, so a line such as "version: 1.4.0" matches through the key followed by a
// blank.
std::optional<std::string> rhino_version(const fs::path& folder) {
    std::vector<std::pair<std::string, std::string>> pairs;
    for (auto& e : list_directories(folder / "Corvanta")) {
        if (auto v = manifest_version(e.path / "manifest.yml", "version:", ':')) pairs.emplace_back(e.name, *v);
    }
    if (pairs.empty()) return std::nullopt;
    // Byte order of the package folder names, not version order.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    // The last name in byte order wins: with folders "9.0" and "10.0" it is "9.0", because '9'
    // sorts after '1'. A build suffix is then cut, so "1.4.0+12" reads as "1.4.0" and can equal a
    // plain latest version.
    std::string value = pairs.back().second;
    if (auto plus = value.find('+'); plus != std::string::npos) value.resize(plus);
    return value;
}

// The DLL alone decides whether the loader counts as installed. When the add-in file is unreadable
// or names no version, the latest version is assumed, so such a folder is not reported as needing
// an update.
std::optional<std::string> revit_version(const fs::path& folder) {
    if (!files::path_exists(folder / "Corvanta" / "Corvanta.dll")) return std::nullopt;
    if (auto text = read_text(folder / "Corvanta.addin")) {
        if (auto v = parse_addin_version(*text)) return v;
    }
    return std::string(kLatestLoaderVersion);
}

std::optional<std::string> installed_version(Host host, const fs::path& folder, Scan scan) {
    switch (host) {
        case Host::Blender: return blender_version(folder, scan);
        case Host::SketchUp: return sketchup_version(folder);
        case Host::Rhino: return rhino_version(folder);
        case Host::Revit: return revit_version(folder);
    }
    return std::nullopt;
}

}  // namespace

// Reads major and minor after the first "Blender " in the output. For "Blender 4.2.1" the major
// ends at 1, the minor at 3, and the result is "4.2", the form that is compared with the version
// folder names. If no number follows that first occurrence, later ones are not tried.
std::optional<std::string> parse_blender_version(std::string_view output) {
    constexpr std::string_view kName = "Blender ";
    auto at = output.find(kName);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = output.substr(at + kName.size());
    auto digits = [&](std::size_t from) {
        std::size_t end = from;
        while (end < rest.size() && rest[end] >= '0' && rest[end] <= '9') ++end;
        return end;
    };
    std::size_t major_end = digits(0);
    // The size check comes before the index, so output that ends right after the major number is
    // refused without reading past its end.
    if (major_end == 0 || major_end >= rest.size() || rest[major_end] != '.') return std::nullopt;
    std::size_t minor_end = digits(major_end + 1);
    if (minor_end == major_end + 1) return std::nullopt;
    return std::string(rest.substr(0, minor_end));
}

namespace {
std::mutex program_path_mutex;
// Guarded by program_path_mutex, and handed out as a copy so that no reader holds a reference
// while another thread replaces it. While it is empty, no blender program is looked for.
std::string program_path_value;
}  // namespace

void set_program_path(std::string path) {
    std::lock_guard lock(program_path_mutex);
    program_path_value = std::move(path);
}

std::string program_path() {
    std::lock_guard lock(program_path_mutex);
    return program_path_value;
}

namespace {

// The blender program on the program path, told apart by path, size and
// change time, so that a replaced program is asked afresh.
struct ProgramFile {
    fs::path program;
    std::uintmax_t size = 0;
    fs::file_time_type changed;
    bool operator==(const ProgramFile&) const = default;
};

// Resolving links first means that a link pointed at another program gives a different path and so
// a new question. Any file-system error counts as no program found.
std::optional<ProgramFile> blender_program_file() {
    const std::string search = program_path();
    if (search.empty()) return std::nullopt;
    auto program = process::find_in_path("blender", search);
    if (!program) return std::nullopt;
    std::error_code ec;
    ProgramFile file;
    file.program = fs::canonical(*program, ec);
    if (ec) return std::nullopt;
    file.size = fs::file_size(file.program, ec);
    if (ec) return std::nullopt;
    file.changed = fs::last_write_time(file.program, ec);
    if (ec) return std::nullopt;
    return file;
}

struct KnownVersion {
    ProgramFile file;
    std::optional<std::string> version;
};

// The answers so far: looked up briefly under known_mutex; asking the program
// is serialised by probe_mutex, so that callers at the same time wait for one run.
std::mutex known_mutex;
// Grows by one entry for each distinct program file that answered; the entry of a replaced program
// stays but no longer matches.
std::vector<KnownVersion> known_versions;
std::mutex probe_mutex;

// The outer optional tells whether this file was asked at all, the inner one whether its answer
// held a version. A program that ran successfully but printed no readable version is therefore
// known, and is not started again.
std::optional<std::optional<std::string>> known_answer(const ProgramFile& file) {
    std::lock_guard lock(known_mutex);
    for (const auto& k : known_versions)
        if (k.file == file) return k.version;
    return std::nullopt;
}

}  // namespace

// May block for the length of a program run, or longer when other callers are ahead. The lock
// order is probe_mutex, then known_mutex for a moment; known_mutex is never held while waiting for
// probe_mutex.
std::optional<std::string> program_blender_version() {
    auto file = blender_program_file();
    if (!file) return std::nullopt;
    if (auto known = known_answer(*file)) return *known;
    std::lock_guard probe(probe_mutex);
    // Looks again after the wait, since the caller that held the lock may have stored the answer
    // meanwhile. Without this, each queued caller would start the program once more.
    if (auto known = known_answer(*file)) return *known;
    process::Spec spec;
    spec.program = file->program.string();
    spec.args = {"--version"};
    // Blender without a display answers --version all the same.
    spec.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    auto out = process::run(spec, std::chrono::minutes(2));
    std::optional<std::string> version;
    if (out.ok() && out->success()) version = parse_blender_version(out->out);
    // A run that timed out or failed is asked again next time.
    if (out.ok() && out->success()) {
        std::lock_guard lock(known_mutex);
        known_versions.push_back(KnownVersion{*file, version});
    }
    return version;
}

// Never starts the program and never takes probe_mutex, so it does not wait for a run in progress.
// No program found counts as ready, because there is nothing to ask; not ready means the file
// exists but has no stored answer.
KnownBlenderVersion known_blender_version() {
    auto file = blender_program_file();
    if (!file) return {true, std::nullopt};
    if (auto known = known_answer(*file)) return {true, *known};
    return {false, std::nullopt};
}

std::filesystem::path host_folder(const Paths& paths, Host host) {
    // An empty base must stay empty: joined with a relative part it would become a path below the
    // current directory.
    auto below = [](const fs::path& base, fs::path rel) { return base.empty() ? fs::path() : base / rel; };
    switch (host) {
#if defined(__linux__)
        // Blender on Linux reads its add-ons only from here, never from the
        // Windows layout below the data folder.
        case Host::Blender: return below(paths.user_config_dir, "blender");
#else
        case Host::Blender: return below(paths.user_data_dir, fs::path("Blender Foundation") / "Blender");
#endif
        case Host::SketchUp: return below(paths.user_data_dir, "SketchUp");
        case Host::Rhino: return below(paths.user_data_dir, fs::path("McNeel") / "Rhinoceros" / "packages");
        case Host::Revit: return below(paths.user_data_dir, fs::path("Autodesk") / "Revit" / "Addins");
    }
    return {};
}

std::string version_folder_name(Host host, std::string_view version) {
    if (host == Host::SketchUp) return std::string(kSketchUpFolderPrefix) + std::string(version);
    return std::string(version);
}

std::vector<VersionFolder> list_version_folders(const Paths& paths, Host host) {
    return version_folders(paths, host, Scan::Status);
}

LoaderInfo LoaderInfo::make(std::string software, std::string software_version, std::string installed) {
    LoaderInfo info;
    info.software = std::move(software);
    info.software_version = std::move(software_version);
    // Compared before the move on the next line empties the text. Any difference counts, so an
    // installed version newer than the latest known one is also flagged.
    info.needs_update = installed != kLatestLoaderVersion;
    info.installed_loader_version = std::move(installed);
    info.latest_loader_version = kLatestLoaderVersion;
    return info;
}

// A version without a loader has needs_update false; that it lacks one shows only in
// loader_installed.
VersionLoaderStatus make_version_status(std::string version, std::optional<std::string> installed) {
    VersionLoaderStatus s;
    s.version = std::move(version);
    s.loader_installed = installed.has_value();
    s.needs_update = installed.has_value() && *installed != kLatestLoaderVersion;
    s.installed_loader_version = std::move(installed);
    s.latest_loader_version = kLatestLoaderVersion;
    return s;
}

std::string compute_overall_status(const std::vector<VersionLoaderStatus>& versions) {
    if (versions.empty()) return "not_detected";
    auto installed = std::count_if(versions.begin(), versions.end(), [](const auto& v) { return v.loader_installed; });
    if (installed == 0) return "not_installed";
    // Tested before staleness, so of three versions with two loaders, one of them outdated, the
    // result is "partial" and not "needs_update".
    if (static_cast<std::size_t>(installed) < versions.size()) return "partial";
    bool stale = std::any_of(versions.begin(), versions.end(), [](const auto& v) { return v.needs_update; });
    return stale ? "needs_update" : "up_to_date";
}

AllLoaderStatus get_all_loader_statuses(const Paths& paths, ProgramProbe probe) {
    AllLoaderStatus all;
    for (Host host : kHosts) {
        SoftwareLoaderStatus s;
        s.software = storage::to_string(host);
        for (auto& folder : version_folders(paths, host, Scan::Status, probe))
            s.versions.push_back(
                make_version_status(folder.version, installed_version(host, folder.path, Scan::Status)));
        s.overall_status = compute_overall_status(s.versions);
        all.statuses.push_back(std::move(s));
    }
    return all;
}

// Unlike the status scan, this leaves out version folders without a loader, and hosts where none
// is found do not appear at all.
LoaderCheckResult check_all_loader_versions(const Paths& paths, ProgramProbe probe) {
    LoaderCheckResult result;
    for (Host host : kHosts) {
        for (auto& folder : version_folders(paths, host, Scan::Check, probe)) {
            if (auto v = installed_version(host, folder.path, Scan::Check))
                result.loaders.push_back(
                    LoaderInfo::make(std::string(storage::display_name(host)), folder.version, *v));
        }
    }
    return result;
}

// The key must be followed directly by a blank or the separator, so "version" does not match
// "version_min = 1". The first matching line settles the result, even when it has no separator and
// gives none. For "ext.version = '1.2.0'" the part after '=' is trimmed and unquoted to 1.2.0.
std::optional<std::string> parse_key_value_version(std::string_view content, std::string_view key, char separator) {
    const std::string with_blank = std::string(key) + ' ';
    const std::string with_sep = std::string(key) + separator;
    for (std::string_view line : text::split(content, '\n')) {
        line = text::trim(line);
        if (!line.starts_with(with_blank) && !line.starts_with(with_sep)) continue;
        auto first = line.find(separator);
        if (first == std::string_view::npos) return std::nullopt;
        auto rest = line.substr(first + 1);
        auto second = rest.find(separator);
        std::string_view value = text::trim(second == std::string_view::npos ? rest : rest.substr(0, second));
        value = strip_char(strip_char(value, '"'), '\'');
        return std::string(value);
    }
    return std::nullopt;
}

std::optional<std::string> parse_addin_version(std::string_view content) {
    constexpr std::string_view open = "<Version>", close = "</Version>";
    auto start = content.find(open);
    if (start == std::string_view::npos) return std::nullopt;
    start += open.size();
    // Searching from behind the opening tag keeps a closing tag that stands earlier in the text
    // from being paired with it.
    auto end = content.find(close, start);
    if (end == std::string_view::npos) return std::nullopt;
    auto value = text::trim(content.substr(start, end - start));
    if (value.empty()) return std::nullopt;
    return std::string(value);
}

std::optional<std::uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
        // Checked after every digit, so the value is at most 4294967295 before the next
        // multiplication and the 64-bit sum cannot overflow, however long the text. "4294967296"
        // is refused.
        if (value > 0xFFFFFFFFull) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

json::OJson to_json(const VersionLoaderStatus& s) {
    json::OJson j = json::OJson::object();
    j["version"] = s.version;
    j["loader_installed"] = s.loader_installed;
    // A missing loader is written as null, so the key is present in every record.
    j["installed_loader_version"] =
        s.installed_loader_version ? json::OJson(*s.installed_loader_version) : json::OJson(nullptr);
    j["latest_loader_version"] = s.latest_loader_version;
    j["needs_update"] = s.needs_update;
    return j;
}

json::OJson to_json(const SoftwareLoaderStatus& s) {
    json::OJson versions = json::OJson::array();
    for (const auto& v : s.versions) versions.push_back(to_json(v));
    json::OJson j = json::OJson::object();
    j["software"] = s.software;
    j["versions"] = std::move(versions);
    j["overall_status"] = s.overall_status;
    return j;
}

json::OJson to_json(const AllLoaderStatus& all) {
    json::OJson list = json::OJson::array();
    for (const auto& s : all.statuses) list.push_back(to_json(s));
    json::OJson j = json::OJson::object();
    j["statuses"] = std::move(list);
    return j;
}

json::OJson to_json(const LoaderInfo& info) {
    json::OJson j = json::OJson::object();
    j["software"] = info.software;
    j["software_version"] = info.software_version;
    j["installed_loader_version"] = info.installed_loader_version;
    j["latest_loader_version"] = info.latest_loader_version;
    j["needs_update"] = info.needs_update;
    return j;
}

json::OJson to_json(const LoaderCheckResult& result) {
    json::OJson list = json::OJson::array();
    for (const auto& l : result.loaders) list.push_back(to_json(l));
    json::OJson j = json::OJson::object();
    j["loaders"] = std::move(list);
    return j;
}

}  // namespace corvanta::loader_manager
