// Finding the agent program (`claude`): every installed copy, its version, the
// choice among them, and the remembered choice in the store's settings.
//
// Synchronous: it starts outside programs (`which`, `npm`, each candidate with
// "--version" or "--help") and waits for each, bounded by a time-out. It keeps
// nothing in memory between calls. Persistent: settings.claudeBinaryPath in
// the store, and the remembered probe answers (below) in a file of their own.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "contract_names.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta {
class App;
}

namespace corvanta::claude_binary {

namespace fs = std::filesystem;

inline constexpr const char* kLogTarget = "corvanta_lib::claude_binary";

// One found copy of the program.
struct ClaudeInstallation {
    std::string path;  // as the search produced it (not canonicalised)
    std::optional<std::string> version;
    std::string source;  // "which", "nvm (<node version>)", "local-bin", "system", "npm", "homebrew"
    std::string installation_type = "System";

    // {path, version (null when absent), source, installation_type}, in that order.
    json::OJson to_json() const;
    // Debug rendering for log records:
    // ClaudeInstallation { path: "...", version: Some("..."), source: "...", installation_type: "System" }
    std::string debug_string() const;

    bool operator==(const ClaudeInstallation&) const = default;
};

// Where the search looks and how it runs its probes. The application uses
// from_environment(); tests point every root at a temp tree.
struct SearchRoots {
    // The HOME variable, for the nvm stage (unset: stage skipped).
    std::optional<std::string> home_env;
    // The user's home folder as the platform reports it (none: the user
    // folders are skipped). Also the working folder of every probe.
    std::optional<fs::path> home;
    // PATH given to the probes (`which`, `npm`, the candidates).
    std::string path_env;
    // System folders of the "system" stage, in order.
    std::vector<fs::path> system_candidates;
    // Fixed folders searched for "claude" after the npm and user folders.
    std::vector<fs::path> npm_fixed_dirs;
    // Candidates of the "homebrew" stage, in order.
    std::vector<fs::path> homebrew_candidates;
    // Bound on every probe; a probe still running then is ended.
    std::chrono::milliseconds probe_timeout{10000};
    // The file of remembered probe answers (none: every probe runs).
    std::optional<fs::path> probe_cache;

    // HOME, the platform home folder, PATH and the fixed system folders.
    static SearchRoots from_environment();
};

// The roots the commands use: the environment's, with the home folder taken
// from the application's paths and the probe answers remembered in the data
// folder, unless tests installed an override.
SearchRoots roots_for(const App& app);
// Tests only: replaces what roots_for answers (nullopt restores the default).
void set_roots_override_for_tests(std::optional<SearchRoots> roots);

// "Claude Code not found. Please ensure it's installed. For installation
// details, visit: <documentation address>".
std::string not_found_text();

// The path of the program to use: the saved path when it still answers
// "--version" with "claude" in its output, otherwise the preferred installation
// of a fresh search, which is then saved unless the saved entry changed while
// the search ran (a path the user chose meanwhile stays). Calls run one at a
// time, so a call arriving during a search takes that search's saved choice.
// The error is not_found_text().
Result<std::string> find_claude_binary(App& app);
Result<std::string> find_claude_binary(App& app, const SearchRoots& roots);

// Every installation in search order, duplicate paths removed. Never fails.
std::vector<ClaudeInstallation> find_all_claude_installations();
std::vector<ClaudeInstallation> find_all_claude_installations(const SearchRoots& roots);

// The version the program prints for "--version", if any.
std::optional<std::string> get_claude_version(const std::string& path);
std::optional<std::string> get_claude_version(const std::string& path, const SearchRoots& roots);

// The first version-shaped text of an output ("2.1.0-beta.1" from
// "version 2.1.0-beta.1 (build 7)").
std::optional<std::string> extract_version(const std::string& output);

// Preference of a source when neither installation has a version (higher wins).
std::uint8_t source_preference(const std::string& source);

// Numeric pieces of a version text as the choice compares them.
std::vector<std::uint32_t> version_pieces(const std::string& version);
// <0, 0, >0 like a three-way comparison; missing places count as 0.
int compare_versions(const std::string& a, const std::string& b);
// Three-way ordering of two installations (version first, then source).
int compare_installations(const ClaudeInstallation& a, const ClaudeInstallation& b);
// The chosen installation of a non-empty list: the last one that orders at
// least as high as every earlier best.
const ClaudeInstallation& choose(const std::vector<ClaudeInstallation>& installations);

// --- remembered probes ---
//
// The answers of a program's "--version" (standard output) and "--help"
// (standard output and error) are kept in a small file (probe_cache of the
// roots, written atomically) across starts, but only those of probes that
// exited with 0. An answer counts only while the path still names the file
// it came from (links followed: device, inode, size, modification and change
// time); a missing file, or one replaced or changed, is probed again. Threads:
// any; the file is read and written under one process-wide lock.

// The file's name in the application's data folder.
inline constexpr const char* kProbeCacheFileName = "claude-probes.json";

// The program's --help text, if it exits with 0.
std::optional<std::string> program_help(const std::string& path, const SearchRoots& roots);
std::optional<std::string> program_help(App& app, const std::string& path);

// Whether a --help text lists command among the names of its "Commands:"
// section ("plugin|plugins" names two).
bool help_lists_command(const std::string& help, const std::string& command);

// The login command of the chosen installation: "claude auth login" when its
// --help lists `auth`, else "claude login" (also when no program is found).
std::string login_command(App& app);

// The work a first run would otherwise wait for, done ahead: finds the
// program (searching when needed) and reads its --help. Blocking; the start
// runs it on the command pool. Answers the program's path when found.
std::optional<std::string> prepare(App& app);

// Whether the user has a Claude login of their own: a program is found, and
// ANTHROPIC_API_KEY is set and not blank or one of the agent's credential
// files exists in the home folder. Never fails. Log target
// corvanta_lib::claude_process.
bool check_claude_authenticated(App& app);

// The credential files looked for, in order, below a home folder.
std::vector<fs::path> credential_files(const fs::path& home);

// --- installer ---

// Fetches the vendor's install script (verified HTTPS; plain http only to a
// loopback host) to a private temp file and runs it with bash. Calls are
// serialised. Every line the script writes (either stream) is sent as it
// comes as kEventInstallProgress {line}, for the start-up overlay to show.
// Answer "Installation completed successfully.\n" + its output.
Result<std::string> install_claude_code(App& app);
Result<std::string> install_claude_code(App& app, const std::string& script_url);
// Tests only: replaces the script address (nullopt restores the build setting).
void set_install_script_url_for_tests(std::optional<std::string> url);

}  // namespace corvanta::claude_binary
