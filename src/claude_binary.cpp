/*
 * Finds the claude program on this machine, picks one installation and remembers its path in the
 * settings. find_claude_binary first runs the saved path, and only when that does not answer as
 * expected do five search stages append to one list, from which duplicates are dropped and choose
 * takes one entry. SearchRoots carries the home folder, PATH, candidate paths and time limit
 * through these steps, so a test can point the search elsewhere. One static mutex lets a single
 * search run at a time, and the store is written only if the saved entry is still the one read at
 * the start.
 */
#include "claude_binary.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <system_error>

#include <re2/re2.h>

#include "app.h"
#include "build_settings.h"
#include "claude_binary_detail.h"
#include "logger.h"
#include "storage.h"
#include "store.h"
#include "util/files.h"
#include "util/http.h"
#include "util/process.h"
#include "util/text.h"
#include "util/threads.h"

namespace corvanta::claude_binary {

using text::path_text;

namespace detail {

void debug(const std::string& message) { logger::debug(kLogTarget, message); }
void info(const std::string& message) { logger::info(kLogTarget, message); }
void warn(const std::string& message) { logger::warn(kLogTarget, message); }

// A text in double quotes with the escapes of a debug rendering (the same
// rendering the storage layer gives paths).
std::string debug_quoted(std::string_view text) { return storage::quoted_path(std::string(text)); }

// Gives Some("1.2.3") for a value and None without one, so a log line can tell an empty text from
// a missing one.
std::string debug_optional(const std::optional<std::string>& value) {
    return value ? "Some(" + debug_quoted(*value) + ")" : "None";
}

std::string debug_code(const std::optional<int>& code) { return code ? "Some(" + std::to_string(*code) + ")" : "None"; }

// Follows links; a dangling link is not one.
bool is_regular(const fs::path& path) {
    // With an error code instead of an exception, a path that cannot be examined simply counts as
    // not found.
    std::error_code ec;
    return fs::is_regular_file(path, ec);
}

// Keeps an unset variable (none) apart from one set to the empty text; from_environment treats the
// two differently for HOME. The value is copied because a later change of the environment may
// invalidate getenv's pointer.
std::optional<std::string> env(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

// Runs one probe: argument vector, empty input, the home folder as working
// folder (never a workspace), its own process group so that a hung probe is
// ended with everything it started.
Result<process::Output> probe(const std::string& program, std::vector<std::string> args, const SearchRoots& roots) {
    process::Spec spec;
    spec.program = program;
    spec.args = std::move(args);
    std::error_code ec;
    // A home folder that is unset or no longer exists would make a bad working folder for the
    // child, so the root folder takes its place.
    if (roots.home && fs::is_directory(*roots.home, ec)) {
        spec.cwd = *roots.home;
    } else {
        spec.cwd = fs::path("/");
    }
    // The child gets the PATH of the roots, not that of this process, so a test's roots also
    // decide what the child sees as PATH.
    spec.env_set["PATH"] = roots.path_env;
    spec.new_process_group = true;
    auto out = process::run(spec, roots.probe_timeout);
    if (!out.ok()) return out;
    // A timeout arrives as a successful result with a flag. Turning it into an error here means
    // callers need to look only at ok() and the exit status.
    if (out->timed_out) {
        return err("timed out after " + std::to_string(roots.probe_timeout.count()) + " ms");
    }
    return out;
}

}  // namespace detail

using namespace detail;

namespace {

// A function-local static is built on first use, so it does not depend on the order in which other
// files' globals are set up.
std::mutex& override_mutex() {
    static std::mutex m;
    return m;
}
// Hold override_mutex while using the returned reference; roots_for therefore copies the value
// before it lets go of the lock.
std::optional<SearchRoots>& roots_override() {
    static std::optional<SearchRoots> roots;
    return roots;
}

void add(std::vector<ClaudeInstallation>& list, const std::string& path, const std::string& source,
         const SearchRoots& roots) {
    // Finding the version probes the program, so adding an entry can take as long as a probe. An
    // installation without a readable version is still listed, with none as its version.
    list.push_back(ClaudeInstallation{path, get_claude_version(path, roots), source, "System"});
}

// Asks the which program for claude under the PATH of the roots. A failed start, an error status,
// empty output or a path that does not exist merely leaves the list as it was, and the later
// stages go on.
void stage_which(std::vector<ClaudeInstallation>& list, const SearchRoots& roots) {
    debug("Method 1: Checking via 'which'/'where' command...");
    debug("Trying 'which' to find claude binary...");
    auto out = probe("which", {"claude"}, roots);
    bool found = false;
    if (!out.ok()) {
        debug("Error running 'which' command: " + out.error());
    } else {
        // The output comes from another program: broken UTF-8 is made printable, and trimming
        // drops the line end that would otherwise become part of the path.
        std::string stdout_text = text::trimmed(json::sanitize_utf8(out->out));
        std::string stderr_text = text::trimmed(json::sanitize_utf8(out->err));
        bool success = out->status.success();
        debug(std::string("which command: status=") + (success ? "true" : "false") + ", stdout='" + stdout_text +
              "', stderr='" + stderr_text + "'");
        if (success && !stdout_text.empty()) {
            std::string candidate = stdout_text;
            // The alias form of a shell's which: "claude: aliased to /path".
            const std::string alias = "aliased to";
            auto at = stdout_text.find(alias);
            if (stdout_text.starts_with("claude:") && at != std::string::npos) {
                // For "claude: aliased to /opt/x/claude" the text after the phrase is "
                // /opt/x/claude", and trimming leaves the path itself.
                candidate = text::trimmed(std::string_view(stdout_text).substr(at + alias.size()));
            }
            debug("'which' found claude at: " + candidate);
            if (files::path_exists(candidate)) {
                add(list, candidate, "which", roots);
                info("Found Claude via 'which': " + candidate);
                found = true;
            } else {
                warn("Path from 'which' does not exist: " + candidate);
            }
        }
    }
    if (!found) debug("No Claude found via 'which'/'where' command");
}

void stage_nvm(std::vector<ClaudeInstallation>& list, const SearchRoots& roots) {
    debug("Method 2: Checking NVM installations...");
    // This stage works from HOME as the environment gave it, whereas the others use roots.home,
    // which roots_for may replace with the application's own home folder. A value that is not
    // valid UTF-8 skips the stage.
    if (!roots.home_env || !json::is_valid_utf8(*roots.home_env)) return;
    fs::path nvm_dir = fs::path(*roots.home_env) / ".nvm" / "versions" / "node";
    debug("Checking NVM directory: " + debug_quoted(path_text(nvm_dir)));
    std::size_t count = 0;
    std::error_code ec;
    if (fs::exists(nvm_dir, ec)) {
        fs::directory_iterator it(nvm_dir, ec);
        if (ec) {
            debug("Error reading NVM directory: " + ec.message());
        } else {
            // Advancing with an error code does not throw. If reading fails partway, the walk ends
            // and the installations found so far are kept.
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                if (ec) break;
                std::error_code type_ec;
                // symlink_status does not follow links, so a version folder that is itself a link
                // is passed over. The claude file inside may be a link, since is_regular follows
                // it.
                auto status = it->symlink_status(type_ec);
                if (type_ec || !fs::is_directory(status)) continue;
                fs::path candidate = it->path() / "bin" / "claude";
                if (!is_regular(candidate)) continue;
                std::string name = json::sanitize_utf8(it->path().filename().native());
                std::string path = path_text(candidate);
                debug("Found Claude in NVM node " + name + ": " + path);
                // The folder name becomes part of the source, as in "nvm (v20.11.0)", which is why
                // source_preference compares only the beginning.
                add(list, path, "nvm (" + name + ")", roots);
                ++count;
            }
        }
    }
    debug("Found " + std::to_string(count) + " Claude installations in NVM");
}

void stage_standard(std::vector<ClaudeInstallation>& list, const SearchRoots& roots) {
    debug("Method 3: Checking standard system paths...");
    std::size_t count = 0;
    // Without a home folder only the user-specific paths are lost; the system candidates below are
    // still checked.
    if (roots.home) {
        const fs::path& home = *roots.home;
        info("Checking user-specific paths. Home directory: " + path_text(home));
        const fs::path user_candidates[] = {home / ".local" / "bin" / "claude", home / ".claude" / "local" / "claude",
                                            home / "bin" / "claude"};
        for (const auto& candidate : user_candidates) {
            debug("Checking base path: " + path_text(candidate.parent_path()));
            if (!is_regular(candidate)) continue;
            std::string path = path_text(candidate);
            info("Found Claude binary at: " + path);
            add(list, path, "local-bin", roots);
            // list.back() is the entry that add has just appended, so this logs the version found
            // for this very path.
            info("Adding Claude installation: path=" + path + ", version=" + debug_optional(list.back().version));
            ++count;
        }
    } else {
        warn("Could not determine home directory");
    }
    for (const auto& candidate : roots.system_candidates) {
        if (!is_regular(candidate)) continue;
        std::string path = path_text(candidate);
        info("Found Claude binary in standard path: " + path);
        add(list, path, "system", roots);
        ++count;
    }
    debug("Found " + std::to_string(count) + " Claude installations in standard paths");
}

void stage_npm(std::vector<ClaudeInstallation>& list, const SearchRoots& roots) {
    std::vector<fs::path> dirs;
    auto prefix = probe("npm", {"config", "get", "prefix"}, roots);
    // A missing npm or a failed call leaves out just this one folder. A prefix of /opt/node adds
    // /opt/node/bin, which is then searched for claude like the rest.
    if (prefix.ok() && prefix->status.success()) {
        std::string text = text::trimmed(json::sanitize_utf8(prefix->out));
        if (!text.empty()) dirs.push_back(fs::path(text) / "bin");
    }
    if (roots.home) {
        const fs::path& home = *roots.home;
        dirs.push_back(home / ".npm-global" / "bin");
        dirs.push_back(home / "node_modules" / ".bin");
        dirs.push_back(home / ".yarn" / "bin");
        dirs.push_back(home / ".local" / "share" / "pnpm");
    }
    dirs.insert(dirs.end(), roots.npm_fixed_dirs.begin(), roots.npm_fixed_dirs.end());
    // A path here may already be in the list from an earlier stage. It is added again, and the
    // search drops the repeat at the end.
    for (const auto& dir : dirs) {
        fs::path candidate = dir / "claude";
        if (!is_regular(candidate)) continue;
        std::string path = path_text(candidate);
        info("Found Claude binary in npm path: " + path);
        add(list, path, "npm", roots);
    }
}

void stage_homebrew(std::vector<ClaudeInstallation>& list, const SearchRoots& roots) {
    for (const auto& candidate : roots.homebrew_candidates) {
        if (!is_regular(candidate)) continue;
        std::string path = path_text(candidate);
        info("Found Claude binary in homebrew path: " + path);
        add(list, path, "homebrew", roots);
    }
}

}  // namespace

// ---------------------------------------------------------------------------

json::OJson ClaudeInstallation::to_json() const {
    json::OJson out = json::OJson::object();
    out["path"] = path;
    // An unknown version is written as null rather than left out, so the key is present either
    // way.
    out["version"] = version ? json::OJson(*version) : json::OJson(nullptr);
    out["source"] = source;
    out["installation_type"] = installation_type;
    return out;
}

std::string ClaudeInstallation::debug_string() const {
    return "ClaudeInstallation { path: " + debug_quoted(path) + ", version: " + debug_optional(version) +
           ", source: " + debug_quoted(source) + ", installation_type: " + debug_quoted(installation_type) + " }";
}

SearchRoots SearchRoots::from_environment() {
    SearchRoots roots;
    roots.home_env = env("HOME");
    // An empty HOME gives no home folder; otherwise the user candidates would turn into paths
    // relative to the current folder.
    if (roots.home_env && !roots.home_env->empty()) roots.home = fs::path(*roots.home_env);
    // The fallback is for an unset PATH only. One that is set but empty is kept as it is.
    roots.path_env = env("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    // These lists overlap: /usr/local/bin/claude is looked at by the system, npm and homebrew
    // stages. Its entry remains once, under the earliest stage that found it.
    roots.system_candidates = {"/usr/local/bin/claude", "/usr/bin/claude", "/opt/homebrew/bin/claude"};
    roots.npm_fixed_dirs = {"/usr/local/bin", "/usr/bin"};
    roots.homebrew_candidates = {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
    return roots;
}

// An override is returned whole, without the application's paths mixed in. Otherwise the
// environment gives the base, and the application's home and data folder replace or add to it when
// they are not empty.
SearchRoots roots_for(const App& app) {
    {
        std::lock_guard lock(override_mutex());
        if (roots_override()) return *roots_override();
    }
    SearchRoots roots = SearchRoots::from_environment();
    if (!app.paths().home.empty()) roots.home = app.paths().home;
    if (!app.paths().data_dir.empty()) roots.probe_cache = app.paths().data_dir / kProbeCacheFileName;
    return roots;
}

// Passing none removes the override, and roots_for goes back to the environment and the
// application's paths.
void set_roots_override_for_tests(std::optional<SearchRoots> roots) {
    std::lock_guard lock(override_mutex());
    roots_override() = std::move(roots);
}

std::string not_found_text() {
    return std::string("Claude Code not found. Please ensure it's installed. For installation details, visit: ") +
           build::kClaudeDocsUrl;
}

// --- version ---------------------------------------------------------------

std::optional<std::string> extract_version(const std::string& output) {
    // Any Unicode decimal digit counts, as the agent may be localised.
    static const RE2 pattern(R"((\p{Nd}+\.\p{Nd}+\.\p{Nd}+(?:-[a-zA-Z0-9.-]+)?(?:\+[a-zA-Z0-9.-]+)?))");
    // The leftmost match counts: "1.0.24 (Claude Code)" gives "1.0.24", and "v2.1.0-beta.3" gives
    // "2.1.0-beta.3". Three numbers are required, so "1.2" gives none. The text is sanitised first
    // because the pattern is matched as UTF-8.
    std::string text = json::sanitize_utf8(output);
    std::string match;
    if (!RE2::PartialMatch(text, pattern, &match)) return std::nullopt;
    return match;
}

std::optional<std::string> get_claude_version(const std::string& path) {
    return get_claude_version(path, SearchRoots::from_environment());
}

// A program that cannot be run, an error status and output without a version all end as none, with
// the reason in the debug log. Callers therefore treat a missing version as ordinary and not as a
// failure.
std::optional<std::string> get_claude_version(const std::string& path, const SearchRoots& roots) {
    debug("Getting version for Claude binary: " + path);
    auto out = program_probe(path, ProbeKind::Version, roots);
    if (!out.ok()) {
        debug("Failed to execute " + path + " for version check: " + out.error());
        return std::nullopt;
    }
    if (!out->status.success()) {
        debug("Failed to get version for " + path + " - exit code: " + debug_code(out->status.code));
        return std::nullopt;
    }
    std::string text = json::sanitize_utf8(out->out);
    debug("Raw version output: " + debug_quoted(text));
    auto version = extract_version(text);
    if (version) {
        debug("Extracted version: " + debug_quoted(*version));
    } else {
        debug("No version found in output");
    }
    debug("Successfully got version for " + path + ": " + debug_optional(version));
    return version;
}

// --- choice ----------------------------------------------------------------

std::uint8_t source_preference(const std::string& source) {
    if (source == "which") return 1;
    if (source == "homebrew") return 2;
    if (source == "system") return 3;
    // Compared by prefix because the text goes on with the node version. A source not named here
    // gets 10.
    if (source.starts_with("nvm")) return 4;
    if (source == "local-bin") return 5;
    if (source == "npm") return 6;
    return 10;
}

std::vector<std::uint32_t> version_pieces(const std::string& version) {
    // Takes the digits at the start of each dot-separated piece: "1.0.10-rc.2" splits into 1, 0,
    // "10-rc" and 2 and gives 1, 0, 10, 2. A piece without leading digits is left out instead of
    // counting as 0, so "1.x.3" gives 1, 3.
    static const RE2 numeric_run(R"(^(\p{N}*))");
    std::vector<std::uint32_t> pieces;
    const std::string text = json::sanitize_utf8(version);
    for (std::string_view piece : text::split(text, '.')) {
        std::string run;
        RE2::PartialMatch(piece, numeric_run, &run);
        // The run was matched with any Unicode number character, so a piece that mixes ASCII
        // digits with others fails this test and is dropped whole, not read up to the first
        // foreign digit.
        bool ascii = !run.empty() && std::all_of(run.begin(), run.end(), [](char c) { return c >= '0' && c <= '9'; });
        if (ascii) {
            // Leading zeros do not count against the 32-bit range ("0000000000042" is 42).
            std::uint64_t n = 0;
            bool fits = true;
            for (char c : run) {
                n = n * 10 + static_cast<std::uint64_t>(c - '0');
                // Checked after each digit, so n is at most 4294967295 before it is multiplied by
                // ten and the 64-bit value cannot overflow however long the run is. A larger
                // number drops its piece.
                if (n > 0xFFFFFFFFull) {
                    fits = false;
                    break;
                }
            }
            if (fits) pieces.push_back(static_cast<std::uint32_t>(n));
        }
    }
    return pieces;
}

int compare_versions(const std::string& a, const std::string& b) {
    auto pa = version_pieces(a);
    auto pb = version_pieces(b);
    std::size_t n = std::max(pa.size(), pb.size());
    for (std::size_t i = 0; i < n; ++i) {
        // The shorter version is filled up with zeros, so "1.2" equals "1.2.0". Pieces are
        // compared as numbers, which puts "1.10.0" above "1.9.9" where a text comparison would
        // not.
        std::uint32_t x = i < pa.size() ? pa[i] : 0;
        std::uint32_t y = i < pb.size() ? pb[i] : 0;
        if (x != y) return x < y ? -1 : 1;
    }
    return 0;
}

int compare_installations(const ClaudeInstallation& a, const ClaudeInstallation& b) {
    // Two known versions are compared by version alone, and a known version ranks above an unknown
    // one. The source is looked at only when both versions are unknown.
    if (a.version && b.version) return compare_versions(*a.version, *b.version);
    if (a.version) return 1;
    if (b.version) return -1;
    int pa = source_preference(a.source);
    int pb = source_preference(b.source);
    return pa == pb ? 0 : (pa < pb ? -1 : 1);
}

const ClaudeInstallation& choose(const std::vector<ClaudeInstallation>& installations) {
    // The list must not be empty, as front() has no meaning then. The result refers into the
    // caller's list and lives only as long as that list does.
    const ClaudeInstallation* best = &installations.front();
    for (std::size_t i = 1; i < installations.size(); ++i) {
        // With >= a later entry replaces an equal earlier one: of two installations with version
        // 1.2.0, the one further down the list is chosen.
        if (compare_installations(installations[i], *best) >= 0) best = &installations[i];
    }
    return *best;
}

// --- search ----------------------------------------------------------------

std::vector<ClaudeInstallation> find_all_claude_installations() {
    return find_all_claude_installations(SearchRoots::from_environment());
}

std::vector<ClaudeInstallation> find_all_claude_installations(const SearchRoots& roots) {
    info("Starting comprehensive Claude installation search...");
    std::vector<ClaudeInstallation> found;
    // The order of the stages matters twice: it decides which source a file found repeatedly
    // keeps, and which of several equal entries choose meets last.
    stage_which(found, roots);
    stage_nvm(found, roots);
    stage_standard(found, roots);
    stage_npm(found, roots);
    stage_homebrew(found, roots);

    // A file found by several stages stays under the first one.
    std::vector<ClaudeInstallation> unique;
    std::set<std::string> seen;
    for (auto& installation : found) {
        // insert copies the path before the entry is moved away, and its second value is true only
        // for a path not seen before. Paths are compared as text, so a link and its target remain
        // two entries.
        if (seen.insert(installation.path).second) unique.push_back(std::move(installation));
    }
    return unique;
}

Result<std::string> find_claude_binary(App& app) { return find_claude_binary(app, roots_for(app)); }

namespace {

// The entry settings.claudeBinaryPath as stored (none when settings is no
// object or has no such entry).
std::optional<json::Json> path_entry(const json::Json& settings) {
    if (!settings.is_object()) return std::nullopt;
    // An entry stored as null is returned as a JSON null, not as none, so the later comparison can
    // tell it from a missing entry.
    auto it = settings.find("claudeBinaryPath");
    if (it == settings.end()) return std::nullopt;
    return *it;
}

}  // namespace

Result<std::string> find_claude_binary(App& app, const SearchRoots& roots) {
    // One call at a time: a call that arrives while another searches (the
    // start's preparation and the page's first check) waits and then finds
    // that search's choice saved, instead of searching a second time.
    static std::mutex calls;
    std::lock_guard one_at_a_time(calls);

    info("Searching for claude binary...");
    auto store = app.store();
    std::optional<json::Json> entry_before;
    std::optional<std::string> saved;
    if (store.ok()) {
        // The entry is kept exactly as stored, even if it is not a text, because it is compared
        // again before writing. Only a text is tried as a path.
        entry_before = path_entry((*store)->get("settings").value_or(json::Json()));
        if (entry_before && entry_before->is_string()) saved = text::trimmed(entry_before->get<std::string>());
    }

    if (saved) {
        const std::string& path = *saved;
        debug("Verifying Claude binary: " + path);
        // None of the failures below ends the call; each one is logged and leads on to the full
        // search.
        auto out = program_probe(path, ProbeKind::Version, roots);
        if (!out.ok()) {
            warn("Failed to execute binary at " + path + ": " + out.error());
        } else if (!out->status.success()) {
            warn("Binary at " + path + " failed to execute: exit code " + debug_code(out->status.code));
        } else {
            std::string text = json::sanitize_utf8(out->out);
            // Lower-casing lets "2.0.1 (Claude Code)" pass the search for "claude". The lambda
            // takes an unsigned char because tolower is undefined for negative values, which bytes
            // above 127 could become.
            std::transform(text.begin(), text.end(), text.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            // A clean exit is not enough, since some other program at the saved path could also
            // end with success.
            if (text.find("claude") != std::string::npos) {
                info("Using saved Claude path from store: " + path);
                // A saved path that works is used without looking at other installations, so a
                // newer version elsewhere does not displace it.
                return path;
            }
            warn("Binary at " + path + " did not return 'claude' in version output");
        }
    }

    auto installations = find_all_claude_installations(roots);
    for (const auto& installation : installations) {
        info("Found Claude installation: " + installation.debug_string());
    }
    if (installations.empty()) {
        logger::error(kLogTarget, "Could not find claude binary in any location");
        return err(not_found_text());
    }
    // A reference into installations, used down to the last line; the list must not be changed or
    // moved from in between.
    const ClaudeInstallation& chosen = choose(installations);
    info("Selected Claude at: " + chosen.path + " (" + chosen.source + ")");

    if (store.ok()) {
        // Read, compare and write in one operation under the store's lock: a
        // path saved while the search ran (the user's choice) is kept.
        std::optional<json::Json> entry_now;
        auto saved_status = (*store)->update("settings", [&](json::Json& settings) -> Status {
            entry_now = path_entry(settings);
            // The error gives up this write. Its text is not logged, because the same comparison
            // after the update recognises the case and reports it as a kept path.
            if (entry_now != entry_before) return err("changed meanwhile");
            // Settings that are missing or not an object cannot take a key, so they are replaced
            // by an empty object. In an existing object only claudeBinaryPath is changed.
            if (!settings.is_object()) settings = json::Json::object();
            settings["claudeBinaryPath"] = chosen.path;
            return {};
        });
        if (entry_now != entry_before) {
            info("Kept the Claude path saved during the search (" + json::dump(entry_now.value_or(json::Json())) +
                 "); not saving the discovered " + chosen.path);
        } else if (!saved_status.ok()) {
            warn("Failed to save discovered Claude path to store: " + saved_status.error());
        } else {
            info("Saved discovered Claude path to store: " + chosen.path);
        }
    }
    // The discovered path is returned whether or not it was saved. A store that could not be
    // opened or written costs a new search on the next call, not this result.
    return chosen.path;
}

// Finds the program and then asks for its help output, whose result is discarded, so a failing
// help call does not change the answer. None means only that no installation was found.
std::optional<std::string> prepare(App& app) {
    info("Preparing Claude Code for the first run");
    auto path = find_claude_binary(app);
    if (!path.ok()) return std::nullopt;
    (void)program_help(app, *path);
    return *path;
}

}  // namespace corvanta::claude_binary
