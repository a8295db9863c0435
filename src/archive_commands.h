// The tool archive commands: packing a tool's files and unpacking an archive into
// a new tool.
#pragma once

namespace corvanta {
class Dispatcher;
}

namespace corvanta::workspace {

void register_archive_commands(Dispatcher& dispatcher);

}  // namespace corvanta::workspace
