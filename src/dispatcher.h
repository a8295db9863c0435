// The command dispatcher.
//
// A call carries a command name and its named arguments (a JSON object). The
// dispatcher matches the name exactly, runs the synchronous commands at once on
// the calling (main) thread and every other command as its own task; a task
// reads its arguments first, so a missing or ill-typed argument rejects the call
// before the body runs.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "args.h"
#include "reply.h"
#include "util/result.h"

namespace corvanta {

using Handler = std::function<Reply(App& app, Args& args)>;

// A call as the frame hands it over. respond is called exactly once, from the
// main thread (sync) or the task's thread (async); the frame marshals replies
// back to the main loop.
struct Call {
    std::string command;
    Args args;
    std::string window_label;
    std::function<void(Reply)> respond;
};

// Runs asynchronous command bodies. spawn fails (and the task never runs)
// when the task cannot be started; stop refuses new tasks and waits up to
// wait for the running ones.
class TaskRuntime {
public:
    virtual ~TaskRuntime() = default;
    virtual Status spawn(std::function<void()> task) = 0;
    virtual void stop(std::chrono::milliseconds wait) = 0;
};
// The default: an owned pool that grows for blocking bodies up to a limit and
// queues beyond it (util/threads.h).
std::shared_ptr<TaskRuntime> make_thread_runtime();

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<TaskRuntime> runtime = make_thread_runtime());

    // A name given a second time keeps its first handler and is recorded;
    // check() then refuses the table.
    void add_sync(std::string name, Handler handler);
    void add_async(std::string name, Handler handler);
    // "Command registered twice: <names>" when a name was given more than once.
    Status check() const;

    // True when the name is one of the registered commands (the call is then
    // answered exactly once, with "Failed to start <command>: <reason>" when
    // its task cannot be started); false otherwise (the call is left
    // unanswered and the frame rejects it with its own text).
    bool dispatch(App& app, Call call);
    TaskRuntime& runtime() { return *runtime_; }

    bool has(std::string_view name) const;
    bool is_sync(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    struct Entry {
        Handler handler;
        bool sync;
    };
    void add(std::string name, Handler handler, bool sync);

    std::shared_ptr<TaskRuntime> runtime_;
    std::map<std::string, Entry, std::less<>> table_;
    std::vector<std::string> twice_;
};

// The frame's own text for an unknown command.
std::string unknown_command_text(std::string_view name);

}  // namespace corvanta
