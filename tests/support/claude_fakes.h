// Fakes for the agent-program tests: executable scripts standing in for
// `claude`, `which` and `npm`, a temp machine layout that the search roots
// point at, the settings a run reads and the environment it got (log
// capture: support/log_capture.h).
#pragma once

#include "support/log_capture.h"

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "claude_binary.h"
#include "logger.h"
#include "util/json.h"

namespace corvanta::testing {

namespace fs = std::filesystem;

// Writes an executable /bin/sh script (0755) with the given body.
void write_script(const fs::path& path, const std::string& body);

// A fake agent: for "--version" it prints version_line on standard output and
// exits with exit_code.
void write_fake_claude(const fs::path& path, const std::string& version_line, int exit_code = 0);

// A machine in a temp folder: home/, bin/ (the probes' PATH, ahead of
// /usr/bin:/bin), sys/ (stand-ins for /usr/local/bin, /usr/bin,
// /opt/homebrew/bin). Starts with a `which` that finds nothing and an `npm`
// that fails, so nothing of the real machine leaks in.
struct FakeMachine {
    explicit FakeMachine(const fs::path& root, const fs::path& home);
    fs::path root, home, bin, usr_local_bin, usr_bin, opt_homebrew_bin;

    claude_binary::SearchRoots roots() const;
    // `which claude` prints output and exits with code; each run appends a
    // line to calls_file().
    void fake_which(const std::string& output, int code = 0);
    void fake_npm_prefix(const fs::path& prefix);
    fs::path calls_file() const { return root / "which-calls"; }
};

// Sets one key of the settings object in the app's store file (an object is
// made when the settings are none).
void set_setting(App& app, const std::string& key, const json::Json& value);

// The NAME=value entries of an environment listing, split at sep ('\n' for
// env's output, '\0' for env -0's).
std::map<std::string, std::string> parse_env_block(const std::string& block, char sep);

}  // namespace corvanta::testing
