// The updater service: checks the update manifest, downloads a package,
// verifies its Minisign signature against the packaged public key and swaps the
// installed application folder for the package's contents. No GTK here.
//
// The manifest (`latest.json`) is a JSON object:
//   {"version": "1.3.0", "notes": "...", "date": "2026-12-01T00:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../corvanta.tar.gz",
//                                   "signature": "<text of the .minisig file>"},
//                  "darwin-aarch64": {...}, "windows-x86_64": {...}}}
// On Linux a package is a gzip'd tar of the application folder's contents
// (the executable, prompts/, loaders/) at the archive's root. Its signature's
// trusted comment names the version ("version:1.3.0", among blank-separated
// words): a package is installed only when that signed version is the
// offered one and newer than the running one, so an older signed package
// cannot be passed off under a newer number.
//
// Only an application folder that the installer made and marked as its own
// (kInstallMarker inside it) is ever replaced; any other start (a build tree,
// a copied executable) refuses to update and touches nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "util/result.h"

namespace corvanta::updates {

// The log target of updates, the service's records and the commands' alike.
inline constexpr const char* kLogTarget = "corvanta_lib::updater";

// The file that marks a folder as an installed Corvanta application folder.
inline constexpr const char* kInstallMarker = ".corvanta-install";

// Semantic versions (2.0.0 precedence; build metadata ignored).
struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::vector<std::string> pre_release;
    std::string text;
    static std::optional<SemVer> parse(std::string_view text);
};
int compare(const SemVer& a, const SemVer& b);  // <0, 0, >0 by precedence

struct Settings {
    std::vector<std::string> endpoints;  // the manifest address (first one used)
    std::string pubkey;                  // base64 of the Minisign key file (or the file text)
    std::string current_version;         // the running application's version
    std::filesystem::path install_dir;   // the installed application folder
    std::string executable_name;         // must be present in a package
    std::string target;                  // platform entry of the manifest
    long connect_timeout_ms = 15000;
    long manifest_timeout_ms = 30000;
    long package_timeout_ms = 30 * 60 * 1000;
    std::uint64_t max_manifest_bytes = 1024 * 1024;
    std::uint64_t max_package_bytes = 1024ull * 1024 * 1024;
};

// The platform entry name of this build ("linux-x86_64", "linux-aarch64").
std::string current_target();

// The version named by a trusted comment ("version:<text>"), if any.
std::optional<std::string> signed_version(std::string_view trusted_comment);

// The packaged update settings. The frame calls this once at start with the
// packaged configuration's endpoints, public key and version.
void set_packaged_settings(std::vector<std::string> endpoints, std::string pubkey, std::string version);
// The packaged settings with the folder and name of the running executable,
// as it was at start (the first of these calls): after an update the old
// executable lives on only in the removed old folder.
Settings packaged_settings();

// Removes the staging folders (".<folder name>.update-" and six characters,
// beside install_dir) that installs killed before their end left behind, each
// with an info record; only beside a folder the installer marked. Called at
// start, while this instance holds its lock, and by every install before it
// begins and when it ends, however it ends. Threads: any (installs wait).
void remove_stale_staging(const std::filesystem::path& install_dir);

struct Offer {
    std::string version;  // the offered version text
    std::string notes;
    std::string date;
    std::string url;
    std::string signature;  // the Minisign signature file's text
};

struct DownloadEvents {
    // A received piece: its length and the announced total (none when the
    // server announced none or announced 0).
    std::function<void(std::uint64_t piece, std::optional<std::uint64_t> total)> on_piece;
    std::function<void()> on_finished;  // once, after the last piece
};

class Updater {
public:
    virtual ~Updater() = default;
    virtual const std::string& current_version() const = 0;
    // Nothing when the offered version (for this platform) is not newer.
    virtual Result<std::optional<Offer>> check() = 0;
    // Downloads, verifies and installs; nothing is replaced unless every step
    // succeeded. Installs are serialised process-wide.
    virtual Status download_and_install(const Offer& offer, const DownloadEvents& events) = 0;
};

// Set-up: validates the endpoint and the public key (fails closed).
Result<std::unique_ptr<Updater>> create_updater(const Settings& settings);

using UpdaterFactory = std::function<Result<std::unique_ptr<Updater>>()>;
// create_updater over packaged_settings().
UpdaterFactory packaged_factory();

}  // namespace corvanta::updates
