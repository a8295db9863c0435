/*
 * Queues five threads on a held FairMutex one at a time, then releases it and checks that they got
 * the lock in the order they arrived.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

#include "util/fair_mutex.h"

using namespace corvanta;

TEST(BedrockCache, FairMutexServesInArrivalOrder) {
    fair_mutex::FairMutex m;
    std::mutex order_mutex;
    std::vector<int> order;
    m.lock();
    std::vector<std::thread> threads;
    for (int i = 0; i < 5; ++i) {
        threads.emplace_back([&, i] {
            m.lock();
            {
                std::lock_guard g(order_mutex);
                order.push_back(i);
            }
            m.unlock();
        });
        // Each waiter takes its ticket before the next one starts (the
        // holder counts as one).
        const auto expected = static_cast<std::uint64_t>(i + 2);
        // Waits up to about a second for thread i to queue: with i = 0 the holder and one waiter
        // make 2, with i = 4 the count is 6.
        for (int spin = 0; spin < 1000 && m.queued() < expected; ++spin)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_EQ(m.queued(), expected);
    }
    m.unlock();
    for (auto& th : threads) th.join();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}
