// The analytics choice in the store's settings, and usage events sent to the
// cloud service (app_launch always, others only with consent).
#pragma once

#include <optional>
#include <string>

#include "util/result.h"

namespace corvanta {
class App;
class Dispatcher;
}  // namespace corvanta

namespace corvanta::analytics_store {

inline constexpr const char* kLogTarget = "corvanta_lib::analytics_store";

// true, false, or nullopt while unset. The earlier form {"enabled": bool} is
// rewritten as the plain boolean on read.
Result<std::optional<bool>> get_analytics_from_settings(App& app);
Status save_analytics_to_settings(App& app, bool enabled);
// Looks the store file up; nothing to change on this platform.
void ensure_store_hidden(App& app);

// "unset", "enabled" or "disabled".
const char* state_text(const std::optional<bool>& choice);

struct Event {
    std::string category;
    std::optional<std::string> label;         // JSON text from the front end
    std::optional<std::string> access_token;  // the user's bearer token
};
// Never fails but for reading the choice; every other outcome is logged.
Status send_analytics_event(App& app, const Event& event);

void register_commands(Dispatcher& dispatcher);

}  // namespace corvanta::analytics_store
