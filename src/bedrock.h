// Bedrock token.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::bedrock {

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::bedrock
