#include "workspace.h"

#include "lib.h"

namespace corvanta::workspace {

// ==== workspace location commands ====

void register_location_commands(Dispatcher&) {}

// ==== end workspace location commands ====

// ==== tool archives ====

void register_archive_commands(Dispatcher&) {}

// ==== end tool archives ====

// ==== tool versions ====

void register_version_commands(Dispatcher&) {}

// ==== end tool versions ====

// ==== agent sessions ====

void register_session_commands(Dispatcher&) {}

// ==== end agent sessions ====

}  // namespace corvanta::workspace
