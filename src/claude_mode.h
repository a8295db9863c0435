// Agent mode.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::claude_mode {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::claude_mode
