// Sign-in.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::auth {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::auth
