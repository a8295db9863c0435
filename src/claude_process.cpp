#include "claude_process.h"

#include "lib.h"

namespace corvanta::claude_process {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::claude_process
