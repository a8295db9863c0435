// The agent-program commands through the dispatcher: the choice commands, the
// installer against a loopback server, the login check, and discovery of the
// real agent package installed by tests/support/install_claude_code.sh.
#include <gtest/gtest.h>

#include <httplib.h>

#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <future>
#include <thread>

#include "claude_binary.h"
#include "claude_install_commands.h"
#include "dispatcher.h"
#include "store.h"
#include "support/claude_fakes.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "support/token_server.h"
#include "util/process.h"

namespace cb = corvanta::claude_binary;
using namespace corvanta;
using namespace corvanta::testing;
using logger::Level;

namespace {

struct ClaudeCommands : ::testing::Test {
    TestApp test_app;
    FakeMachine machine{test_app.dir / "machine", test_app.app->paths().home};
    LogCapture logs;
    Dispatcher dispatcher;

    void SetUp() override {
        Store::reset_registry_for_tests();
        commands::register_claude_install_commands(dispatcher);
        cb::set_roots_override_for_tests(machine.roots());
    }
    void TearDown() override {
        cb::set_roots_override_for_tests(std::nullopt);
        cb::set_install_script_url_for_tests(std::nullopt);
        Store::reset_registry_for_tests();
    }

    Reply call(const std::string& command, json::Json args = json::Json::object()) {
        return call_command(dispatcher, *test_app.app, command, args);
    }
    json::Json settings() {
        auto store = test_app.app->store();
        return (*store)->get("settings").value_or(json::Json());
    }
    void set_settings(json::Json value) {
        auto store = test_app.app->store();
        (*store)->set("settings", std::move(value));
        ASSERT_TRUE((*store)->save().ok());
    }
    std::string store_text() { return read_file(test_app.app->paths().store_file()); }
};

}  // namespace

// --- choice commands -------------------------------------------------------

TEST_F(ClaudeCommands, CheckClaudeAuthenticatedIsSynchronous) {
    EXPECT_TRUE(dispatcher.is_sync("check_claude_authenticated"));
    for (const char* name : {"list_claude_installations", "get_claude_binary_path", "set_claude_binary_path",
                             "check_claude_installed", "install_claude_code"}) {
        EXPECT_TRUE(dispatcher.has(name)) << name;
        EXPECT_FALSE(dispatcher.is_sync(name)) << name;
    }
}

TEST_F(ClaudeCommands, NothingInstalled) {
    auto list = call("list_claude_installations");
    ASSERT_TRUE(list.ok());
    EXPECT_EQ(*list, "[]");
    auto path = call("get_claude_binary_path");
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), cb::not_found_text());
    auto installed = call("check_claude_installed");
    ASSERT_TRUE(installed.ok());
    EXPECT_EQ(*installed, "false");
    EXPECT_TRUE(logs.has(Level::Info, "Claude Code is not installed"));
    EXPECT_FALSE(fs::exists(test_app.app->paths().store_file()));
}

TEST_F(ClaudeCommands, ListsEveryInstallationWhateverIsSaved) {
    write_fake_claude(machine.home / ".local" / "bin" / "claude", "1.0.1 (Claude Code)");
    write_script(machine.usr_bin / "claude", "exit 1");
    set_settings({{"claudeBinaryPath", (machine.usr_bin / "claude").string()}});
    auto list = call("list_claude_installations");
    ASSERT_TRUE(list.ok());
    auto parsed = json::parse_strict_ordered(*list);
    ASSERT_TRUE(parsed.ok());
    json::OJson expected = json::OJson::array();
    expected.push_back(
        cb::ClaudeInstallation{(machine.home / ".local" / "bin" / "claude").string(), "1.0.1", "local-bin", "System"}
            .to_json());
    expected.push_back(
        cb::ClaudeInstallation{(machine.usr_bin / "claude").string(), std::nullopt, "system", "System"}.to_json());
    EXPECT_EQ(*parsed, expected);
    // Listing chooses nothing and writes nothing.
    EXPECT_EQ(settings(), json::Json({{"claudeBinaryPath", (machine.usr_bin / "claude").string()}}));

    auto installed = call("check_claude_installed");
    ASSERT_TRUE(installed.ok());
    EXPECT_EQ(*installed, "true");
    auto path = call("get_claude_binary_path");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, json::dump(json::Json((machine.home / ".local" / "bin" / "claude").string())));
}

TEST_F(ClaudeCommands, SetPathAcceptsOnlyAnExecutableFile) {
    fs::path program = machine.root / "tools" / "claude";
    write_fake_claude(program, "1.0.0 (Claude Code)");
    write_file(machine.root / "tools" / "notes.txt", "not a program");
    fs::create_symlink(machine.root / "missing", machine.root / "tools" / "dangling");
    set_settings({{"claudeMode", "byok"}});
    std::string before = store_text();

    struct Case {
        fs::path path;
        std::string error;
    } refused[] = {
        {machine.root / "missing" / "claude", "Claude binary path does not exist"},
        {machine.root / "tools" / "dangling", "Claude binary path does not exist"},
        {machine.root / "tools", "Claude binary path is not an executable file"},
        {machine.root / "tools" / "notes.txt", "Claude binary path is not an executable file"},
        {"claude", "Claude binary path must be an absolute path"},
        {"tools/claude", "Claude binary path must be an absolute path"},
    };
    for (const auto& c : refused) {
        auto r = call("set_claude_binary_path", {{"path", c.path.string()}});
        ASSERT_FALSE(r.ok()) << c.path;
        EXPECT_EQ(r.error(), c.error) << c.path;
        EXPECT_EQ(store_text(), before) << c.path;
    }

    // A missing argument is the dispatcher's error, before the body runs.
    auto missing = call("set_claude_binary_path");
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("path"), std::string::npos);

    // A link to the program is followed; the path is stored as given.
    fs::create_symlink(program, machine.root / "tools" / "link");
    auto ok = call("set_claude_binary_path", {{"path", (machine.root / "tools" / "link").string()}});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(*ok, "null");
    EXPECT_EQ(settings(),
              json::Json({{"claudeBinaryPath", (machine.root / "tools" / "link").string()}, {"claudeMode", "byok"}}));
    EXPECT_TRUE(logs.has(Level::Info, "Successfully saved Claude path to store"));

    auto path = call("get_claude_binary_path");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, json::dump(json::Json((machine.root / "tools" / "link").string())));
}

TEST_F(ClaudeCommands, SetPathReplacesASettingsValueThatIsNoObject) {
    fs::path program = machine.root / "claude";
    write_fake_claude(program, "1.0.0 (Claude Code)");
    set_settings("not an object");
    ASSERT_TRUE(call("set_claude_binary_path", {{"path", program.string()}}).ok());
    EXPECT_EQ(settings(), json::Json({{"claudeBinaryPath", program.string()}}));
}

TEST_F(ClaudeCommands, AProgramThatIsNotTheAgentIsReplacedOnNextUse) {
    fs::path other = machine.root / "other";
    write_fake_claude(other, "git version 2.43.0");
    fs::path found = machine.usr_bin / "claude";
    write_fake_claude(found, "1.0.0 (Claude Code)");
    ASSERT_TRUE(call("set_claude_binary_path", {{"path", other.string()}}).ok());
    auto path = call("get_claude_binary_path");
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, json::dump(json::Json(found.string())));
    EXPECT_EQ(settings()["claudeBinaryPath"], found.string());
}

// --- login check -----------------------------------------------------------

TEST_F(ClaudeCommands, LoginCheck) {
    fs::path program = machine.home / ".local" / "bin" / "claude";
    struct Case {
        std::string name;
        bool program;
        const char* key;
        std::vector<std::string> files;  // below home
        bool answer;
    } cases[] = {
        {"key but no program", false, "sk-ant-test-key-0000", {".claude/.credentials.json"}, false},
        {"key", true, "sk-ant-test-key-0000", {}, true},
        {"blank key, no files", true, "  \t ", {}, false},
        {"no key, no files", true, nullptr, {}, false},
        {"config auth.json", true, nullptr, {".config/claude/auth.json"}, true},
        {"auth.json", true, nullptr, {".claude/auth.json"}, true},
        {"config.json only", true, "   ", {".claude/config.json"}, true},
        {"agent's Linux credentials", true, nullptr, {".claude/.credentials.json"}, true},
        {"unrelated file", true, nullptr, {".claude/settings.json"}, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(machine.home);
        fs::create_directories(machine.home);
        Store::reset_registry_for_tests();
        fs::remove(test_app.app->paths().store_file());
        if (c.program) write_fake_claude(program, "1.0.0 (Claude Code)");
        for (const auto& f : c.files) write_file(machine.home / f, "{}");
        ScopedEnv key("ANTHROPIC_API_KEY", c.key);
        auto r = call("check_claude_authenticated");
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(*r, c.answer ? "true" : "false") << c.name;
    }
    EXPECT_TRUE(logs.has(Level::Info, "Found ANTHROPIC_API_KEY environment variable"));
    EXPECT_TRUE(
        logs.has(Level::Info, "Found auth file at: \"" + (machine.home / ".claude" / "config.json").string() + "\""));
    EXPECT_TRUE(logs.has(Level::Warn, "No Claude authentication method found"));
    EXPECT_TRUE(logs.has_containing(Level::Warn, "Claude binary not found: Claude Code not found."));
    // The key itself never reaches the log.
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("sk-ant-test-key"), std::string::npos) << line;
}

// --- installer -------------------------------------------------------------

namespace {

// Serves the installer fixtures on 127.0.0.1; a missing one answers 404.
struct ScriptServer : TokenServer {
    ScriptServer()
        : TokenServer([](const httplib::Request& req, httplib::Response& res) {
              fs::path file = fs::path(CORVANTA_FIXTURES_DIR) / "claude_binary" / fs::path(req.path).filename();
              if (req.path.find("..") != std::string::npos || !fs::is_regular_file(file)) {
                  res.status = 404;
                  res.set_content("not found", "text/plain");
                  return;
              }
              res.set_content(read_file(file), "text/x-sh");
          }) {}
    std::string url(const std::string& name) const { return base_url() + "/" + name; }
};

}  // namespace

TEST_F(ClaudeCommands, InstallerDownloadsThenRunsTheScript) {
    ScriptServer server;
    cb::set_install_script_url_for_tests(server.url("install_ok.sh"));
    auto r = call("install_claude_code", {{"gitBashPath", nullptr}});
    ASSERT_TRUE(r.ok()) << r.error();
    auto answer = json::parse_strict(*r);
    ASSERT_TRUE(answer.ok() && answer->is_string());
    std::string text = answer->get<std::string>();
    ASSERT_TRUE(
        text.starts_with("Installation completed successfully.\nClaude Code installed to ~/.local/bin/claude\nscript="))
        << text;
    // The warnings are logged, not answered.
    EXPECT_EQ(text.find("warning"), std::string::npos);
    EXPECT_TRUE(logs.has(Level::Warn, "Installation stderr: warning: shell profile not updated\n"));
    // It ran from a private file in the temp folder, which is gone afterwards.
    std::string script = text.substr(text.find("script=") + 7);
    script.pop_back();
    EXPECT_TRUE(fs::path(script).lexically_relative(test_app.app->paths().temp_dir).string().rfind("..", 0) != 0)
        << script;
    EXPECT_FALSE(fs::exists(script));
    EXPECT_TRUE(fs::is_empty(test_app.app->paths().temp_dir));
    EXPECT_TRUE(logs.has(Level::Info, "Running installation command: bash " + script));
    EXPECT_TRUE(logs.has(Level::Info, "Claude Code installation completed successfully"));
}

TEST_F(ClaudeCommands, InstallerFailures) {
    ScriptServer server;
    struct Case {
        std::string url;
        std::string error;
        bool prefix_only;
    } cases[] = {
        {server.url("install_fail.sh"), "Installation failed: \n", false},
        {server.url("install_fail_verbose.sh"), "Installation failed: unsupported platform\n\nchecking platform\n",
         false},
        {server.url("missing.sh"), "Failed to run installation command: ", true},
        // Nothing listens there.
        {"http://127.0.0.1:1/install.sh", "Failed to run installation command: ", true},
        // Plain http leaves the machine only over TLS.
        {"http://example.invalid/install.sh", "Failed to run installation command: ", true},
    };
    for (const auto& c : cases) {
        cb::set_install_script_url_for_tests(c.url);
        auto r = call("install_claude_code");
        ASSERT_FALSE(r.ok()) << c.url;
        if (c.prefix_only) {
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            EXPECT_GT(r.error().size(), c.error.size()) << "no cause given";
        } else {
            EXPECT_EQ(r.error(), c.error) << c.url;
        }
        EXPECT_TRUE(fs::is_empty(test_app.app->paths().temp_dir)) << c.url;
    }
    EXPECT_TRUE(logs.has(Level::Error, "Claude Code installation failed with status: exit status: 1"));
    EXPECT_TRUE(logs.has(Level::Error, "Claude Code installation failed with status: exit status: 2"));
    EXPECT_TRUE(logs.has_containing(Level::Error, "Failed to run installation command: "));
}

// Each line goes to the pages while the script still runs, and a process the
// script leaves behind with its output open does not hold the answer back.
TEST_F(ClaudeCommands, InstallerSendsItsLinesAsTheyCome) {
    ScriptServer server;
    cb::set_install_script_url_for_tests(server.url("install_progress.sh"));
    const fs::path go = machine.root / "go", bg = machine.root / "bg.pid";
    ScopedEnv go_env("CORVANTA_TEST_GO", go.c_str());
    ScopedEnv bg_env("CORVANTA_TEST_BG", bg.c_str());
    auto run = std::async(std::launch::async, [&] { return call("install_claude_code"); });
    ASSERT_TRUE(test_app.sink->wait_for(cb::kEventInstallProgress, 1, 30000));
    EXPECT_EQ(test_app.sink->named(cb::kEventInstallProgress).size(), 1u) << "the script waits for the test";
    write_file(go, "");
    auto r = run.get();
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*json::parse_strict(*r),
              json::Json("Installation completed successfully.\nDownloading Claude Code 2.0.0...\n"
                         "Installing to ~/.local/bin/claude\nDone"));
    std::vector<std::string> lines;
    for (const auto& e : test_app.sink->named(cb::kEventInstallProgress)) lines.push_back(e.payload.value("line", ""));
    std::sort(lines.begin() + 1, lines.end());  // the two streams interleave as they like
    EXPECT_EQ(lines, (std::vector<std::string>{"Downloading Claude Code 2.0.0...", "Done",
                                               "Installing to ~/.local/bin/claude", "warning: PATH not updated"}));
    // The answer came while the script's background process still ran.
    const pid_t left = std::stoi(read_file(bg));
    EXPECT_EQ(::kill(left, 0), 0);
    ::kill(left, SIGKILL);
}

TEST_F(ClaudeCommands, ConcurrentInstallsRunOneAfterTheOther) {
    ScriptServer server;
    cb::set_install_script_url_for_tests(server.url("install_exclusive.sh"));
    ScopedEnv lock("CORVANTA_TEST_LOCK", (machine.root / "install.lock").c_str());
    auto a = std::async(std::launch::async, [&] { return cb::install_claude_code(*test_app.app); });
    auto b = std::async(std::launch::async, [&] { return cb::install_claude_code(*test_app.app); });
    auto ra = a.get();
    auto rb = b.get();
    EXPECT_TRUE(ra.ok()) << ra.error();
    EXPECT_TRUE(rb.ok()) << rb.error();
}

// --- the real agent package ------------------------------------------------

TEST_F(ClaudeCommands, RealAgentPackageIsFoundThroughNpm) {
    const char* env_prefix = std::getenv("CORVANTA_CLAUDE_CODE_PREFIX");
    fs::path prefix =
        env_prefix && *env_prefix ? fs::path(env_prefix) : fs::path("/var/cache/corvanta-test/claude-code");
    fs::path program = prefix / "bin" / "claude";
    fs::path manifest = prefix / "lib" / "node_modules" / "@anthropic-ai" / "claude-code" / "package.json";
    if (!fs::exists(program) || !fs::exists(manifest)) {
        GTEST_SKIP() << "the agent package is not installed in " << prefix
                     << " (run tests/support/install_claude_code.sh; the package registry may be unreachable)";
    }
    auto package = json::parse_strict(read_file(manifest));
    ASSERT_TRUE(package.ok());
    std::string version = (*package)["version"].get<std::string>();

    // The real npm answers the prefix; the agent runs in the temp home.
    fs::remove(machine.bin / "npm");
    ScopedEnv npm_prefix("npm_config_prefix", prefix.c_str());
    ScopedEnv home("HOME", machine.home.c_str());
    auto roots = machine.roots();
    roots.probe_timeout = std::chrono::seconds(30);
    cb::set_roots_override_for_tests(roots);

    auto list = cb::find_all_claude_installations(roots);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].path, program.string());
    EXPECT_EQ(list[0].source, "npm");
    EXPECT_EQ(list[0].version, version);

    auto path = call("get_claude_binary_path");
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(*path, json::dump(json::Json(program.string())));
    // Saved, then confirmed by the real program's --version output.
    EXPECT_EQ(settings()["claudeBinaryPath"], program.string());
    ASSERT_TRUE(call("get_claude_binary_path").ok());
    EXPECT_TRUE(logs.has(Level::Info, "Using saved Claude path from store: " + program.string()));
}

// The BYOK texts name the login command of the chosen installation: the real
// package lists `auth` among its commands; a program whose --help does not
// (or no program at all) is told "claude login".
TEST_F(ClaudeCommands, LoginCommandIsTheOneTheChosenInstallationOffers) {
    EXPECT_EQ(call("get_claude_login_command").value_or("?"), json::dump(json::Json("claude login")));

    const fs::path older = machine.home / ".local" / "bin" / "claude";
    write_script(older,
                 "case \"$1\" in\n--version) echo '1.0.0 (Claude Code)' ;;\n"
                 "--help) printf 'Usage: claude [options] [command] [prompt]\\n\\nCommands:\\n"
                 "  config   Manage configuration\\n  mcp   Configure MCP servers\\n'"
                 " ;;\nesac");
    EXPECT_EQ(call("get_claude_login_command").value_or("?"), json::dump(json::Json("claude login")));

    const char* env_prefix = std::getenv("CORVANTA_CLAUDE_CODE_PREFIX");
    fs::path prefix =
        env_prefix && *env_prefix ? fs::path(env_prefix) : fs::path("/var/cache/corvanta-test/claude-code");
    fs::path program = prefix / "bin" / "claude";
    if (!fs::exists(program)) {
        GTEST_SKIP() << "the agent package is not installed in " << prefix
                     << " (run tests/support/install_claude_code.sh)";
    }
    ScopedEnv home("HOME", machine.home.c_str());
    auto roots = machine.roots();
    roots.probe_timeout = std::chrono::seconds(60);
    roots.probe_cache = test_app.app->paths().data_dir / cb::kProbeCacheFileName;
    cb::set_roots_override_for_tests(roots);
    ASSERT_TRUE(call("set_claude_binary_path", {{"path", program.string()}}).ok());
    EXPECT_EQ(call("get_claude_login_command").value_or("?"), json::dump(json::Json("claude auth login")));
    // The --help answer is remembered for the next start.
    auto doc = json::parse_strict(read_file(*roots.probe_cache));
    ASSERT_TRUE(doc.ok());
    bool remembered = false;
    for (const auto& entry : (*doc)["programs"]) {
        remembered = remembered || (entry["path"] == program.string() && entry.contains("help_output") &&
                                    cb::help_lists_command(entry["help_output"].get<std::string>(), "auth"));
    }
    EXPECT_TRUE(remembered) << json::dump(*doc);
}
