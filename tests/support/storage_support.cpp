/*
 * Turns the dispatcher's callback replies into plain return values for tests, and runs real git
 * for their set-up. The calling thread hands over a responder and sleeps on a condition variable
 * until a reply lands in a shared slot. The JSON variant builds on that and reports failures to
 * the running test.
 */
#include "support/storage_support.h"

#include <condition_variable>
#include <memory>
#include <optional>

#include <gtest/gtest.h>

#include "util/process.h"

namespace corvanta::testing {

Reply call_command(Dispatcher& dispatcher, App& app, const std::string& command, const json::Json& args) {
    // Shared with the responder, which may still be unlocking when we return.
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Reply> reply;
    };
    auto slot = std::make_shared<Slot>();
    Call call;
    call.command = command;
    call.args = Args(command, args);
    call.window_label = "main";
    call.respond = [slot](Reply r) {
        std::lock_guard lock(slot->m);
        slot->reply.emplace(std::move(r));
        slot->cv.notify_all();
    };
    // A command nobody takes gets an error reply at once; waiting for the responder would not end.
    if (!dispatcher.dispatch(app, std::move(call))) return err("not handled: " + command);
    std::unique_lock lock(slot->m);
    // The predicate also covers a reply given before the wait begins, for instance by a command
    // that answers inside dispatch.
    slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
    return std::move(*slot->reply);
}

json::Json call_command_ok(Dispatcher& dispatcher, App& app, const std::string& command, const json::Json& args) {
    auto r = call_command(dispatcher, app, command, args);
    EXPECT_TRUE(r.ok()) << command << ": " << (r.ok() ? "" : r.error());
    // EXPECT_TRUE does not end the test, so the failed reply must not be dereferenced below.
    if (!r.ok()) return json::Json();
    auto v = json::parse_strict(*r);
    EXPECT_TRUE(v.ok()) << *r;
    return v.ok() ? *v : json::Json();
}

std::string git_in(const fs::path& dir, const std::vector<std::string>& args) {
    process::Spec spec;
    spec.program = "git";
    // Git takes these options only before the subcommand, so the caller's arguments, such as
    // {"status"}, are appended after them.
    spec.args = {"-C", dir.string(), "-c", "user.name=T", "-c", "user.email=t@t.invalid"};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
    auto r = process::run(spec, std::chrono::seconds(30));
    EXPECT_TRUE(r.ok() && r->success()) << (r.ok() ? r->err : r.error());
    return r.ok() ? r->out : "";
}

IsolatedGit::IsolatedGit(const fs::path& home)
    : global_("GIT_CONFIG_GLOBAL", "/dev/null"),
      nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
      home_("HOME", home.c_str()),
      prompt_("GIT_TERMINAL_PROMPT", "0") {}

}  // namespace corvanta::testing
