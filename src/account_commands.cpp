#include "account_commands.h"

#include "command_log.h"
#include "dispatcher.h"
#include "logger.h"

namespace corvanta::commands {

void register_account_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("update_auth_token_in_store", [](App& app, Args& args) -> Reply {
        auto token = args.text("accessToken");
        if (!token.ok()) return token.take_error();
        auto expires_at = args.integer("expiresAt");
        if (!expires_at.ok()) return expires_at.take_error();
        auto user_id = args.text("userId");
        if (!user_id.ok()) return user_id.take_error();
        logger::register_secret(*token);
        logger::info(kTarget, "Updating auth token in store for user: " + *user_id);

        auto store = app.store();
        if (!store.ok()) return err("Failed to get store: " + store.error());
        // The bearer token itself stays out of the file: the token set lives
        // in the OS credential store and nothing reads the token back here.
        json::Json entry = {{"expires_at", *expires_at}, {"user_id", *user_id}};
        CV_TRY_CTX((*store)->set_entry("settings", "authToken", entry), "Failed to save store: ");
        logger::info(kTarget, "Auth token updated successfully");
        return reply_null();
    });
}

}  // namespace corvanta::commands
