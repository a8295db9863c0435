#include "util/threads.h"

#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace corvanta::threads {

namespace {

// Thread creation fails with std::system_error (EAGAIN when the process or the
// user may start no more); anything else a library might throw is caught too.
template <class F>
Status start_thread(F&& body) {
    try {
        std::thread(std::forward<F>(body)).detach();
        return {};
    } catch (const std::system_error& e) {
        return err(e.code().message());
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

}  // namespace

// ---- Pool ----

struct Pool::State {
    Limits limits;
    mutable std::mutex mutex;
    std::condition_variable work_cv;  // a task is queued, or stopping
    std::condition_variable done_cv;  // a thread ended
    std::deque<std::function<void()>> queue;
    std::size_t threads = 0;
    std::size_t idle = 0;
    // At most one thread that has just finished a task watches the queue for a
    // short while before it sleeps: a call that comes meanwhile (the page
    // keeping several in flight) is taken without a wake-up, which would cost
    // the submitting thread, often the main loop, a system call.
    bool spinning = false;
    std::atomic<std::size_t> queued{0};  // queue.size(), readable without the lock
    bool stopping = false;

    // Both under the mutex.
    void push(std::function<void()> task) {
        queue.push_back(std::move(task));
        queued.store(queue.size(), std::memory_order_release);
    }
    std::function<void()> take() {
        auto task = std::move(queue.front());
        queue.pop_front();
        queued.store(queue.size(), std::memory_order_release);
        return task;
    }
};

namespace {

// Long enough to span the gap between the calls of a page that keeps several
// in flight (each answer's way back to the page and the next call's way in),
// short enough to cost next to nothing when none comes. Measured with 8 calls
// in flight: 50 us gained too little, 200-300 us the most.
constexpr auto kSpin = std::chrono::microseconds(200);

}  // namespace

Pool::Pool() : Pool(Limits{}) {}

Pool::Pool(Limits limits) : state_(std::make_shared<State>()) { state_->limits = limits; }

Pool::~Pool() { stop(); }

void Pool::work(std::shared_ptr<State> state, std::function<void()> first) {
    std::function<void()> task = std::move(first);
    std::unique_lock lock(state->mutex);
    for (;;) {
        if (task) {
            lock.unlock();
            task();
            task = nullptr;  // its captures are released outside the lock
            lock.lock();
            if (state->queue.empty() && !state->spinning && !state->stopping) {
                state->spinning = true;
                lock.unlock();
                const auto until = std::chrono::steady_clock::now() + kSpin;
                while (state->queued.load(std::memory_order_acquire) == 0 && std::chrono::steady_clock::now() < until)
                    std::this_thread::yield();
                lock.lock();
                state->spinning = false;
            }
            if (!state->queue.empty() && !state->stopping) {
                task = state->take();
                continue;
            }
        }
        ++state->idle;
        const bool woken = state->work_cv.wait_for(lock, state->limits.idle_timeout,
                                                   [&] { return state->stopping || !state->queue.empty(); });
        --state->idle;
        if (!woken || state->stopping) break;
        task = state->take();
    }
    --state->threads;
    state->done_cv.notify_all();
}

Status Pool::submit(std::function<void()> task) {
    std::unique_lock lock(state_->mutex);
    State& s = *state_;
    if (s.stopping) return err("the application is shutting down");
    if (s.spinning && s.queue.empty()) {
        s.push(std::move(task));
        return {};
    }
    if (s.idle > s.queue.size()) {
        s.push(std::move(task));
        // Woken after the unlock, the thread does not wait for the mutex at once.
        lock.unlock();
        s.work_cv.notify_one();
        return {};
    }
    if (s.threads < s.limits.max_threads) {
        auto started = start_thread([state = state_, t = std::move(task)]() mutable { work(state, std::move(t)); });
        if (!started.ok()) return err("no thread can be started: " + started.error());
        ++s.threads;
        return {};
    }
    if (s.queue.size() >= s.limits.max_queued) return err("too many tasks are waiting to run");
    s.push(std::move(task));
    return {};
}

void Pool::stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(state_->mutex);
    state_->stopping = true;
    state_->queue.clear();
    state_->queued.store(0, std::memory_order_release);
    state_->work_cv.notify_all();
    state_->done_cv.wait_for(lock, wait, [&] { return state_->threads == 0; });
}

std::size_t Pool::thread_count() const {
    std::lock_guard lock(state_->mutex);
    return state_->threads;
}

// ---- Owner ----

struct StopToken::Shared {
    mutable std::mutex mutex;
    mutable std::condition_variable cv;  // stopping, or a body ended
    std::size_t running = 0;
    bool stopping = false;
};

bool StopToken::stop_requested() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->stopping;
}

bool StopToken::wait_for(std::chrono::milliseconds d) const {
    std::unique_lock lock(shared_->mutex);
    return shared_->cv.wait_for(lock, d, [&] { return shared_->stopping; });
}

Owner::Owner() : shared_(std::make_shared<StopToken::Shared>()) {}

Owner::~Owner() { stop(std::chrono::milliseconds(0)); }

Status Owner::start(std::function<void(const StopToken&)> body) {
    std::lock_guard lock(shared_->mutex);
    if (shared_->stopping) return err("the application is shutting down");
    auto started = start_thread([shared = shared_, b = std::move(body)]() mutable {
        b(StopToken(shared));
        b = nullptr;
        std::lock_guard done(shared->mutex);
        --shared->running;
        shared->cv.notify_all();
    });
    if (!started.ok()) return err("no thread can be started: " + started.error());
    ++shared_->running;
    return {};
}

void Owner::stop(std::chrono::milliseconds wait) {
    std::unique_lock lock(shared_->mutex);
    shared_->stopping = true;
    shared_->cv.notify_all();
    shared_->cv.wait_for(lock, wait, [&] { return shared_->running == 0; });
}

std::size_t Owner::running() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->running;
}

void for_each_index(std::size_t count, std::size_t max_workers, const std::function<void(std::size_t)>& body) {
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1)) < count;) body(i);
    };
    std::vector<std::thread> helpers;
    const std::size_t wanted = std::min(max_workers, count);
    for (std::size_t n = 1; n < wanted; ++n) {
        try {
            helpers.emplace_back(work);
        } catch (const std::exception&) {
            break;  // the threads started so far share the work
        }
    }
    work();
    for (auto& t : helpers) t.join();
}

std::size_t core_count() {
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

Owner& background() {
    static Owner* owner = new Owner();  // never destroyed: its threads may outlive main
    return *owner;
}

}  // namespace corvanta::threads
