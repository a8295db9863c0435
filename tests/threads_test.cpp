// The owned pool of command bodies, the owner of run and reaper threads, and
// the reaping of detached children through it.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "support/support.h"
#include "util/process.h"
#include "util/threads.h"

using namespace corvanta;
using namespace std::chrono_literals;
namespace ct = corvanta::testing;

namespace {

// A gate that blocking tasks wait at until it opens.
struct Gate {
    // Guards open and waiting. Both are read and changed only with it held, so no wake-up falls
    // between a check and the wait.
    std::mutex mutex;
    std::condition_variable cv;
    bool open = false;
    // Counts the tasks that have arrived; it does not go down when they leave.
    int waiting = 0;
    void pass() {
        std::unique_lock lock(mutex);
        ++waiting;
        // One condition variable serves the tasks waiting for the opening and the test waiting for
        // the count. Waking a single waiter could pick a task and leave the test asleep, so all
        // are woken.
        cv.notify_all();
        cv.wait(lock, [&] { return open; });
    }
    // False when fewer than n tasks have arrived after ten seconds, so a pool that starts too few
    // threads fails the test instead of hanging it.
    bool wait_for_waiting(int n) {
        std::unique_lock lock(mutex);
        return cv.wait_for(lock, 10s, [&] { return waiting >= n; });
    }
    void release() {
        std::lock_guard lock(mutex);
        open = true;
        cv.notify_all();
    }
};

// Polls for about five seconds (500 times 10 ms). The condition is evaluated once more for the
// result, so it has to stay true once it is true and must not change anything.
bool eventually(const std::function<bool()>& cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(10ms);
    return cond();
}

}  // namespace

TEST(Pool, GrowsForBlockingTasksUpToItsLimitThenQueuesThenRefuses) {
    // Three threads at most, two waiting tasks, and 30 seconds before an idle thread ends, which
    // is longer than the test should take.
    threads::Pool pool({3, 2, 30s});
    Gate gate;
    std::atomic<int> done{0};
    auto blocking = [&] {
        gate.pass();
        ++done;
    };
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(pool.submit(blocking).ok());
    ASSERT_TRUE(gate.wait_for_waiting(3)) << "each blocking task got a thread of its own";
    EXPECT_EQ(pool.thread_count(), 3u);
    // At the limit: two more wait in the queue, the next is refused.
    EXPECT_TRUE(pool.submit(blocking).ok());
    EXPECT_TRUE(pool.submit(blocking).ok());
    auto refused = pool.submit(blocking);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "too many tasks are waiting to run");
    EXPECT_EQ(pool.thread_count(), 3u);
    gate.release();
    // Three running tasks and two queued ones make five; the refused one never adds to the count.
    EXPECT_TRUE(eventually([&] { return done == 5; }));
    // Idle threads take the next task; none is added.
    ASSERT_TRUE(pool.submit([&] { ++done; }).ok());
    EXPECT_TRUE(eventually([&] { return done == 6; }));
    EXPECT_EQ(pool.thread_count(), 3u);
}

TEST(Pool, IdleThreadsEndAndAStoppedPoolRefuses) {
    threads::Pool pool({4, 16, 50ms});
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i) ASSERT_TRUE(pool.submit([&] { ++done; }).ok());
    // With an idle time of 50 ms the threads end by themselves, before stop is called. The later
    // refusal therefore comes from the stop, not from a full pool.
    EXPECT_TRUE(eventually([&] { return done == 4 && pool.thread_count() == 0; }));
    pool.stop(1s);
    auto refused = pool.submit([&] { ++done; });
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "the application is shutting down");
}

// Callers that each wait for their task before submitting the next, as a page
// with calls in flight does: a task often comes just as a thread finishes, while
// it still watches the queue, or just after it stopped watching. Each must run.
TEST(Pool, TasksThatComeAsAThreadFinishesAllRun) {
    // Four callers with one task each in flight stay far below 8 threads and 64 queued tasks, so a
    // refusal here counts as a loss too.
    threads::Pool pool({8, 64, 30s});
    constexpr int kCallers = 4, kCalls = 400;
    std::atomic<int> ran{0};
    std::atomic<bool> lost{false};
    std::vector<std::thread> callers;
    for (int c = 0; c < kCallers; ++c) {
        callers.emplace_back([&, c] {
            for (int i = 0; i < kCalls && !lost; ++i) {
                std::mutex m;
                std::condition_variable cv;
                bool done = false;
                auto submitted = pool.submit([&] {
                    ++ran;
                    // The mutex and condition variable live on the caller's stack. Notifying with
                    // the lock held keeps the caller from seeing done and leaving the scope before
                    // the notification has been made.
                    std::lock_guard lock(m);
                    done = true;
                    cv.notify_one();
                });
                if (!submitted.ok()) {
                    lost = true;
                    return;
                }
                std::unique_lock lock(m);
                if (!cv.wait_for(lock, 10s, [&] { return done; })) lost = true;
                // The lock is given up before the pause. Since 37 and 400 share no factor, the 400
                // calls of a caller use each gap from 0 to 399 microseconds once; c shifts the
                // callers against each other, so at i = 1 caller 0 pauses 37 and caller 1 pauses
                // 138.
                lock.unlock();
                // Gaps around the time a finished thread keeps watching the queue.
                std::this_thread::sleep_for(std::chrono::microseconds((i * 37 + c * 101) % 400));
            }
        });
    }
    for (auto& t : callers) t.join();
    EXPECT_FALSE(lost) << "a submitted task never ran";
    // Equality with 1600 catches a task that ran twice as well as one that did not run.
    EXPECT_EQ(ran, kCallers * kCalls);
    EXPECT_LE(pool.thread_count(), 8u);
}

TEST(Pool, StopRightAfterATaskLeavesNoThreadBehind) {
    // The moment between a task's end and the thread's going idle is short, so fresh pools try it
    // 50 times. The idle time of 30 seconds means that only stop can end the thread soon enough.
    for (int round = 0; round < 50; ++round) {
        threads::Pool pool({4, 16, 30s});
        std::atomic<int> done{0};
        ASSERT_TRUE(pool.submit([&] { ++done; }).ok());
        ASSERT_TRUE(eventually([&] { return done == 1; }));
        pool.stop(2s);  // the thread may still be watching the queue
        EXPECT_EQ(pool.thread_count(), 0u) << "round " << round;
        EXPECT_FALSE(pool.submit([&] { ++done; }).ok());
    }
}

TEST(Owner, StopAsksRunningBodiesToEndAndWaitsForThem) {
    threads::Owner owner;
    std::atomic<int> ended{0};
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(owner
                        .start([&](const threads::StopToken& stop) {
                            // A false result only means that ten seconds passed without a request
                            // to stop, so the body waits again.
                            while (!stop.wait_for(10s)) {
                            }
                            ++ended;
                        })
                        .ok());
    }
    EXPECT_TRUE(eventually([&] { return owner.running() == 3; }));
    const auto before = std::chrono::steady_clock::now();
    owner.stop(10s);
    // Less than five seconds shows that the stop wakes the waiting bodies; otherwise they would
    // sleep out their ten seconds.
    EXPECT_LT(std::chrono::steady_clock::now() - before, 5s);
    EXPECT_EQ(owner.running(), 0u);
    EXPECT_EQ(ended, 3);
    EXPECT_FALSE(owner.start([](const threads::StopToken&) {}).ok());
}

TEST(Reaper, DetachedChildrenAreReapedAndTheReaperEnds) {
    ct::TempDir dir;
    std::vector<pid_t> pids;
    for (int i = 0; i < 5; ++i) {
        const auto file = dir / ("pid-" + std::to_string(i));
        process::Spec spec;
        spec.program = "sh";
        // The shell writes its own process id. The word after the script becomes $0 and the file
        // $1, so the path is not parsed as shell text.
        spec.args = {"-c", "echo $$ > \"$1\"", "sh", file.string()};
        ASSERT_TRUE(process::spawn_detached(spec).ok());
        // The file exists before its content does, so the final newline is what tells that the
        // whole number is there.
        ASSERT_TRUE(eventually([&] { return ct::read_file(file).ends_with("\n"); }));
        pids.push_back(std::stoi(ct::read_file(file)));
    }
    // Reaped: not even a zombie is left.
    for (pid_t pid : pids)
        EXPECT_TRUE(eventually([&] { return !std::filesystem::exists("/proc/" + std::to_string(pid)); })) << pid;
    // The reaper runs on the process-wide background owner and ends a little after its last child
    // is gone, hence the polling.
    EXPECT_TRUE(eventually([] { return threads::background().running() == 0; }));
}

TEST(ForEachIndex, EveryIndexOnceOnAtMostTheWorkersGiven) {
    for (std::size_t workers : {std::size_t{1}, std::size_t{3}, std::size_t{64}}) {
        std::vector<std::atomic<int>> seen(200);
        std::mutex mutex;
        std::set<std::thread::id> ids;
        threads::for_each_index(seen.size(), workers, [&](std::size_t i) {
            // The counters are atomic and need no lock; the mutex guards only the set of thread
            // ids.
            seen[i].fetch_add(1);
            std::lock_guard lock(mutex);
            ids.insert(std::this_thread::get_id());
        });
        for (auto& n : seen) EXPECT_EQ(n.load(), 1);
        // Fewer threads than allowed are fine: a quick one may take many indexes before another
        // starts.
        EXPECT_LE(ids.size(), workers);
        // A single worker means the calling thread does the work itself.
        if (workers == 1) {
            EXPECT_TRUE(ids.count(std::this_thread::get_id()));
        }
    }
    threads::for_each_index(0, 4, [](std::size_t) { ADD_FAILURE(); });
}
