// Discovery and choice of the agent program against fake machines in temp
// folders: fake `which` and `npm`, an nvm tree, user and system folders.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <sstream>

#include "claude_binary.h"
#include "store.h"
#include "support/claude_discovery.h"
#include "support/claude_fakes.h"
#include "support/support.h"

namespace cb = corvanta::claude_binary;
using namespace corvanta;
using namespace corvanta::testing;
using logger::Level;

namespace {

std::vector<std::string> sources(const std::vector<cb::ClaudeInstallation>& list) {
    std::vector<std::string> out;
    for (const auto& i : list) out.push_back(i.source);
    return out;
}

cb::ClaudeInstallation inst(std::string path, std::optional<std::string> version, std::string source) {
    return cb::ClaudeInstallation{std::move(path), std::move(version), std::move(source), "System"};
}

}  // namespace

// --- version text and ordering --------------------------------------------

TEST(ClaudeVersion, ExtractsTheFirstVersionShapedText) {
    struct Case {
        std::string output;
        std::optional<std::string> version;
    } cases[] = {
        {"1.0.58 (Claude Code)\n", "1.0.58"},
        {"version 2.1.0-beta.1 (build 7)", "2.1.0-beta.1"},
        {"claude 1.2.3+build.5 extra", "1.2.3+build.5"},
        {"1.2.3-rc.1+sha.abc", "1.2.3-rc.1+sha.abc"},
        {"first 1.2.3 then 4.5.6", "1.2.3"},
        {"claude v1.2", std::nullopt},
        {"", std::nullopt},
        // Any decimal digit counts, not only ASCII ones.
        {"\xd9\xa1.\xd9\xa2.\xd9\xa3 (Claude Code)", "\xd9\xa1.\xd9\xa2.\xd9\xa3"},
        // Invalid UTF-8 around the version does not hide it.
        {"\xff\xfe 3.4.5 \xc3", "3.4.5"},
    };
    for (const auto& c : cases) EXPECT_EQ(cb::extract_version(c.output), c.version) << c.output;
}

TEST(ClaudeVersion, ComparesNumericPieces) {
    struct Case {
        std::string a, b;
        int order;
    } cases[] = {
        {"1.0.10", "1.0.9", 1},
        {"1.2", "1.2.0", 0},
        {"1.2.3-beta.4", "1.2.3", 1},  // reads as 1, 2, 3, 4
        {"1.2.3+build.5", "1.2.3.5", 0},
        {"2.0.0", "10.0.0", -1},
        {"1.x.3", "1.3", 0},             // a piece without a number is skipped
        {"1.99999999999.0", "1.0", 0},   // too large for 32 bits: skipped
        {"1.000000000004.0", "1.4", 0},  // leading zeros: still fits in 32 bits
        {"1.4294967296.7", "1.7", 0},    // one past the 32-bit range: skipped
        {"\xd9\xa1.2", "2", 0},          // non-ASCII digits are no number
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cb::compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
        EXPECT_EQ(cb::compare_versions(c.b, c.a), -c.order) << c.b << " vs " << c.a;
    }
    EXPECT_EQ(cb::version_pieces("1.2.3+build.5"), (std::vector<std::uint32_t>{1, 2, 3, 5}));
}

TEST(ClaudeChoice, SourcePreferences) {
    std::pair<std::string, int> cases[] = {{"which", 1},         {"homebrew", 2}, {"system", 3},
                                           {"nvm (v20.1.0)", 4}, {"nvm", 4},      {"local-bin", 5},
                                           {"npm", 6},           {"NPM", 10},     {"other", 10}};
    for (const auto& [source, n] : cases) EXPECT_EQ(cb::source_preference(source), n) << source;
}

TEST(ClaudeChoice, PicksPerOrderingRules) {
    struct Case {
        const char* name;
        std::vector<cb::ClaudeInstallation> list;
        std::string chosen;
    } cases[] = {
        {"equal versions: the later one", {inst("/a", "1.0.0", "which"), inst("/b", "1.0.0", "homebrew")}, "/b"},
        {"equal versions: the later one even with a weaker source",
         {inst("/a", "1.0.0", "npm"), inst("/b", "1.0.0", "which")},
         "/b"},
        {"a version beats none whatever the source",
         {inst("/a", std::nullopt, "npm"), inst("/b", "0.0.1", "which"), inst("/c", std::nullopt, "local-bin")},
         "/b"},
        {"no versions: highest preference number",
         {inst("/a", std::nullopt, "which"), inst("/b", std::nullopt, "npm"), inst("/c", std::nullopt, "system")},
         "/b"},
        {"no versions, equal numbers: the later one",
         {inst("/a", std::nullopt, "nvm (v18)"), inst("/b", std::nullopt, "nvm (v20)")},
         "/b"},
        {"1.0.10 over 1.0.9", {inst("/a", "1.0.10", "which"), inst("/b", "1.0.9", "npm")}, "/a"},
        {"single", {inst("/only", std::nullopt, "which")}, "/only"},
    };
    for (const auto& c : cases) EXPECT_EQ(cb::choose(c.list).path, c.chosen) << c.name;
}

TEST(ClaudeInstallationForm, JsonAndDebugRendering) {
    auto with = inst("/x/claude", "1.2.3", "nvm (v20.1.0)");
    EXPECT_EQ(json::dump(with.to_json()),
              R"x({"path":"/x/claude","version":"1.2.3","source":"nvm (v20.1.0)","installation_type":"System"})x");
    auto without = inst("/y/\"q\"", std::nullopt, "npm");
    EXPECT_EQ(json::dump(without.to_json()),
              R"({"path":"/y/\"q\"","version":null,"source":"npm","installation_type":"System"})");
    EXPECT_EQ(
        with.debug_string(),
        R"x(ClaudeInstallation { path: "/x/claude", version: Some("1.2.3"), source: "nvm (v20.1.0)", installation_type: "System" })x");
    EXPECT_EQ(
        without.debug_string(),
        R"x(ClaudeInstallation { path: "/y/\"q\"", version: None, source: "npm", installation_type: "System" })x");
}

// --- the search stages -----------------------------------------------------

TEST_F(ClaudeDiscovery, NothingFoundGivesAnEmptyList) {
    EXPECT_TRUE(search().empty());
    EXPECT_TRUE(logs.has(Level::Info, "Starting comprehensive Claude installation search..."));
}

TEST_F(ClaudeDiscovery, WhichPlainAndAliasForms) {
    fs::path tools = machine.root / "opt-tools";
    write_fake_claude(tools / "claude", "1.0.1 (Claude Code)");
    struct Case {
        std::string output;
        std::size_t found;
    } cases[] = {
        {(tools / "claude").string(), 1},
        {"claude: aliased to " + (tools / "claude").string() + "  ", 1},
        {"  " + (tools / "claude").string() + "\n\n", 1},
        {tools.string(), 1},  // a folder exists, so it passes this stage
        {(machine.root / "missing").string(), 0},
    };
    for (const auto& c : cases) {
        machine.fake_which(c.output);
        auto list = search();
        ASSERT_EQ(list.size(), c.found) << c.output;
        if (c.found) {
            EXPECT_EQ(list[0].source, "which");
            EXPECT_EQ(list[0].path.find(' '), std::string::npos);
        }
    }
    EXPECT_TRUE(logs.has(Level::Warn, "Path from 'which' does not exist: " + (machine.root / "missing").string()));
    EXPECT_TRUE(logs.has(Level::Info, "Found Claude via 'which': " + (tools / "claude").string()));

    // A non-zero exit of `which` gives no candidate even with output.
    machine.fake_which((tools / "claude").string(), 1);
    EXPECT_TRUE(search().empty());
}

TEST_F(ClaudeDiscovery, NvmTreeCountsRealFoldersWithAProgram) {
    fs::path node = machine.home / ".nvm" / "versions" / "node";
    write_fake_claude(node / "v18.17.0" / "bin" / "claude", "1.0.3 (Claude Code)");
    write_fake_claude(node / "v20.1.0" / "bin" / "claude", "1.0.5 (Claude Code)");
    fs::create_directories(node / "v16.0.0" / "bin");  // no program
    fs::create_directory_symlink(node / "v20.1.0", node / "linked");
    write_fake_claude(node / "not-a-folder", "1.0.0");            // a file, not a version folder
    fs::create_directories(node / "v21.0.0" / "bin" / "claude");  // a folder, not a program

    auto list = search();
    ASSERT_EQ(list.size(), 2u);
    std::map<std::string, std::string> by_source;
    for (const auto& i : list) by_source[i.source] = i.version.value_or("");
    EXPECT_EQ(by_source["nvm (v18.17.0)"], "1.0.3");
    EXPECT_EQ(by_source["nvm (v20.1.0)"], "1.0.5");

    // Without HOME the stage is skipped.
    auto roots = machine.roots();
    roots.home_env.reset();
    EXPECT_TRUE(cb::find_all_claude_installations(roots).empty());
}

TEST_F(ClaudeDiscovery, StagesInOrderWithDuplicatesUnderTheFirstStage) {
    write_fake_claude(machine.home / ".local" / "bin" / "claude", "1.0.0 (Claude Code)");
    write_fake_claude(machine.home / ".claude" / "local" / "claude", "1.0.0 (Claude Code)");
    write_fake_claude(machine.home / "bin" / "claude", "1.0.0 (Claude Code)");
    write_fake_claude(machine.usr_local_bin / "claude", "1.0.0 (Claude Code)");
    write_fake_claude(machine.opt_homebrew_bin / "claude", "1.0.0 (Claude Code)");
    fs::path prefix = machine.root / "npm-prefix";
    write_fake_claude(prefix / "bin" / "claude", "1.0.0 (Claude Code)");
    machine.fake_npm_prefix(prefix);
    write_fake_claude(machine.home / ".yarn" / "bin" / "claude", "1.0.0 (Claude Code)");
    write_fake_claude(machine.home / ".nvm" / "versions" / "node" / "v20.0.0" / "bin" / "claude", "1.0.0");
    // A dangling link is no program.
    fs::create_directories(machine.home / ".npm-global" / "bin");
    fs::create_symlink(machine.root / "nowhere", machine.home / ".npm-global" / "bin" / "claude");

    auto list = search();
    EXPECT_EQ(sources(list), (std::vector<std::string>{"nvm (v20.0.0)", "local-bin", "local-bin", "local-bin", "system",
                                                       "system", "npm", "npm"}));
    // /usr/local/bin/claude is found by the system, npm and homebrew stages:
    // listed once, as "system"; /opt/homebrew/bin by system and homebrew.
    EXPECT_EQ(list[4].path, (machine.usr_local_bin / "claude").string());
    EXPECT_EQ(list[5].path, (machine.opt_homebrew_bin / "claude").string());
    EXPECT_EQ(list[6].path, (prefix / "bin" / "claude").string());
    EXPECT_EQ(list[7].path, (machine.home / ".yarn" / "bin" / "claude").string());

    // Found by `which` as well: listed once, under "which", first.
    machine.fake_which((machine.usr_local_bin / "claude").string());
    list = search();
    ASSERT_EQ(list.size(), 8u);
    EXPECT_EQ(list[0].source, "which");
    EXPECT_EQ(list[0].path, (machine.usr_local_bin / "claude").string());
    for (std::size_t i = 1; i < list.size(); ++i) EXPECT_NE(list[i].path, list[0].path);
}

TEST_F(ClaudeDiscovery, VersionReadingFailuresGiveNoVersion) {
    write_fake_claude(machine.home / ".local" / "bin" / "claude", "2.0.0 (Claude Code)", 1);
    write_script(machine.home / "bin" / "claude", "echo 'no version here'");
    fs::create_directories(machine.usr_bin);
    // Not executable: cannot start.
    write_file(machine.usr_bin / "claude", "plain text");
    fs::permissions(machine.usr_bin / "claude", fs::perms::owner_read | fs::perms::owner_write);
    auto list = search();
    ASSERT_EQ(list.size(), 3u);
    for (const auto& i : list) EXPECT_FALSE(i.version) << i.path;
}

TEST_F(ClaudeDiscovery, HungProbesAreEndedAndTheSearchGoesOn) {
    fs::path pid_file = machine.root / "hung.pid";
    // A `which` and a program whose --version hang, each with a child of its own.
    write_script(machine.bin / "which", "sleep 60 & echo $! > " + pid_file.string() + ".which\nwait");
    write_script(machine.home / ".local" / "bin" / "claude", "sleep 60 & echo $! > " + pid_file.string() + "\nwait");
    write_fake_claude(machine.usr_bin / "claude", "1.4.0 (Claude Code)");
    auto roots = machine.roots();
    roots.probe_timeout = std::chrono::milliseconds(300);

    auto list = cb::find_all_claude_installations(roots);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].source, "local-bin");
    EXPECT_FALSE(list[0].version);
    EXPECT_EQ(list[1].version, "1.4.0");

    // The probes' children were ended with them.
    for (const auto& file : {pid_file, fs::path(pid_file.string() + ".which")}) {
        pid_t pid = std::stoi(read_file(file));
        bool gone = false;
        for (int i = 0; i < 100 && !gone; ++i) {
            gone = ::kill(pid, 0) != 0;
            if (!gone) ::usleep(20000);
        }
        EXPECT_TRUE(gone) << file;
    }
}

TEST_F(ClaudeDiscovery, ProbesRunInTheHomeFolder) {
    fs::path where = machine.root / "cwd";
    write_script(machine.home / ".local" / "bin" / "claude",
                 "pwd > " + where.string() + "\necho '1.0.0 (Claude Code)'");
    auto list = search();
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(fs::canonical(read_file(where).substr(0, read_file(where).size() - 1)), fs::canonical(machine.home));
}

// --- find_claude_binary ----------------------------------------------------

TEST_F(ClaudeDiscovery, ValidSavedPathIsUsedWithoutSearching) {
    fs::path saved = machine.root / "saved" / "claude";
    struct Case {
        std::string version_line;
    } cases[] = {{"1.0.0 (Claude Code)"}, {"CLAUDE code 1.0"}, {"I am Claude"}};
    for (const auto& c : cases) {
        write_fake_claude(saved, c.version_line);
        set_settings({{"claudeBinaryPath", "  " + saved.string() + "\n"}, {"analytics", true}});
        fs::remove(machine.calls_file());
        auto path = cb::find_claude_binary(*test_app.app, machine.roots());
        ASSERT_TRUE(path.ok()) << c.version_line;
        EXPECT_EQ(*path, saved.string());
        EXPECT_FALSE(fs::exists(machine.calls_file())) << "searched although the saved path is valid";
        // The stored entry keeps its blanks.
        EXPECT_EQ(settings()["claudeBinaryPath"], "  " + saved.string() + "\n");
    }
    EXPECT_TRUE(logs.has(Level::Info, "Using saved Claude path from store: " + saved.string()));
}

TEST_F(ClaudeDiscovery, FailingSavedPathIsReplacedByTheSearchResult) {
    fs::path saved = machine.root / "saved" / "claude";
    fs::path found = machine.home / ".local" / "bin" / "claude";
    write_fake_claude(found, "1.0.0 (Claude Code)");
    struct Case {
        std::string name;
        std::function<void()> make;
        std::string warning;
    } cases[] = {
        {"missing", [&] { fs::remove(saved); }, "Failed to execute binary at " + saved.string() + ": "},
        {"exit 1", [&] { write_fake_claude(saved, "1.0.0 (Claude Code)", 1); },
         "Binary at " + saved.string() + " failed to execute: exit code Some(1)"},
        {"killed", [&] { write_script(saved, "kill -9 $$"); },
         "Binary at " + saved.string() + " failed to execute: exit code None"},
        {"version on stderr only", [&] { write_script(saved, "echo '1.0.0 (Claude Code)' >&2"); },
         "Binary at " + saved.string() + " did not return 'claude' in version output"},
        {"another program", [&] { write_fake_claude(saved, "git version 2.43.0"); },
         "Binary at " + saved.string() + " did not return 'claude' in version output"},
    };
    for (const auto& c : cases) {
        c.make();
        set_settings({{"claudeBinaryPath", saved.string()}, {"claudeMode", "byok"}});
        auto path = cb::find_claude_binary(*test_app.app, machine.roots());
        ASSERT_TRUE(path.ok()) << c.name;
        EXPECT_EQ(*path, found.string()) << c.name;
        EXPECT_TRUE(logs.has_containing(Level::Warn, c.warning)) << c.name;
        // The new choice is saved; other entries stay.
        EXPECT_EQ(settings(), json::Json({{"claudeBinaryPath", found.string()}, {"claudeMode", "byok"}})) << c.name;
    }
    EXPECT_TRUE(logs.has(Level::Info, "Saved discovered Claude path to store: " + found.string()));
    EXPECT_TRUE(logs.has(Level::Info, "Selected Claude at: " + found.string() + " (local-bin)"));
    EXPECT_TRUE(logs.has_containing(Level::Info, "Found Claude installation: ClaudeInstallation { path: "));
}

TEST_F(ClaudeDiscovery, ChoosesAndSavesWhenNothingIsSaved) {
    write_fake_claude(machine.home / ".local" / "bin" / "claude", "1.0.9 (Claude Code)");
    write_fake_claude(machine.usr_bin / "claude", "1.0.10 (Claude Code)");
    write_script(machine.home / "bin" / "claude", "exit 3");
    set_settings(json::Json::array({1, 2}));  // not an object: no saved path
    auto path = cb::find_claude_binary(*test_app.app, machine.roots());
    ASSERT_TRUE(path.ok());
    EXPECT_EQ(*path, (machine.usr_bin / "claude").string());
    EXPECT_EQ(settings(), json::Json({{"claudeBinaryPath", *path}}));
}

TEST_F(ClaudeDiscovery, NothingFoundLeavesTheStoreAlone) {
    fs::path saved = machine.root / "gone" / "claude";
    set_settings({{"claudeBinaryPath", saved.string()}});
    auto path = cb::find_claude_binary(*test_app.app, machine.roots());
    ASSERT_FALSE(path.ok());
    EXPECT_EQ(path.error(), cb::not_found_text());
    EXPECT_TRUE(path.error().starts_with(
        "Claude Code not found. Please ensure it's installed. For installation details, visit: https://"));
    EXPECT_TRUE(path.error().ends_with("/docs/getting-started/first-tool#prerequisites"));
    EXPECT_EQ(settings(), json::Json({{"claudeBinaryPath", saved.string()}}));
    EXPECT_TRUE(logs.has(Level::Error, "Could not find claude binary in any location"));
}

// A search that saves its choice must not undo a path the user chose while it
// ran (the start's search takes seconds; the settings window is open by then).
TEST_F(ClaudeDiscovery, APathChosenDuringTheSearchIsKept) {
    const fs::path found = machine.home / ".local" / "bin" / "claude";
    write_fake_claude(found, "1.0.0 (Claude Code)");
    const fs::path chosen = machine.root / "chosen" / "claude";
    write_fake_claude(chosen, "2.0.0 (Claude Code)");
    // `which` says it has started, then waits until the choice is made.
    const fs::path started = machine.root / "which-started", go = machine.root / "go";
    write_script(machine.bin / "which", "touch " + started.string() + "\ni=0\nwhile [ ! -e " + go.string() +
                                            " ] && [ $i -lt 3000 ]; do sleep 0.02; i=$((i+1)); done\nexit 1");
    auto roots = machine.roots();
    roots.probe_timeout = std::chrono::seconds(90);
    struct Case {
        std::string name;
        json::Json before;  // settings when the search begins
    } cases[] = {
        {"nothing saved", json::Json::object()},
        {"a saved path that fails", {{"claudeBinaryPath", (machine.root / "gone").string()}, {"claudeMode", "byok"}}},
    };
    for (const auto& c : cases) {
        fs::remove(started);
        fs::remove(go);
        set_settings(c.before);
        auto search = std::async(std::launch::async, [&] { return cb::find_claude_binary(*test_app.app, roots); });
        for (int i = 0; i < 1500 && !fs::exists(started); ++i) ::usleep(20000);
        if (!fs::exists(started)) write_file(go, "");
        ASSERT_TRUE(fs::exists(started)) << c.name;
        // What set_claude_binary_path does.
        auto store = test_app.app->store();
        ASSERT_TRUE(store.ok());
        ASSERT_TRUE((*store)->set_entry("settings", "claudeBinaryPath", json::Json(chosen.string())).ok());
        write_file(go, "");
        auto path = search.get();
        ASSERT_TRUE(path.ok()) << c.name;
        EXPECT_EQ(*path, found.string()) << c.name;
        json::Json expected = c.before;
        expected["claudeBinaryPath"] = chosen.string();
        EXPECT_EQ(settings(), expected) << c.name;
        EXPECT_FALSE(logs.has(Level::Info, "Saved discovered Claude path to store: " + found.string())) << c.name;
        // The next call uses the chosen program.
        auto next = cb::find_claude_binary(*test_app.app, roots);
        ASSERT_TRUE(next.ok());
        EXPECT_EQ(*next, chosen.string()) << c.name;
    }
}
