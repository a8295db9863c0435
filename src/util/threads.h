// Owned threads: a pool for command bodies and an owner for threads that must
// each run at once (an agent run's readers and waiter, the child reaper).
//
// Errors: starting work fails with a text when no thread can be created (the
// process or user is out of threads), when the pool's queue is full, or after
// stop(); the work then never runs. Nothing here throws.
// Threads: every function may be called from any thread. Work must not call
// stop() of its own pool or owner.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "util/result.h"

namespace corvanta::threads {

// Runs tasks on threads that it starts itself: an idle thread takes a task
// first; else a new thread is started while fewer than max_threads exist, so
// that blocking bodies never starve each other; beyond that tasks wait in a
// queue of at most max_queued. Threads idle for longer than idle_timeout end.
// One thread at a time that has just finished a task watches the queue for a
// moment before it sleeps, so that a task coming right after is taken without
// a wake-up (a system call on the submitting thread).
class Pool {
public:
    struct Limits {
        std::size_t max_threads = 64;
        std::size_t max_queued = 4096;
        std::chrono::milliseconds idle_timeout = std::chrono::seconds(30);
    };
    Pool();
    explicit Pool(Limits limits);
    ~Pool();  // stop() without waiting
    Pool(const Pool&) = delete;
    Pool& operator=(const Pool&) = delete;

    Status submit(std::function<void()> task);

    // Refuses new tasks and drops queued ones, lets idle threads end and waits
    // up to wait for the running tasks; those still running then end with the
    // process.
    void stop(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

    std::size_t thread_count() const;

private:
    struct State;
    static void work(std::shared_ptr<State> state, std::function<void()> first);
    std::shared_ptr<State> state_;
};

// Tells a running body that its owner is stopping.
class StopToken {
public:
    bool stop_requested() const;
    // Sleeps for up to d; true as soon as stopping was asked for.
    bool wait_for(std::chrono::milliseconds d) const;

private:
    friend class Owner;
    struct Shared;
    explicit StopToken(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    std::shared_ptr<Shared> shared_;
};

// Starts one thread per body at once and keeps count of them, so that they
// can be told to stop and waited for at shutdown.
class Owner {
public:
    Owner();
    ~Owner();
    Owner(const Owner&) = delete;
    Owner& operator=(const Owner&) = delete;

    Status start(std::function<void(const StopToken&)> body);
    // Refuses new bodies, asks the running ones to stop and waits up to wait
    // for them to end.
    void stop(std::chrono::milliseconds wait);
    std::size_t running() const;

private:
    std::shared_ptr<StopToken::Shared> shared_;
};

// Calls body(i) for every i below count on up to max_workers threads (the
// calling thread among them) and returns when all calls have returned. Calls
// run in no particular order; where no further thread starts, the started
// ones (or the caller alone) do the rest.
void for_each_index(std::size_t count, std::size_t max_workers, const std::function<void(std::size_t)>& body);

// The number of cores, at least 1.
std::size_t core_count();

// The process's owner of run and reaper threads; the application stops it at
// shutdown.
Owner& background();

}  // namespace corvanta::threads
