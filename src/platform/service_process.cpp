// Process exit and relaunch for the pages.
#include "platform/services.h"

namespace corvanta::platform {

Plugin process_service() {
    Plugin p{"process", {}, {}};
    p.commands["exit"] = [](Frame& f, PluginCall call) {
        int code = 0;
        if (auto it = call.args.find("code"); it != call.args.end() && !it->is_null()) {
            auto v = json::as_int64(*it);
            if (!v || *v < INT32_MIN || *v > INT32_MAX)
                return call.respond(err("invalid args `code` for command `exit`: expected i32"));
            code = static_cast<int>(*v);
        }
        call.respond(reply_null());
        f.backend().post([&f, code] { f.backend().quit(code); });
    };
    p.commands["restart"] = [](Frame& f, PluginCall call) {
        // Replaces the process; only a failure is answered.
        auto r = f.relaunch();
        if (!r.ok()) call.respond(r.take_error());
    };
    return p;
}

}  // namespace corvanta::platform
