#include "analytics_store.h"

#include "lib.h"

namespace corvanta::analytics_store {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::analytics_store
