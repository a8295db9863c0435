#include "auth.h"

#include "lib.h"

namespace corvanta::auth {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::auth
