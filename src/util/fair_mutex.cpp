#include "util/fair_mutex.h"

namespace corvanta::fair_mutex {

void FairMutex::lock() {
    std::unique_lock guard(mutex_);
    const std::uint64_t ticket = next_ticket_++;
    cv_.wait(guard, [&] { return now_serving_ == ticket; });
}

void FairMutex::unlock() {
    {
        std::lock_guard guard(mutex_);
        ++now_serving_;
    }
    // Every waiter checks whether its ticket is up; only that one proceeds.
    cv_.notify_all();
}

std::uint64_t FairMutex::queued() {
    std::lock_guard guard(mutex_);
    return next_ticket_ - now_serving_;
}

}  // namespace corvanta::fair_mutex
