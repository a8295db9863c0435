/*
 * Tells which command logs the user in and whether a login seems to be present. Both answers start
 * from find_claude_binary; the first then reads the program's help through program_help, the
 * second looks at an environment variable and at files below the home folder. Neither reports an
 * error to its caller: without a program the first gives the default command and the second gives
 * false.
 */
#include "claude_binary_detail.h"

#include "app.h"
#include "claude_names.h"
#include "logger.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"

namespace corvanta::claude_binary {

using namespace detail;
using text::path_text;

std::string login_command(App& app) {
    auto path = find_claude_binary(app);
    std::string command = "claude login";
    if (path.ok()) {
        auto help = program_help(app, *path);
        // Help that could not be read counts like help that lists no "auth" command: the default
        // stays.
        if (help && help_lists_command(*help, "auth")) command = "claude auth login";
        info("Login command of " + *path + ": " + command);
    }
    return command;
}

// --- login check -----------------------------------------------------------

std::vector<fs::path> credential_files(const fs::path& home) {
    return {home / ".config" / "claude" / "auth.json", home / ".claude" / "auth.json", home / ".claude" / "config.json",
            // Where the agent keeps its login on Linux.
            home / ".claude" / ".credentials.json"};
}

bool check_claude_authenticated(App& app) {
    logger::info(claude_process::kTarget, "Checking Claude Code authentication status");
    SearchRoots roots = roots_for(app);
    auto path = find_claude_binary(app, roots);
    if (!path.ok()) {
        logger::warn(claude_process::kTarget, "Claude binary not found: " + path.error());
        return false;
    }
    logger::info(claude_process::kTarget, "Claude binary found at: " + *path);

    // A key that is blank or not valid UTF-8 counts as unset, and the search goes on with the
    // files.
    if (auto key = env("ANTHROPIC_API_KEY"); key && json::is_valid_utf8(*key) && !text::trimmed(*key).empty()) {
        logger::info(claude_process::kTarget, "Found ANTHROPIC_API_KEY environment variable");
        return true;
    }

    if (roots.home) {
        for (const auto& file : credential_files(*roots.home)) {
            std::string shown = debug_quoted(path_text(file));
            logger::debug(claude_process::kTarget, "Checking for auth file at: " + shown);
            // Existence alone decides: the content is not opened, and the first file found ends
            // the search.
            if (files::path_exists(file)) {
                logger::info(claude_process::kTarget, "Found auth file at: " + shown);
                logger::info(claude_process::kTarget, "Found Claude auth configuration file");
                return true;
            }
        }
    }
    logger::warn(claude_process::kTarget, "No Claude authentication method found");
    return false;
}

}  // namespace corvanta::claude_binary
