/*
 * Builds a small machine out of shell scripts in a temp folder, so that the search for the agent
 * program runs real processes with known answers. FakeMachine makes the folders and the default
 * scripts, roots() points the search at them, and a test changes an answer by having a script
 * written anew. The rest edits the stored settings and reads back environment listings.
 */
#include "support/claude_fakes.h"

#include <gtest/gtest.h>

#include <fstream>
#include <stdexcept>

#include "util/text.h"

namespace corvanta::testing {

void write_script(const fs::path& path, const std::string& body) {
    fs::create_directories(path.parent_path());
    {
        // The inner block closes the stream before the script can be run; Linux refuses to execute
        // a file that is still open for writing.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << "#!/bin/sh\n" << body << "\n";
        if (!out) throw std::runtime_error("cannot write " + path.string());
    }
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
}

// Wraps text in single quotes, inside which the shell expands nothing. A quote in the text closes
// the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
static std::string sh_quote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

void write_fake_claude(const fs::path& path, const std::string& version_line, int exit_code) {
    write_script(path, "if [ \"$1\" = --version ]; then printf '%s\\n' " + sh_quote(version_line) + "; exit " +
                           std::to_string(exit_code) + "; fi\nexit 0");
}

FakeMachine::FakeMachine(const fs::path& root_, const fs::path& home_)
    : root(root_),
      home(home_),
      bin(root_ / "bin"),
      usr_local_bin(root_ / "sys" / "usr-local-bin"),
      usr_bin(root_ / "sys" / "usr-bin"),
      opt_homebrew_bin(root_ / "sys" / "opt-homebrew-bin") {
    for (const auto& dir : {home, bin, usr_local_bin, usr_bin, opt_homebrew_bin}) fs::create_directories(dir);
    fake_which("", 1);
    write_script(bin / "npm", "exit 1");
}

claude_binary::SearchRoots FakeMachine::roots() const {
    claude_binary::SearchRoots r;
    r.home_env = home.string();
    r.home = home;
    r.path_env = bin.string() + ":/usr/bin:/bin";
    r.system_candidates = {usr_local_bin / "claude", usr_bin / "claude", opt_homebrew_bin / "claude"};
    r.npm_fixed_dirs = {usr_local_bin, usr_bin};
    // The usr-local folder is also in the two lists above, so a program placed there can be found
    // by more than one route.
    r.homebrew_candidates = {opt_homebrew_bin / "claude", usr_local_bin / "claude"};
    r.probe_timeout = std::chrono::milliseconds(5000);
    return r;
}

void FakeMachine::fake_which(const std::string& output, int code) {
    // Rewriting the script leaves the calls file alone, so its lines add up across several
    // fake_which() calls.
    write_script(bin / "which", "echo \"$@\" >> " + sh_quote(calls_file().string()) + "\nprintf '%s\\n' " +
                                    sh_quote(output) + "\nexit " + std::to_string(code));
}

void FakeMachine::fake_npm_prefix(const fs::path& prefix) {
    write_script(bin / "npm", "if [ \"$*\" = 'config get prefix' ]; then echo " + sh_quote(prefix.string()) +
                                  "; exit 0; fi\nexit 1");
}

void set_setting(App& app, const std::string& key, const json::Json& value) {
    auto store = app.store();
    // A failed ASSERT returns from this helper only; the calling test goes on, marked as failed.
    ASSERT_TRUE(store.ok()) << store.error();
    ASSERT_TRUE((*store)
                    ->update("settings",
                             [&](json::Json& v) {
                                 if (!v.is_object()) v = json::Json::object();
                                 v[key] = value;
                                 return Status{};
                             })
                    .ok());
}

std::map<std::string, std::string> parse_env_block(const std::string& block, char sep) {
    std::map<std::string, std::string> env;
    for (auto entry : text::split(block, sep))
        if (auto eq = entry.find('='); eq != std::string_view::npos)
            env[std::string(entry.substr(0, eq))] = std::string(entry.substr(eq + 1));
    return env;
}

}  // namespace corvanta::testing
