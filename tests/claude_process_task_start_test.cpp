// A run whose reader or waiter task cannot start ends at once: its end is
// still reported, the agent's process is gone and the slot is free. A
// program of its own, because the tasks are refused by stopping the
// process's task owner for good.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <thread>

#include "claude_process.h"
#include "store.h"
#include "support/support.h"
#include "util/threads.h"

namespace cp = corvanta::claude_process;
using namespace corvanta;
using namespace corvanta::testing;

TEST(AgentTaskStart, RunEndsWhenItsTasksCannotStart) {
    Store::reset_registry_for_tests();
    TestApp t;
    t.app->states().manage(std::make_shared<cp::ClaudeProcessState>());
    threads::background().stop(std::chrono::milliseconds(0));

    process::Spec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "echo started; exec sleep 30"};
    spec.pipe_stdin = spec.pipe_stdout = spec.pipe_stderr = true;
    spec.new_process_group = true;
    const auto started_at = std::chrono::steady_clock::now();
    Status s = cp::spawn_claude_process(*t.app, spec, "id", "prompt", t.dir.path().string(), false);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "Failed to start Claude Code: the application is shutting down");
    // Ended, not waited out.
    EXPECT_LT(std::chrono::steady_clock::now() - started_at, std::chrono::seconds(10));

    const auto events = t.sink->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].event, cp::kEventSessionStarted);
    EXPECT_EQ(events[1].event, cp::kEventSessionEnded);
    EXPECT_EQ(events[1].payload["success"], false);
    EXPECT_FALSE(t.app->state<cp::ClaudeProcessState>()->current_process->process);
    EXPECT_EQ(cp::live_run_tasks(), 0);
}
