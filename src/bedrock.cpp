#include "bedrock.h"

#include "lib.h"

namespace corvanta::bedrock {

void register_commands(Dispatcher&) {}

}  // namespace corvanta::bedrock
