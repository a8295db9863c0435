// The tool version commands: a tool folder's git repository, its saved versions,
// rolling back and unsaved changes.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::workspace {

void register_version_commands(Dispatcher& dispatcher);

}  // namespace corvanta::workspace
