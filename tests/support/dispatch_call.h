// A call through a dispatcher, waited for: whether the dispatcher took it,
// and its one answer.
#pragma once

#include <optional>
#include <string>

#include "dispatcher.h"

namespace corvanta::testing {

struct Outcome {
    bool handled;
    std::optional<Reply> reply;
};

// Parses the arguments (a parse failure fails the running test), dispatches
// the call and, when the dispatcher took it, waits for the answer.
Outcome call(Dispatcher& d, App& app, const std::string& cmd, const std::string& args_json);

}  // namespace corvanta::testing
