// The tool archive commands: packing a tool's files and unpacking an archive into
// a new tool.
#pragma once

#include <filesystem>

namespace corvanta {
class Dispatcher;
}

namespace corvanta::workspace {

void register_archive_commands(Dispatcher& dispatcher);

// Removes the staging folders (".extract-" + a tool id, in the workspaces
// folder) of unpackings that a kill interrupted. Only the instance that holds
// the lock unpacks, so at its start every one is left over: they are listed
// at once, before any unpacking of this instance, and removed on a background
// thread (in place if none can start).
void remove_stale_extract_staging(const std::filesystem::path& workspaces_root);

}  // namespace corvanta::workspace
