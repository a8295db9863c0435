// Process trees on Linux, read from /proc: a process's parent, and every
// process that descends from one, also those that started sessions or
// process groups of their own.
//
// Errors: none reported; a process that ends while it is looked at is left
// out. Threads: any (each call reads /proc afresh).
#pragma once

#include <sys/types.h>
#include <optional>
#include <string>
#include <vector>

namespace corvanta::process {

// The parent's id, from /proc/<pid>/stat; none when the process is gone.
std::optional<pid_t> parent_of(pid_t pid);

// Whether the process exists and has not yet ended (a zombie has ended).
bool is_alive(pid_t pid);

// Every process below `root` (children, their children, ...), zombies
// included, in no fixed order; `root` itself is not among them.
std::vector<pid_t> descendants_of(pid_t root);

// The ids of the live processes whose command line (arguments joined by
// blanks) is exactly `command_line`.
std::vector<pid_t> find_by_command_line(const std::string& command_line);

}  // namespace corvanta::process
