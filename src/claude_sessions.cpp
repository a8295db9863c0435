/*
 * Keeps one session record per workspace id inside a single JSON object of the store and offers it
 * through five async commands. Writes go through change_sessions, which does the reading, changing
 * and saving inside one store update; reads go through session_map and search the map it returns.
 * The command bodies unpack their arguments, call the matching public function and turn a missing
 * record into a null reply. Stored records are read leniently: a wrongly typed member becomes an
 * empty text or makes the record be passed over, and does not fail the call.
 */
#include "claude_sessions.h"

#include <cstdint>
#include <functional>
#include <optional>

#include "dispatcher.h"
#include "util/json.h"
#include "util/time.h"

namespace corvanta::claude_sessions {

namespace {

constexpr const char* kSessionsKey = "claudeSessions";

// Stands for "nothing to write" inside a store operation; never leaves here.
constexpr const char* kNoChange = "\x01no change";

// Readers and writers both open the store here, so the prefix is added once and the callers pass
// the error on as it is.
Result<std::shared_ptr<Store>> session_store(App& app) {
    auto store = app.store();
    if (!store.ok()) return err("Failed to get store: " + store.error());
    return store;
}

// A record that is not an object, a missing key and a value of another type all give "", so a
// caller cannot tell these cases apart.
std::string text_or_empty(const json::Json& record, const char* key) {
    if (!record.is_object()) return {};
    auto it = record.find(key);
    return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// lastUsed only when it is a JSON integer literal within the signed 64-bit
// range (no fraction, no exponent, no text).
std::optional<int64_t> last_used_of(const json::Json& record) {
    if (!record.is_object()) return std::nullopt;
    auto it = record.find("lastUsed");
    if (it == record.end()) return std::nullopt;
    // The unsigned test comes first because is_number_integer is true for unsigned values as well.
    // 9223372036854775808, one above the signed maximum, is refused here, while -5 is not unsigned
    // and is taken by the signed test below.
    if (it->is_number_unsigned()) {
        auto n = it->get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(n);
    }
    if (it->is_number_integer()) return it->get<int64_t>();
    return std::nullopt;
}

// One read-change-write of claudeSessions. With create_map the map is made an
// object first; without it an absent or non-object map writes nothing. The
// change may return kNoChange to leave the file untouched.
Status change_sessions(App& app, bool create_map, const std::function<Status(json::Json& map)>& change) {
    auto store = session_store(app);
    if (!store.ok()) return store.take_error();
    auto saved = (*store)->update(kSessionsKey, [&](json::Json& value) -> Status {
        if (!value.is_object()) {
            if (!create_map) return err(kNoChange);
            value = json::Json::object();
        }
        return change(value);
    });
    // kNoChange comes back as the error text of the update and turns into success here, so callers
    // see the same result for a saved change and for nothing to change.
    if (saved.ok() || saved.error() == kNoChange) return {};
    return err("Failed to save store: " + saved.error());
}

// An absent or non-object map reads as an empty one, so readers answer "no session" for it. The
// one error that can come out is that of opening the store.
Result<json::Json> session_map(App& app) {
    CV_LET(store, session_store(app));
    auto value = (store)->get(kSessionsKey);
    if (!value || !value->is_object()) return json::Json::object();
    return std::move(*value);
}

}  // namespace

Status save_claude_session(App& app, const std::string& workspace_id, const std::string& session_id,
                           const std::string& project_path) {
    return change_sessions(app, true, [&](json::Json& map) -> Status {
        map[workspace_id] =
            json::Json{{"lastUsed", time::now_millis()}, {"projectPath", project_path}, {"sessionId", session_id}};
        return {};
    });
}

Result<std::optional<ClaudeSession>> get_claude_session(App& app, const std::string& workspace_id) {
    CV_LET(map, session_map(app));
    auto it = map.find(workspace_id);
    if (it == map.end()) return std::optional<ClaudeSession>{};
    return std::optional<ClaudeSession>(
        ClaudeSession{text_or_empty(*it, "sessionId"), text_or_empty(*it, "projectPath")});
}

Result<std::optional<LastClaudeSession>> get_last_claude_session(App& app) {
    auto map = session_map(app);
    if (!map.ok()) return map.take_error();
    std::optional<LastClaudeSession> kept;
    std::optional<int64_t> kept_time;
    // The map iterates in ascending byte order of its keys; only a strictly
    // later lastUsed replaces the kept record, so ties go to the first key.
    for (auto it = map->begin(); it != map->end(); ++it) {
        auto used = last_used_of(it.value());
        if (!used) continue;
        // With lastUsed 5 for "a", 9 for "b" and 9 for "c", "a" is kept first, "b" replaces it
        // since 9 > 5, and "c" is passed over since 9 <= 9.
        if (kept_time && *used <= *kept_time) continue;
        kept_time = used;
        kept = LastClaudeSession{it.key(), text_or_empty(it.value(), "sessionId"),
                                 text_or_empty(it.value(), "projectPath")};
    }
    return kept;
}

Status update_claude_session_last_used(App& app, const std::string& workspace_id) {
    return change_sessions(app, false, [&](json::Json& map) -> Status {
        auto it = map.find(workspace_id);
        if (it == map.end()) return err(kNoChange);
        // A record of another type stays as it is; the file is still saved.
        if (it->is_object()) (*it)["lastUsed"] = time::now_millis();
        return {};
    });
}

Status delete_claude_session(App& app, const std::string& workspace_id) {
    // With create_map set, a delete on a store without the map still writes an empty object.
    // Erasing an unknown id removes nothing and also counts as success.
    return change_sessions(app, true, [&](json::Json& map) -> Status {
        map.erase(workspace_id);
        return {};
    });
}

namespace {

Reply save_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_LET(session, args.text("sessionId"));
    CV_LET(project, args.text("projectPath"));
    CV_TRY(save_claude_session(app, tool, session, project));
    return reply_null();
}

Reply get_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_LET(found, get_claude_session(app, tool));
    if (!found) return reply_null();
    // The reply is positional: session id, then project path. get_last_session_command puts the
    // workspace id in front of the same two.
    return reply_json(json::Json::array({(found)->session_id, (found)->project_path}));
}

Reply get_last_session_command(App& app, Args&) {
    CV_LET(found, get_last_claude_session(app));
    if (!found) return reply_null();
    return reply_json(json::Json::array({(found)->workspace_id, (found)->session_id, (found)->project_path}));
}

Reply stamp_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_TRY(update_claude_session_last_used(app, tool));
    return reply_null();
}

Reply delete_session_command(App& app, Args& args) {
    CV_LET(tool, args.text("toolId"));
    CV_TRY(delete_claude_session(app, tool));
    return reply_null();
}

}  // namespace

void register_session_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("save_claude_session", save_session_command);
    dispatcher.add_async("get_claude_session", get_session_command);
    dispatcher.add_async("get_last_claude_session", get_last_session_command);
    dispatcher.add_async("update_claude_session_last_used", stamp_session_command);
    dispatcher.add_async("delete_claude_session", delete_session_command);
}

// ==== end agent sessions ====

}  // namespace corvanta::claude_sessions
