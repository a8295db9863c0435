#include "storage_commands.h"

#include "lib.h"

namespace corvanta::storage_commands {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::storage_commands
