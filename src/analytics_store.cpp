/*
 * Keeps the user's analytics choice in the store's settings and posts usage events when that
 * choice allows it. The commands and the sender read the choice through one getter, which tells
 * true, false and unset apart and turns the older stored form into the current one. An event
 * passes the consent test first, then needs a user id from its label and an access token before it
 * is posted. The choice is read from the store at each use, so a change takes effect with the next
 * event.
 */
#include "analytics_store.h"

#include <sys/stat.h>
#include <limits>

#include "app.h"
#include "config.h"
#include "dispatcher.h"
#include "logger.h"
#include "service_http.h"
#include "store.h"

namespace corvanta::analytics_store {

namespace {

// The label members that travel with an event.
constexpr const char* kDataMembers[] = {"softwareType", "sessionId", "mode",     "isEditing",  "success",
                                        "toolId",       "version",   "platform", "claudePath", "message"};

}  // namespace

// The lookup's result is dropped, so a store file that does not exist yet stops no caller.
void ensure_store_hidden(App& app) {
    struct stat info {};
    (void)::stat(app.paths().store_file().c_str(), &info);
}

Status save_analytics_to_settings(App& app, bool enabled) {
    CV_LET(store, app.store());
    ensure_store_hidden(app);
    return (store)->set_entry("settings", "analytics", json::Json(enabled));
}

// Only a store that cannot be opened is an error. Missing settings, or a value of an unexpected
// type, count as unset.
Result<std::optional<bool>> get_analytics_from_settings(App& app) {
    auto store = app.store();
    if (!store.ok()) return store.take_error();
    ensure_store_hidden(app);
    auto settings = (*store)->get("settings");
    if (!settings || !settings->is_object()) return std::optional<bool>();
    auto it = settings->find("analytics");
    if (it == settings->end()) return std::optional<bool>();
    if (it->is_boolean()) return std::optional<bool>(it->get<bool>());
    if (it->is_object()) {
        auto enabled = it->find("enabled");
        // {"enabled": false} gives false and is rewritten as false; {"enabled": "yes"} gives unset
        // and stays as it is.
        if (enabled != it->end() && enabled->is_boolean()) {
            bool choice = enabled->get<bool>();
            logger::info(kLogTarget, "Migrating analytics from old nested format to new boolean format");
            // Rewritten in one store operation and only while the old form
            // still stands, so a choice made meanwhile is never overwritten.
            // A failed rewrite is tried again on the next read.
            (void)(*store)->update("settings", [](json::Json& s) -> Status {
                // The checks are repeated on the value passed in, since the one read above may
                // have changed by now.
                if (!s.is_object()) return {};
                auto a = s.find("analytics");
                if (a == s.end() || !a->is_object()) return {};
                auto e = a->find("enabled");
                if (e == a->end() || !e->is_boolean()) return {};
                // Copied out before the assignment, which destroys the object that a and e point
                // into.
                bool old_choice = e->get<bool>();
                s["analytics"] = old_choice;
                return {};
            });
            return std::optional<bool>(choice);
        }
    }
    return std::optional<bool>();
}

const char* state_text(const std::optional<bool>& choice) {
    if (!choice) return "unset";
    return *choice ? "enabled" : "disabled";
}

Status send_analytics_event(App& app, const Event& event) {
    CV_LET(choice, get_analytics_from_settings(app));
    // Unset blocks an event just as false does. A launch event skips this test, but a failed read
    // above ends it too.
    if (event.category != "app_launch" && choice != std::optional<bool>(true)) return {};

    json::Json label = json::Json::object();
    if (event.label) {
        auto parsed = json::parse_strict(*event.label);
        // A label that does not parse leaves the empty object, so the event ends at the user id
        // test below.
        if (parsed.ok()) label = std::move(*parsed);
    }
    std::string user;
    // Valid JSON may also be an array or a string, which holds no user id. Past the next test the
    // label is surely an object.
    if (label.is_object()) {
        auto it = label.find("userId");
        if (it != label.end() && it->is_string()) user = it->get<std::string>();
    }
    if (user.empty()) {
        logger::warn(kLogTarget, "Analytics event skipped - no user ID provided (user not authenticated)");
        return {};
    }
    json::Json data = json::Json::object();
    // Copies listed members only, with their JSON types kept: {"userId": "u1", "mode": "a", "x":
    // 1} gives data {"mode": "a"}, and "u1" travels as the user.
    for (const char* member : kDataMembers) {
        auto it = label.find(member);
        if (it != label.end()) data[member] = *it;
    }
    json::Json body = {{"data", data}, {"eventType", event.category}, {"user", user}};

    if (!event.access_token || event.access_token->empty()) {
        logger::warn(kLogTarget, "Analytics event skipped - no access token provided (user not authenticated)");
        return {};
    }
    auto response = service::send_json_with_token("POST", config::get_config().api_base_url + "/analytics",
                                                  *event.access_token, json::dump(body));
    // A failed request and a refusing status are told apart only in the log; the caller gets
    // success for both.
    if (!response.ok()) {
        logger::error(kLogTarget, "Failed to send analytics event: " + response.error());
    } else if (!service::is_success(response->status)) {
        logger::error(kLogTarget, "Analytics request failed with status: " + service::status_display(response->status));
    }
    return {};
}

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("get_analytics_state", [](App& app, Args&) -> Reply {
        auto choice = get_analytics_from_settings(app);
        if (!choice.ok()) return choice.take_error();
        return reply_text(state_text(*choice));
    });

    dispatcher.add_async("set_analytics_state", [](App& app, Args& args) -> Reply {
        auto state = args.text("state");
        if (!state.ok()) return state.take_error();
        // The match is exact: "Enabled" is refused, and so is "unset", so this command cannot take
        // a choice back.
        if (*state != "enabled" && *state != "disabled") {
            return err("Invalid analytics state. Must be 'enabled' or 'disabled'");
        }
        CV_TRY(save_analytics_to_settings(app, *state == "enabled"));
        return reply_null();
    });

    dispatcher.add_async("set_analytics_consent", [](App& app, Args& args) -> Reply {
        CV_LET(enabled, args.boolean("enabled"));
        CV_TRY(save_analytics_to_settings(app, enabled));
        return reply_null();
    });

    dispatcher.add_async("is_first_run", [](App& app, Args&) -> Reply {
        CV_LET(choice, get_analytics_from_settings(app));
        // Stays true until a choice is saved, however often the application has started.
        return reply_bool(!choice.has_value());
    });

    dispatcher.add_async("send_analytics_event", [](App& app, Args& args) -> Reply {
        Event event;
        CV_LET(category, args.text("category"));
        event.category = category;
        auto action = args.text("action");  // accepted, not used
        if (!action.ok()) return action.take_error();
        CV_LET(label, args.optional_text("label"));
        event.label = label;
        auto value = args.optional_integer("value");  // accepted, not used
        if (!value.ok()) return value.take_error();
        // An absent value passes. 2147483647 is accepted, 2147483648 is refused before anything is
        // sent.
        if (*value &&
            (**value < std::numeric_limits<int32_t>::min() || **value > std::numeric_limits<int32_t>::max())) {
            return args.argument_error("value",
                                       "invalid value: integer `" + std::to_string(**value) + "`, expected i32");
        }
        CV_LET(token, args.optional_text("accessToken"));
        event.access_token = token;
        CV_TRY(send_analytics_event(app, event));
        return reply_null();
    });
}

}  // namespace corvanta::analytics_store
