// What the files of the agent program's search share: its log records, the
// debug renderings they use, and running a probe (remembered or not). Only
// claude_binary.cpp, claude_probe_cache.cpp, claude_login.cpp and
// claude_install.cpp include this.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "claude_binary.h"
#include "util/process.h"
#include "util/result.h"

namespace corvanta::claude_binary::detail {

void debug(const std::string& message);
void info(const std::string& message);
void warn(const std::string& message);

// A text in double quotes with the escapes of a debug rendering (the same
// rendering the storage layer gives paths).
std::string debug_quoted(std::string_view text);
std::string debug_optional(const std::optional<std::string>& value);
std::string debug_code(const std::optional<int>& code);

// Follows links; a dangling link is not one.
bool is_regular(const fs::path& path);

std::optional<std::string> env(const char* name);

// Runs one probe: argument vector, empty input, the home folder as working
// folder (never a workspace), its own process group so that a hung probe is
// ended with everything it started.
Result<process::Output> probe(const std::string& program, std::vector<std::string> args, const SearchRoots& roots);

// The probes whose answers are kept, by the key of their answer.
enum class ProbeKind { Version, Help };

// Runs `path --version` or `path --help`, or answers what the same file
// answered before. The answer is the standard output (and, for --help, the
// standard error after it) of a run that exited with 0; only such runs are
// remembered. A failure to start and a time-out are errors, as for probe().
Result<process::Output> program_probe(const std::string& path, ProbeKind kind, const SearchRoots& roots);

}  // namespace corvanta::claude_binary::detail
