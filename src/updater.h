// Updates and restart.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::updater {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::updater
