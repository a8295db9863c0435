// The agent's command line: program, arguments and environment of its child
// process.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "util/process.h"

namespace corvanta {
class App;
}  // namespace corvanta

namespace corvanta::claude_process {

namespace fs = std::filesystem;

// True when the program is a Node.js script: a .js/.mjs/.cjs extension, or no
// extension and a first line "#!...node...".
bool is_node_script(const fs::path& program);

// The agent's child-process command, described but not started: program (the
// agent itself, or node with the script first), arguments, environment
// changes (on top of the inherited environment), working folder, three pipes
// and an own process group. Never fails; a problem only leaves a setting out.
// Runs "npm config get prefix" (blocking) unless its answer is remembered for
// the same program, PATH and npm file, and reads the mode from the store.
process::Spec create_claude_command(const std::string& program, const std::vector<std::string>& args,
                                    const std::string& working_folder, App& app,
                                    const std::optional<std::string>& bedrock_token);

// Asks npm for its prefix now, for the commands of this program, unless the
// answer is remembered already (blocking; the start does it ahead of a run).
void remember_npm_prefix(const std::string& program);

}  // namespace corvanta::claude_process
