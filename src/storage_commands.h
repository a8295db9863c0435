// Tool metadata commands.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::storage_commands {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::storage_commands
