// Running programs for the pages: no program is listed in the scope, so
// nothing can be started; "open" behaves as the opener's open_url.
#include "platform/services.h"

namespace corvanta::platform {

void open_url_checked(Frame& f, PluginCall call, const std::string& url);

Plugin shell_service() {
    Plugin p{"shell", {}, {}};
    auto refuse_program = [](Frame&, PluginCall call) {
        std::string program = arg_optional_text(call, "program").value_or("");
        call.respond(err("program not allowed on the configured shell scope: " + program));
    };
    p.commands["execute"] = refuse_program;
    p.commands["spawn"] = refuse_program;
    p.commands["kill"] = [](Frame&, PluginCall call) {
        // Only children started through this group could be ended, and it starts none.
        call.respond(err("kill is not allowed: no program runs on the configured shell scope"));
    };
    p.commands["open"] = [](Frame& f, PluginCall call) {
        auto url = arg_text(call, "path");
        if (!url.ok()) return call.respond(url.take_error());
        open_url_checked(f, std::move(call), *url);
    };
    return p;
}

}  // namespace corvanta::platform
