// The application's command table: every command group of the core,
// registered into one dispatcher. The dispatcher itself (dispatcher.h) knows no
// command group; only the start and the tests that check the whole table
// include this.
#pragma once

#include <memory>

#include "dispatcher.h"

namespace corvanta {

// Builds the dispatcher with every command of the application; names given
// twice are recorded and refused by Dispatcher::check.
std::unique_ptr<Dispatcher> build_dispatcher(std::shared_ptr<TaskRuntime> runtime = make_thread_runtime());

}  // namespace corvanta
