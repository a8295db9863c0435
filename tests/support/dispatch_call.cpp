/*
 * Turns the dispatcher's reply callback into a blocking call by means of a promise.
 */
#include "support/dispatch_call.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>

namespace corvanta::testing {

Outcome call(Dispatcher& d, App& app, const std::string& cmd, const std::string& args_json) {
    auto args = Args::parse(cmd, args_json);
    EXPECT_TRUE(args.ok()) << args_json;
    auto p = std::make_shared<std::promise<Reply>>();
    auto f = p->get_future();
    bool handled = d.dispatch(app, Call{cmd, std::move(*args), "main", [p](Reply r) { p->set_value(std::move(r)); }});
    // Nothing fills the promise of a refused call, so waiting on it would block for good.
    if (!handled) return {false, std::nullopt};
    return {true, f.get()};
}

}  // namespace corvanta::testing
