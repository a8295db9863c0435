// The remembered answers of the agent program's --version and --help probes,
// and what the help text says about its commands.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "claude_binary.h"
#include "support/claude_discovery.h"
#include "support/claude_fakes.h"
#include "support/support.h"

namespace cb = corvanta::claude_binary;
using namespace corvanta;
using namespace corvanta::testing;
using logger::Level;

// --- remembered probes -------------------------------------------------------

namespace {

// A stand-in that appends its first argument to a calls file on every start.
void write_counting_claude(const fs::path& path, const fs::path& calls, const std::string& commands = "auth") {
    // The start is logged before the case picks an answer, so a probe with an unexpected argument
    // would show up too. printf puts commands in place of %s, so the default lists auth under
    // "Commands:".
    write_script(path, "echo \"$1\" >> " + calls.string() +
                           "\ncase \"$1\" in\n"
                           "--version) echo '2.1.0 (Claude Code)' ;;\n"
                           "--help) printf 'Usage: claude [options] [command]\\n\\nCommands:\\n  %s   Something\\n' '" +
                           commands + "' ;;\nesac\nexit 0");
}

// One entry per start of the script, in order. A missing file gives an empty list, so "nothing was
// started" compares like any other result.
std::vector<std::string> lines_of(const fs::path& file) {
    std::vector<std::string> out;
    if (!fs::exists(file)) return out;
    std::istringstream in(read_file(file));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

}  // namespace

// Counts real starts of the script: the first round of questions may start it twice, a repeat not
// at all, and each change behind the same path must bring exactly one new pair.
TEST_F(ClaudeDiscovery, ProbeAnswersAreRememberedForTheSameFileOnly) {
    const fs::path program = machine.root / "saved" / "claude", calls = machine.root / "calls";
    write_counting_claude(program, calls);
    set_settings({{"claudeBinaryPath", program.string()}});
    auto roots = machine.roots();
    roots.probe_cache = test_app.app->paths().data_dir / cb::kProbeCacheFileName;
    // The search runs first and the version is asked next, yet the log may hold a single
    // --version, so one start has to serve both. --help follows because program_help is called
    // last.
    auto probe_both = [&] {
        auto path = cb::find_claude_binary(*test_app.app, roots);
        EXPECT_TRUE(path.ok());
        EXPECT_EQ(cb::get_claude_version(program.string(), roots), "2.1.0");
        auto help = cb::program_help(program.string(), roots);
        EXPECT_TRUE(help && cb::help_lists_command(*help, "auth"));
    };

    probe_both();
    probe_both();
    // Each probe ran once; the answers are in the file, so a new start (a
    // fresh read of it) runs none either.
    EXPECT_EQ(lines_of(calls), (std::vector<std::string>{"--version", "--help"}));
    EXPECT_TRUE(fs::exists(*roots.probe_cache));
    // The mask leaves the read, write and execute bits, so the file must have exactly mode 0600.
    EXPECT_EQ(fs::status(*roots.probe_cache).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);

    // The changes run in this order on one path, each on what the one before left there: the link
    // case removes the file that the rename put in place.
    struct Change {
        std::string name;
        std::function<void()> make;
    } changes[] = {
        // An update in place (same size, npm's fixed times are restored).
        {"rewritten",
         [&] {
             // The same text is written again and the old time put back, so size, content and
             // modification time all match what was there. Something else has to reveal the
             // rewrite.
             auto mtime = fs::last_write_time(program);
             write_counting_claude(program, calls);
             fs::last_write_time(program, mtime);
         }},
        {"replaced by another file",
         [&] {
             fs::path next = program;
             next += ".new";
             write_counting_claude(next, calls);
             fs::rename(next, program);
         }},
        {"made a link to another copy",
         [&] {
             // In spite of its file name this copy also prints 2.1.0, which keeps the version
             // check in probe_both valid.
             fs::path target = machine.root / "versions" / "claude-2.1.1";
             write_counting_claude(target, calls);
             fs::remove(program);
             fs::create_symlink(target, program);
         }},
    };
    for (const auto& c : changes) {
        // With the log cleared, the check below counts the starts after this change alone. Reused
        // old answers would show as an empty list.
        fs::remove(calls);
        c.make();
        probe_both();
        probe_both();
        EXPECT_EQ(lines_of(calls), (std::vector<std::string>{"--version", "--help"})) << c.name;
    }

    // A removed program is never reported from what was remembered.
    fs::remove(program);
    // The path was a link by now, so its target still exists; neither that copy nor the remembered
    // answers may stand in for the missing program.
    auto gone = cb::find_claude_binary(*test_app.app, roots);
    EXPECT_FALSE(gone.ok());
    EXPECT_TRUE(logs.has_containing(Level::Warn, "Failed to execute binary at " + program.string() + ": "));
    EXPECT_FALSE(cb::get_claude_version(program.string(), roots));
    EXPECT_FALSE(cb::program_help(program.string(), roots));
}

TEST_F(ClaudeDiscovery, FailedProbesAreNotRememberedAndABrokenFileIsStartedAfresh) {
    const fs::path program = machine.root / "saved" / "claude", calls = machine.root / "calls";
    // The script logs its argument before it looks at this file, so failing starts are counted
    // too. The file's text picks the failure: "hang" sleeps 30 seconds, "exit" ends at once with
    // 1.
    const fs::path failing = machine.root / "failing";
    // Fails (exit 1, or hangs past the time-out) while the flag file exists.
    write_script(program, "echo \"$1\" >> " + calls.string() + "\nif [ -e " + failing.string() + " ]; then [ \"$(cat " +
                              failing.string() +
                              ")\" = hang ] && sleep 30; exit 1; fi\n"
                              "echo '2.1.0 (Claude Code)'");
    auto roots = machine.roots();
    roots.probe_cache = test_app.app->paths().data_dir / cb::kProbeCacheFileName;
    fs::create_directories(roots.probe_cache->parent_path());
    write_file(*roots.probe_cache, "{ not json");

    for (const char* how : {"exit", "hang"}) {
        write_file(failing, how);
        // A copy takes the short time-out, so the successful calls after the loop keep the usual
        // one. 500 ms is far below the 30 seconds of sleep, so the hanging round ends by time-out.
        auto failing_roots = roots;
        if (std::string(how) == "hang") failing_roots.probe_timeout = std::chrono::milliseconds(500);
        EXPECT_FALSE(cb::get_claude_version(program.string(), failing_roots)) << how;
        EXPECT_FALSE(cb::program_help(program.string(), failing_roots)) << how;
    }
    fs::remove(failing);
    EXPECT_EQ(cb::get_claude_version(program.string(), roots), "2.1.0");
    EXPECT_EQ(cb::get_claude_version(program.string(), roots), "2.1.0");
    // Two failing rounds of two probes give the first four lines. The fifth is the first
    // successful version call; the second successful call adds none. A remembered failure would
    // make the list shorter.
    EXPECT_EQ(lines_of(calls), (std::vector<std::string>{"--version", "--help", "--version", "--help", "--version"}));
    auto doc = json::parse_strict(read_file(*roots.probe_cache));
    ASSERT_TRUE(doc.ok());
    // The unreadable file has been replaced by valid JSON, and the four failures left no entry of
    // their own. What is kept is the raw output with its line break, not the "2.1.0" cut from it.
    ASSERT_EQ((*doc)["programs"].size(), 1u);
    EXPECT_EQ((*doc)["programs"][0]["version_output"], "2.1.0 (Claude Code)\n");
}

TEST(ClaudeHelp, ListsCommandsOfTheCommandsSectionOnly) {
    // The text holds several traps for "auth": an option line, a wrapped description and the start
    // of "authentication". "setup" must not match setup-token, while both names in
    // "plugin|plugins" count. "mcp" stands after the next heading, where the section has ended.
    const std::string help =
        "Usage: claude [options] [command] [prompt]\n"
        "\n"
        "Options:\n"
        "  --auth-token <t>                      Not a command\n"
        "  auth                                  (an option section line, not a command)\n"
        "\n"
        "Commands:\n"
        "  accept-program [path]                 Let Claude Code run a moved program\n"
        "                                        auth is mentioned here, in a description\n"
        "  doctor                                Check the health of your installation\n"
        "  plugin|plugins                        Manage Claude Code plugins\n"
        "  stop|kill <id>                        Stop a background session\n"
        "  setup-token                           Set up a long-lived authentication token\n"
        "\n"
        "Examples:\n"
        "  mcp                                   (after the section)\n";
    struct Case {
        std::string help;
        std::string command;
        bool listed;
    } cases[] = {
        {help, "doctor", true},
        {help, "plugins", true},
        {help, "plugin", true},
        {help, "kill", true},
        {help, "auth", false},
        {help, "setup", false},
        {help, "mcp", false},
        {help, "accept-program", true},
        {"Commands:\r\n  auth   Manage authentication\r\n", "auth", true},
        {"Usage: claude [options]\n  auth  no section\n", "auth", false},
    };
    for (const auto& c : cases) EXPECT_EQ(cb::help_lists_command(c.help, c.command), c.listed) << c.command;
}

// The start's preparation leaves the first run nothing to probe: the search's
// choice is saved and both answers of the chosen program are remembered.
TEST_F(ClaudeDiscovery, PreparationLeavesNothingToProbeForTheFirstRun) {
    const fs::path program = machine.home / ".local" / "bin" / "claude", calls = machine.root / "calls";
    write_counting_claude(program, calls);
    auto roots = machine.roots();
    roots.probe_cache = test_app.app->paths().data_dir / cb::kProbeCacheFileName;
    // The calls below pass the app but no roots, so the override is how they reach this test's
    // machine and cache file.
    cb::set_roots_override_for_tests(roots);
    // The destructor clears the override on every way out of the test, including an exception, so
    // later tests in the same process do not search this machine's folders.
    struct Reset {
        ~Reset() { cb::set_roots_override_for_tests(std::nullopt); }
    } reset;

    EXPECT_EQ(cb::prepare(*test_app.app), program.string());
    EXPECT_EQ(settings()["claudeBinaryPath"], program.string());
    const auto probed = lines_of(calls);
    EXPECT_EQ(probed, (std::vector<std::string>{"--version", "--help"}));

    // What a run and the BYOK texts ask afterwards.
    EXPECT_EQ(cb::find_claude_binary(*test_app.app).value_or(""), program.string());
    EXPECT_TRUE(cb::program_help(*test_app.app, program.string()));
    EXPECT_EQ(cb::login_command(*test_app.app), "claude auth login");
    // The list is compared with the one taken right after prepare, so a single extra start by the
    // search, the help or the login text fails here.
    EXPECT_EQ(lines_of(calls), probed);

    // Nothing installed: nothing prepared.
    fs::remove(program);
    // The saved setting still names the path and the cache was filled for it, but neither is
    // enough without the file.
    EXPECT_EQ(cb::prepare(*test_app.app), std::nullopt);
}
