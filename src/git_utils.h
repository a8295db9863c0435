// Running git for one tool's repository and reading what it prints.
//
// Every run addresses the tool's own repository explicitly (--git-dir and
// --work-tree), with the environment variables that could point git at
// another repository removed, the file-system monitor and signing off, no
// terminal prompt, a null standard input and a time-out; so a tool folder that
// lies inside some other repository never reports or changes that one.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/process.h"
#include "util/result.h"

namespace corvanta::git_utils {

namespace fs = std::filesystem;

// Committer identity of every tool repository (also passed on the command
// line of each commit, so a machine without a git identity still commits).
inline constexpr const char* kCommitterName = "Corvanta";
inline constexpr const char* kCommitterEmail = "tools@corvanta.invalid";
inline constexpr std::chrono::seconds kGitTimeout{120};
inline constexpr std::chrono::seconds kProbeTimeout{10};

// The program "git" with the cleaned environment and no arguments.
process::Spec create_git_command();
// create_git_command for the repository of tool_dir: the addressing and
// safety options first, then args; runs in tool_dir.
process::Spec git_command_for(const fs::path& tool_dir, const std::vector<std::string>& args);

// Runs git in tool_dir. The error is the reason git could not be started;
// a git that ran (succeeded or failed) gives its output. Before the first of
// this process's runs in a folder, lock files that no git program holds (left
// by a git killed with an earlier run of the application) are removed, with a
// warning in the log. Threads: any.
Result<process::Output> run_git(const fs::path& tool_dir, const std::vector<std::string>& args);
// "git --version" in the current directory (the availability probe).
Result<process::Output> run_git_version();

// The text a failed run reports: its standard error, or its standard output
// when the error output is empty (git reports some refusals there only), as
// UTF-8 with invalid bytes replaced.
std::string failure_text(const process::Output& out);
std::string output_text(std::string_view bytes);
// output_text without leading and trailing white space.
std::string trimmed_text(std::string_view bytes);

// Commits reachable from HEAD in folder's own repository; none when git
// fails or prints no number.
std::optional<uint64_t> get_git_commit_count(const fs::path& folder);

// One version as the front end receives it.
struct GitVersion {
    std::string commit_hash;
    std::string message;
    int64_t timestamp = 0;
    int32_t version_number = 0;
    json::OJson to_json() const;  // commitHash, message, timestamp, versionNumber
};

inline constexpr int kMaxVersions = 50;
// The arguments of the log run whose output parse_log reads.
std::vector<std::string> log_arguments();
// Records of "git log -z" in the format of log_arguments, numbered from 1.
std::vector<GitVersion> parse_log(std::string_view out);
// A decimal signed 64-bit number with an optional sign, nothing else.
std::optional<int64_t> parse_i64(std::string_view text);

// A full object name: 40 (SHA-1) or 64 (SHA-256) hexadecimal digits.
bool is_full_hash(std::string_view text);

}  // namespace corvanta::git_utils
