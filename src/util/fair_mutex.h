// A mutex that serves its waiters in arrival order.
// Errors: none. Threads: any thread may lock and unlock; a waiter blocks its
// own thread.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace corvanta::fair_mutex {

// A mutex that hands the lock out in the order it was asked for (std::mutex
// promises no order). Waiters block their own thread; every command runs on a
// thread of its own, so no other task is held up.
class FairMutex {
public:
    void lock();
    void unlock();
    // The holder plus the waiters.
    std::uint64_t queued();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    std::uint64_t next_ticket_ = 0;
    std::uint64_t now_serving_ = 0;
};

}  // namespace corvanta::fair_mutex
