// Agent command line and runner.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::claude_process {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::claude_process
