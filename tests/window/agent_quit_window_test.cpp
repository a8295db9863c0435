// The real executable quits while an agent run is going: the agent's whole
// process group ends with the application, and the log says so.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "support/frame_harness.h"

using namespace corvanta;
using namespace corvanta::testing::frame;
using namespace std::chrono_literals;

namespace {

[[maybe_unused]] const bool session = (ensure_desktop_session(), true);

bool gone(pid_t pid) {
    if (::kill(pid, 0) != 0) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string s((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    auto close = s.rfind(')');
    return close != std::string::npos && close + 2 < s.size() && s[close + 2] == 'Z';
}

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
    desktop.set_env("CORVANTA_DEV_URL", pages.origin() + "/agent-quit/");

    ASSERT_GT(desktop.start(), 0);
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
    ASSERT_TRUE(wait_until([&] { return fs::exists(records / "runs"); }, 10s));
    std::ifstream runs(records / "runs");
    pid_t leader = 0;
    runs >> leader;
    ASSERT_GT(leader, 0);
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

}  // namespace
