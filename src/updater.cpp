#include "updater.h"

#include "lib.h"

namespace corvanta::updater {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::updater
