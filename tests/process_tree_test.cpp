#include "util/process_tree.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "util/process.h"

namespace process = corvanta::process;

namespace {

// Shells that start and end short processes without pause, so that processes
// keep ending, and being reaped, while /proc is read.
std::vector<std::unique_ptr<process::Child>> start_churn(int shells) {
    // This suite uses no other test helper, whose start names the built keeper.
    process::set_keeper_program(std::filesystem::path(CORVANTA_BINARY_DIR) / "corvanta-keeper");
    std::vector<std::unique_ptr<process::Child>> out;
    for (int i = 0; i < shells; ++i) {
        process::Spec spec;
        spec.program = "/bin/sh";
        spec.args = {"-c", "while :; do /bin/true; done"};
        spec.pipe_stdout = false;
        spec.pipe_stderr = false;
        // Kept, so that they end with this test however it ends.
        spec.keep_tree = true;
        auto child = process::Child::spawn(spec);
        EXPECT_TRUE(child.ok()) << child.error();
        if (child.ok()) out.push_back(std::move(*child));
    }
    return out;
}

}  // namespace

// A process that ends between the opening of its /proc file and the reading
// of it is left out: the look at the tree neither throws nor ends the caller
// (the keeper, which reads the tree, would die of it and leave the tree).
TEST(ProcessTree, ProcessesEndingWhileLookedAtAreLeftOut) {
    // Twice as many as the cores this test may use, so that this process is
    // often put aside between an open and its read.
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    const int cores = ::sched_getaffinity(0, sizeof cpus, &cpus) == 0 ? std::max(CPU_COUNT(&cpus), 1) : 2;
    const std::size_t shells = 2 * static_cast<std::size_t>(cores);
    auto churn = start_churn(static_cast<int>(shells));
    ASSERT_EQ(churn.size(), shells);
    std::size_t seen = 0;
    for (int round = 0; round < 600; ++round) {
        std::vector<pid_t> below;
        ASSERT_NO_THROW(below = process::descendants_of(::getpid()));
        seen = std::max(seen, below.size());
        for (pid_t pid : below) {
            ASSERT_NO_THROW((void)process::is_alive(pid));
            ASSERT_NO_THROW((void)process::parent_of(pid));
        }
        if (round % 40 == 0) {
            ASSERT_NO_THROW((void)process::find_by_command_line("/bin/true"));
        }
    }
    EXPECT_GE(seen, shells) << "the shells are below this process";
    for (auto& child : churn) {
        ASSERT_TRUE(child->kill(SIGKILL).ok());
        ASSERT_TRUE(child->wait().ok());
    }
}

TEST(ProcessTree, ParentAndLifeOfKnownProcesses) {
    EXPECT_EQ(process::parent_of(::getpid()), ::getppid());
    EXPECT_TRUE(process::is_alive(::getpid()));
    EXPECT_FALSE(process::parent_of(-1));
    EXPECT_FALSE(process::is_alive(-1));

    process::Spec spec;
    spec.program = "/bin/true";
    spec.pipe_stdout = false;
    spec.pipe_stderr = false;
    auto child = process::Child::spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    const pid_t pid = (*child)->pid();
    ASSERT_TRUE((*child)->wait_exit_keep().ok());
    EXPECT_FALSE(process::is_alive(pid)) << "a zombie has ended";
    EXPECT_EQ(process::parent_of(pid), ::getpid()) << "and is still this process's child";
    const auto below = process::descendants_of(::getpid());
    EXPECT_NE(std::find(below.begin(), below.end(), pid), below.end()) << "zombies are among the descendants";
    ASSERT_TRUE((*child)->wait().ok());
    EXPECT_FALSE(process::parent_of(pid));
}
