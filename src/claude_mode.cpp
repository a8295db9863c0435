#include "claude_mode.h"

#include "lib.h"

namespace corvanta::claude_mode {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::claude_mode
