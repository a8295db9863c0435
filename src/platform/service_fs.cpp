// File access for the pages: the scope is empty, so every command is refused.
#include "platform/services.h"

namespace corvanta::platform {

Plugin fs_service() {
    Plugin p{"fs", {}, {}};
    for (const char* c : {"create", "exists", "mkdir", "open", "read_dir", "read_file", "read_text_file",
                          "read_text_file_lines", "read_text_file_lines_next", "remove", "write", "write_file"}) {
        p.commands[c] = [](Frame&, PluginCall call) {
            std::string path = arg_optional_text(call, "path").value_or("");
            call.respond(err("forbidden path: " + path + " (the file-access scope allows no path)"));
        };
    }
    return p;
}

}  // namespace corvanta::platform
