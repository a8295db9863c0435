#include "profile.h"

#include "lib.h"

namespace corvanta::profile {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::profile
