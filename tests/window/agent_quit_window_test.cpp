// The real executable quits while an agent run is going: the agent's whole
// process group ends with the application, and the log says so. With the
// real agent program: nothing the run started outlives the application,
// whether it quits, is told to end by a signal or is killed.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include "support/frame_harness.h"
#include "support/model_api_standin.h"
#include "support/window_support.h"
#include "util/process_tree.h"

using namespace corvanta::testing::window_names;

namespace {

bool gone(pid_t pid) { return !process::is_alive(pid); }

TEST(AgentQuit, QuittingEndsTheRunningAgentsProcessGroup) {
    PageServer pages;
    Desktop desktop;
    const fs::path agent = desktop.root() / "agent" / "claude";
    fs::create_directories(agent.parent_path());
    fs::copy_file(fs::path(CORVANTA_FIXTURES_DIR) / "claude_process" / "fake_claude.sh", agent);
    fs::permissions(agent, fs::perms::owner_all);
    const fs::path records = desktop.root() / "records";
    fs::create_directories(records);
    fs::create_directories(desktop.data_dir());
    {
        json::Json store = {{"settings", {{"claudeBinaryPath", agent.string()}, {"claudeMode", "byok"}}}};
        std::ofstream out(desktop.data_dir() / ".corvanta-store.json");
        out << store.dump();
    }
    ::chmod((desktop.data_dir() / ".corvanta-store.json").c_str(), 0600);
    desktop.set_env("FAKE_CLAUDE_DIR", records.string());
    desktop.set_env("FAKE_CLAUDE_HANG", "1");
    desktop.set_env("FAKE_CLAUDE_GRANDCHILD", "1");
    ASSERT_GT(start_on_page(desktop, pages, "/agent-quit/"), 0);
    auto started = pages.wait_result("agent-started", 90s);
    // The log's end says where the start stopped; all of it would be cut.
    ASSERT_TRUE(started) << [&] {
        auto run = pages.wait_result("agent-run", 0s);
        const std::string log = desktop.log();
        return "run call: " + (run ? run->dump() : std::string("never answered")) + "\n" +
               (log.size() > 6000 ? "...\n" + log.substr(log.size() - 6000) : log);
    }();
    EXPECT_EQ((*started)["run"]["ok"], nullptr) << started->dump();
    EXPECT_EQ((*started)["announced"]["prompt"], "Make a cube tool") << started->dump() << desktop.log();
    // The list of runs may exist before its first line is written.
    pid_t leader = 0;
    ASSERT_TRUE(wait_until([&] { return (std::ifstream(records / "runs") >> leader) && leader > 0; }, 10s));
    const fs::path grandchild_file = records / ("run-" + std::to_string(leader)) / "grandchild";
    ASSERT_TRUE(wait_until([&] { return fs::exists(grandchild_file) && fs::file_size(grandchild_file) > 0; }, 10s));
    pid_t grandchild = 0;
    std::ifstream(grandchild_file) >> grandchild;
    ASSERT_GT(grandchild, 0);

    // The page quits two seconds after the start.
    ASSERT_TRUE(wait_until([&] { return !desktop.running(); }, 30s)) << desktop.log();
    EXPECT_TRUE(wait_until([&] { return gone(leader) && gone(grandchild); }, 5s));
    if (!gone(grandchild)) ::kill(grandchild, SIGKILL);
    if (!gone(leader)) ::kill(leader, SIGKILL);
    const std::string log = desktop.log();
    EXPECT_NE(log.find("Quitting: ending the running Claude process group (pid " + std::to_string(leader) + ")"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Claude process ended before quitting"), std::string::npos) << log;
}

std::optional<fs::path> real_agent() {
    const char* prefix = std::getenv("CORVANTA_CLAUDE_CODE_PREFIX");
    const fs::path p = fs::path(prefix ? prefix : "/var/cache/corvanta-test/claude-code") / "bin" / "claude";
    return ::access(p.c_str(), X_OK) == 0 ? std::optional<fs::path>(p) : std::nullopt;
}

// The agent runs each shell command in a session of its own. A Bash `sleep`
// of a run is gone within 5 s of the application's end, however it ends,
// and the agent asks the model nothing more. The command's own time-out
// (8 s) would otherwise end it and send its result to the model.
TEST(AgentQuit, NothingTheRunStartedOutlivesTheApplication) {
    const auto agent = real_agent();
    if (!agent) GTEST_SKIP() << "the agent package is not installed (scripts/test-setup.sh)";
    struct Ending {
        const char* name;
        int signal;  // 0: the page quits
    };
    for (const Ending& ending : {Ending{"quit", 0}, Ending{"SIGTERM", SIGTERM}, Ending{"SIGINT", SIGINT},
                                 Ending{"SIGHUP", SIGHUP}, Ending{"SIGKILL", SIGKILL}}) {
        SCOPED_TRACE(ending.name);
        const std::string sleep = "sleep " + std::to_string(87000 + ::getpid() % 1000 * 10 + ending.signal % 10);
        corvanta::testing::ModelApiStandIn::Script script;
        script.closing_text = "Done.";
        script.bash_command = sleep;
        script.bash_timeout_ms = 8000;
        corvanta::testing::ModelApiStandIn api(script);
        PageServer pages;
        Desktop desktop;
        fs::create_directories(desktop.data_dir());
        {
            json::Json store = {{"settings", {{"claudeBinaryPath", agent->string()}, {"claudeMode", "byok"}}}};
            std::ofstream out(desktop.data_dir() / ".corvanta-store.json");
            out << store.dump();
        }
        ::chmod((desktop.data_dir() / ".corvanta-store.json").c_str(), 0600);
        desktop.set_env("ANTHROPIC_API_KEY", "sk-ant-standin-0000000000");
        desktop.set_env("ANTHROPIC_BASE_URL", api.base_url());
        desktop.set_env("IS_SANDBOX", "1");
        desktop.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
        // Everything but loopback goes to a closed port.
        desktop.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
        desktop.set_env("HTTP_PROXY", "http://127.0.0.1:9");
        desktop.set_env("NO_PROXY", "127.0.0.1,localhost");
        ASSERT_GT(start_on_page(desktop, pages, ending.signal == 0 ? "/agent-run-quit/" : "/agent-run/"), 0);
        auto started = pages.wait_result("agent-started", 120s);
        ASSERT_TRUE(started) << desktop.log();
        ASSERT_EQ((*started)["run"]["ok"], nullptr) << started->dump();
        std::vector<pid_t> running;
        ASSERT_TRUE(wait_until([&] { return !(running = process::find_by_command_line(sleep)).empty(); }, 240s))
            << "the agent never ran " << sleep << "\n"
            << desktop.log();

        if (ending.signal != 0) {
            ASSERT_EQ(::kill(desktop.pid(), ending.signal), 0);
        }
        ASSERT_TRUE(wait_until([&] { return !desktop.running(); }, 30s)) << desktop.log();
        const std::size_t asked = api.requests().size();
        EXPECT_TRUE(wait_until(
            [&] { return std::none_of(running.begin(), running.end(), [](pid_t p) { return process::is_alive(p); }); },
            5s))
            << sleep << " outlived the application";
        // Longer than the command's own time-out: a live agent would ask again by then.
        std::this_thread::sleep_for(10s);
        EXPECT_EQ(api.requests().size(), asked) << "the agent went on after the application ended";
        for (pid_t left : process::find_by_command_line(sleep)) ::kill(left, SIGKILL);
        if (ending.signal != SIGKILL) {
            const std::string log = desktop.log();
            EXPECT_NE(log.find("Claude process ended before quitting"), std::string::npos) << log;
        }
    }
}

}  // namespace
