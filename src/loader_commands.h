// The loader commands: the host programs' loader status, installing and
// removing the loader.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::commands {

void register_loader_commands(Dispatcher& dispatcher);

}  // namespace corvanta::commands
