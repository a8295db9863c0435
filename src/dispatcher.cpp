/*
 * Maps command names to handlers and runs a known command either in place or as a task of the
 * runtime. Registration fills one table, and check reports the names that were given again.
 * dispatch looks the name up, runs the handler behind an exception guard and passes the reply to
 * the call's respond. The table has no lock, so registration must be over before another thread
 * uses it; a task carries its own copy of the handler and never reads the table.
 */
#include "dispatcher.h"

#include "logger.h"
#include "util/threads.h"

namespace corvanta {

namespace {

// Bodies may block on HTTP, git or a lock held across a request: the pool
// grows for them rather than making them wait for each other.
class PoolRuntime : public TaskRuntime {
public:
    Status spawn(std::function<void()> task) override { return pool_.submit(std::move(task)); }
    void stop(std::chrono::milliseconds wait) override { pool_.stop(wait); }

private:
    threads::Pool pool_;
};

}  // namespace

std::shared_ptr<TaskRuntime> make_thread_runtime() { return std::make_shared<PoolRuntime>(); }

// ---------------------------------------------------------------- dispatcher

Dispatcher::Dispatcher(std::shared_ptr<TaskRuntime> runtime) : runtime_(std::move(runtime)) {}

void Dispatcher::add(std::string name, Handler handler, bool sync) {
    if (table_.count(name)) {
        twice_.push_back(std::move(name));
        return;
    }
    table_.emplace(std::move(name), Entry{std::move(handler), sync});
}

void Dispatcher::add_sync(std::string name, Handler handler) { add(std::move(name), std::move(handler), true); }

void Dispatcher::add_async(std::string name, Handler handler) { add(std::move(name), std::move(handler), false); }

Status Dispatcher::check() const {
    if (twice_.empty()) return {};
    std::string names;
    // Each repeat is recorded, so adding "a" three times ends the text with "a, a".
    for (const auto& n : twice_) names += (names.empty() ? "" : ", ") + n;
    return err("Command registered twice: " + names);
}

bool Dispatcher::has(std::string_view name) const { return table_.find(name) != table_.end(); }

bool Dispatcher::is_sync(std::string_view name) const {
    auto it = table_.find(name);
    return it != table_.end() && it->second.sync;
}

std::vector<std::string> Dispatcher::names() const {
    std::vector<std::string> out;
    // The map is ordered, so the names come out sorted.
    for (const auto& [name, _] : table_) out.push_back(name);
    return out;
}

namespace {

Reply run_guarded(const Handler& h, App& app, Args& args) {
    try {
        return h(app, args);
    } catch (const std::exception& e) {
        // A body must not take the process down; report what happened.
        return err(std::string("internal error: ") + e.what());
    }
}
}  // namespace

bool Dispatcher::dispatch(App& app, Call call) {
    auto it = table_.find(call.command);
    if (it == table_.end()) return false;
    const Entry& entry = it->second;
    if (entry.sync) {
        Reply r = run_guarded(entry.handler, app, call.args);
        call.respond(std::move(r));
        return true;
    }
    Handler handler = entry.handler;
    // respond and name are copied because call is moved into the task below, which leaves its
    // fields unusable here even if spawn fails.
    auto respond = call.respond;  // kept for a task that cannot start
    const std::string name = call.command;
    // app is held by reference and must outlive the task; mutable lets the handler take c.args as
    // a non-const Args&.
    Status started = runtime_->spawn([handler, &app, c = std::move(call)]() mutable {
        Reply r = run_guarded(handler, app, c.args);
        c.respond(std::move(r));
    });
    if (!started.ok()) {
        logger::error(logger::kLibTarget, "Failed to start " + name + ": " + started.error());
        respond(err("Failed to start " + name + ": " + started.error()));
    }
    // A failed start also counts as handled, since its error reply has gone out.
    return true;
}

std::string unknown_command_text(std::string_view name) { return "Command " + std::string(name) + " not found"; }

}  // namespace corvanta
