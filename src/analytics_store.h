// Analytics consent and events.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::analytics_store {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::analytics_store
