/*
 * Reads and writes one text entry of the stored settings and offers both as commands. Writing goes
 * through to_text and reading through from_text, so the two must keep the same words or a saved
 * mode would read back as Managed. The switching command saves first and, for Byok, then clears
 * the cached Bedrock tokens.
 */
#include "claude_mode.h"

#include "app.h"
#include "bedrock.h"
#include "dispatcher.h"
#include "logger.h"

namespace corvanta::claude_mode {

const char* to_text(ClaudeMode mode) { return mode == ClaudeMode::Byok ? "byok" : "managed"; }

const char* display_name(ClaudeMode mode) { return mode == ClaudeMode::Byok ? "Byok" : "Managed"; }

std::optional<ClaudeMode> from_text(std::string_view text) {
    if (text == "managed") return ClaudeMode::Managed;
    if (text == "byok") return ClaudeMode::Byok;
    return std::nullopt;
}

ClaudeMode get_claude_mode(App& app) {
    auto store = app.store();
    if (!store.ok()) return ClaudeMode::Managed;
    auto settings = (*store)->get(kSettingsKey);
    if (!settings || !settings->is_object()) return ClaudeMode::Managed;
    auto it = settings->find(kModeEntry);
    if (it == settings->end() || !it->is_string()) return ClaudeMode::Managed;
    const auto& text = it->get_ref<const std::string&>();
    // The match is exact: a stored "BYOK" is not "byok", so it is logged below and read as
    // Managed.
    if (auto mode = from_text(text)) return *mode;
    logger::warn(kTarget, "Unknown Claude mode: " + text + ", defaulting to Managed");
    return ClaudeMode::Managed;
}

Status set_claude_mode(App& app, ClaudeMode mode) {
    CV_LET_CTX(store, app.store(), "Failed to access store: ");
    // One operation under the file's lock, so concurrent writers of other
    // settings entries keep theirs.
    auto saved = (store)->update(kSettingsKey, [mode](json::Json& settings) -> Status {
        // A settings value of another type cannot hold a named entry, so an empty object takes its
        // place; an existing object keeps its other entries.
        if (!settings.is_object()) settings = json::Json::object();
        settings[kModeEntry] = to_text(mode);
        return {};
    });
    if (!saved.ok()) return err("Failed to save Claude mode: " + saved.error());
    logger::info(kTarget, std::string("Claude mode set to: ") + display_name(mode));
    return {};
}

namespace {

Reply set_mode_command(App& app, Args& args) {
    CV_LET(text, args.text("mode"));
    // The text is checked before anything is stored, so an unknown mode leaves both the settings
    // and the token cache as they were.
    auto mode = from_text(text);
    if (!mode) return err("Invalid Claude mode: " + text);
    // A failed save returns here, so the tokens are dropped only once the new mode is stored.
    CV_TRY(set_claude_mode(app, *mode));
    if (*mode == ClaudeMode::Byok) {
        logger::info(kTarget, "Switching to BYOK mode, clearing Bedrock token cache");
        // Waits for a token request in flight, so its token is dropped too.
        if (auto state = app.state<bedrock::BedrockTokenState>()) state->clear();
    }
    return reply_null();
}

}  // namespace

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("get_current_claude_mode",
                         [](App& app, Args&) { return reply_text(to_text(get_claude_mode(app))); });
    dispatcher.add_async("set_claude_mode_command", set_mode_command);
}

}  // namespace corvanta::claude_mode
