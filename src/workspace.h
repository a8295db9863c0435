// Command bodies of several areas; each area keeps to its own section.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::workspace {

// ==== workspace location commands ====

void register_location_commands(Dispatcher& dispatcher);

// ==== end workspace location commands ====

// ==== tool archives ====

void register_archive_commands(Dispatcher& dispatcher);

// ==== end tool archives ====

// ==== tool versions ====

void register_version_commands(Dispatcher& dispatcher);

// ==== end tool versions ====

// ==== agent sessions ====

void register_session_commands(Dispatcher& dispatcher);

// ==== end agent sessions ====

}  // namespace corvanta::workspace
