// The signed-in user's token set in the OS credential store: one entry,
// auth_tokens of the service com.corvanta, shared by both windows. There is no
// plaintext fallback.
#include <mutex>

#include "logger.h"
#include "platform/services.h"

namespace corvanta::platform {

namespace {

constexpr const char* kService = "com.corvanta";
constexpr const char* kAccount = "auth_tokens";

// The token set and each of its values are secrets for the log.
void register_token_secrets(const std::string& text) {
    logger::register_secret(text);
    auto doc = json::parse_strict(text);
    if (!doc.ok() || !doc->is_object()) return;
    for (const auto& [_, v] : doc->items())
        if (v.is_string()) logger::register_secret(v.get<std::string>());
}

}  // namespace

Plugin credentials_service() {
    Plugin p{"credentials", {}, {}};
    p.commands["get"] = [](Frame& f, PluginCall call) {
        f.spawn([&f, call = std::move(call)] {
            auto r = f.backend().credential_get(kService, kAccount);
            if (!r.ok()) {
                // The page counts this as no stored token set and tells the
                // user why. Every request reads the set, so the same reason
                // is logged once.
                std::string text = "Failed to read the stored sign-in: " + r.error();
                static std::mutex mutex;
                static std::string last_logged;
                {
                    std::lock_guard lock(mutex);
                    if (text != last_logged) logger::warn(logger::kLibTarget, text);
                    last_logged = text;
                }
                return call.respond(Reply(err(text)));
            }
            if (!*r) return call.respond(reply_null());
            register_token_secrets(**r);
            call.respond(reply_text(**r));
        });
    };
    p.commands["set"] = [](Frame& f, PluginCall call) {
        auto value = arg_text(call, "value");
        if (!value.ok()) return call.respond(value.take_error());
        register_token_secrets(*value);
        f.spawn([&f, call = std::move(call), secret = std::move(*value)] {
            auto r = f.backend().credential_set(kService, kAccount, secret);
            call.respond(r.ok() ? reply_null() : Reply(err("Failed to store credentials: " + r.error())));
        });
    };
    p.commands["delete"] = [](Frame& f, PluginCall call) {
        f.spawn([&f, call = std::move(call)] {
            auto r = f.backend().credential_delete(kService, kAccount);
            call.respond(r.ok() ? reply_null() : Reply(err("Failed to delete credentials: " + r.error())));
        });
    };
    return p;
}

}  // namespace corvanta::platform
