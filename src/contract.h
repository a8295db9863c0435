// The bridge contract (app-config/commands.json) as the core checks it,
// against the generated contract_tables.h; the front end's typed
// calls, events and plugin table are generated from the same file, so a name
// changed on one side only is refused here at start (commands, plugin
// commands) or by the core's tests (events and their payload fields).
// No errors beyond the returned Status; safe from any thread (reads constants).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvanta {
class Dispatcher;
}

namespace corvanta::contract {

// The dispatcher routes exactly the contract's commands, each as sync or not
// as the contract says; otherwise "Commands differ from the contract: ..."
// naming every difference.
Status check_commands(const Dispatcher& dispatcher);

// Every plugin command the contract lists ("plugin:group|command") is among
// the registered ones; the frame may serve more. Otherwise "Plugin commands
// missing from the frame: ...".
Status check_plugin_commands(const std::vector<std::string>& registered);

// An event as sent: a name of the contract, and where the contract names the
// payload's fields, an object with every required field and no other.
Status check_event(std::string_view event, const json::Json& payload);

}  // namespace corvanta::contract
