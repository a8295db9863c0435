// The stored sign-in token: the token's entry in the store, without the token.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::commands {

void register_account_commands(Dispatcher& dispatcher);

}  // namespace corvanta::commands
