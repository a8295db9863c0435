// User profile.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::profile {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::profile
