// The framework's core groups (application metadata, events, window and
// web-view queries) and the services without commands of their own.
#include "contract_names.h"
#include "logger.h"
#include "platform/services.h"
#include "updater_service.h"

namespace corvanta::platform {

using json::Json;

// Fetches a required text argument. A missing key and an explicit null give the same "missing
// required key" error, and any other type gets its own message: {"path": 5} is refused, not turned
// into "5". An empty text passes, so a caller that needs content has to check for it, as
// event_name does.
Result<std::string> arg_text(const PluginCall& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || it->is_null())
        return err("invalid args `" + std::string(key) + "` for command `" + call.command + "`: command " +
                   call.command + " missing required key " + key);
    if (!it->is_string())
        return err("invalid args `" + std::string(key) + "` for command `" + call.command +
                   "`: invalid type: expected a string");
    return it->get<std::string>();
}

// Unlike arg_text, a value of the wrong type counts as absent and no error is raised. That suits
// callers that only want the text for a message, such as the refusals of the fs and shell groups.
std::optional<std::string> arg_optional_text(const PluginCall& call, const char* key) {
    auto it = call.args.find(key);
    if (it == call.args.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Takes the JSON object itself, so the command name is passed separately and serves only the error
// text. Numbers and texts are not read as truth values: 1 or "true" is an error, while a missing
// key or null gives false.
Result<bool> arg_flag(const Json& obj, const char* key, const std::string& command) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return false;
    if (!it->is_boolean())
        return err("invalid args `" + std::string(key) + "` for command `" + command + "`: expected a boolean");
    return it->get<bool>();
}

const char* os_name() { return "linux"; }

namespace {

// Turns a function that returns its reply into a command. The wrapper responds exactly once with
// whatever body returns, so body must not respond itself. It runs on the thread the command was
// called on, with no task spawned, so slow work belongs in a command that uses f.spawn, as the
// store and credential groups do.
PluginCommand answer(std::function<Reply(Frame&, const PluginCall&)> body) {
    return [body = std::move(body)](Frame& frame, PluginCall call) { call.respond(body(frame, call)); };
}

}  // namespace

// The replies read the context through the frame when a command runs, not while the table is
// built, so this function needs no frame.
Plugin app_service() {
    Plugin p{"app", {}, {}};
    p.commands["version"] = answer([](Frame& f, const PluginCall&) { return reply_text(f.context().version); });
    p.commands["name"] = answer([](Frame& f, const PluginCall&) { return reply_text(f.context().product_name); });
    p.commands["identifier"] = answer([](Frame& f, const PluginCall&) { return reply_text(f.context().identifier); });
    p.commands["framework_version"] = answer([](Frame& f, const PluginCall& c) -> Reply {
        // An empty optional means the backend cannot tell; the page then gets an error naming the
        // full key of the call, not a null it could take for a value.
        auto v = f.backend().framework_version();
        if (!v) return err(not_supported_text(c.key));
        return reply_json(Json(*v));
    });
    // Not installed from a bundle format.
    p.commands["bundle_type"] = answer([](Frame&, const PluginCall&) { return reply_null(); });
    // Application-level events (reopen, ...) do not exist on this platform.
    p.commands["register_listener"] = answer([](Frame&, const PluginCall&) { return reply_null(); });
    p.commands["remove_listener"] = answer([](Frame&, const PluginCall&) { return reply_null(); });
    return p;
}

namespace {

Result<std::string> event_name(const PluginCall& call) {
    auto name = arg_text(call, "event");
    if (!name.ok()) return name;
    const std::string& n = *name;
    // The loop finds nothing wrong with an empty name, so it has to be ruled out here.
    bool valid = !n.empty();
    // The characters are taken as unsigned char because std::isalnum is undefined for negative
    // values, which bytes above 127 can have as plain char.
    for (unsigned char ch : n)
        if (!(std::isalnum(ch) || ch == '-' || ch == '/' || ch == ':' || ch == '_')) valid = false;
    if (!valid) return err("Event name must include only alphanumeric characters, `-`, `/`, `:` and `_`.");
    return name;
}

// An event without a payload is still sent; its listeners get null, the same as for an explicit
// null.
Json payload_of(const PluginCall& call) {
    auto it = call.args.find("payload");
    return it == call.args.end() ? Json(nullptr) : *it;
}

}  // namespace

// listen and unlisten take the window label from the call, not from its arguments, so a page adds
// and removes listeners only under its own window. listen answers the id that unlisten later needs
// as eventId, together with the same event name.
Plugin event_service() {
    Plugin p{"event", {}, {}};
    p.commands["listen"] = answer([](Frame& f, const PluginCall& c) -> Reply {
        auto name = event_name(c);
        if (!name.ok()) return name.take_error();
        return reply_json(Json(f.add_listener(c.window_label, *name)));
    });
    p.commands["unlisten"] = answer([](Frame& f, const PluginCall& c) -> Reply {
        auto name = event_name(c);
        if (!name.ok()) return name.take_error();
        auto id = c.args.find("eventId");
        // The conversion is tested here because the next statement dereferences its result without
        // another check.
        if (id == c.args.end() || !json::as_int64(*id)) return err("invalid args `eventId` for command `unlisten`");
        f.remove_listener(c.window_label, *name, *json::as_int64(*id));
        return reply_null();
    });
    p.commands["emit"] = answer([](Frame& f, const PluginCall& c) -> Reply {
        auto name = event_name(c);
        if (!name.ok()) return name.take_error();
        CV_TRY(f.emit(*name, payload_of(c)));
        return reply_null();
    });
    p.commands["emit_to"] = answer([](Frame& f, const PluginCall& c) -> Reply {
        CV_LET(name, event_name(c));
        // The target may be a plain label, "main", or an object holding one, {"label": "main"};
        // other fields of the object are ignored. An object whose label is missing or not a text
        // is refused, not treated as a broadcast.
        auto target = c.args.find("target");
        std::string label;
        if (target != c.args.end() && target->is_string())
            label = target->get<std::string>();
        else if (target != c.args.end() && target->is_object() && target->contains("label") &&
                 (*target)["label"].is_string())
            label = (*target)["label"].get<std::string>();
        else
            return err("invalid args `target` for command `emit_to`: a window label is required");
        CV_TRY(f.emit_to(label, name, payload_of(c)));
        return reply_null();
    });
    return p;
}

namespace {

Json size_json(Size s) { return Json{{"width", s.width}, {"height", s.height}}; }
Json pos_json(Position p) { return Json{{"x", p.x}, {"y", p.y}}; }

// No monitor becomes null, which is a proper answer for the page and differs from a question the
// backend cannot answer.
Json monitor_json(const std::optional<Monitor>& m) {
    if (!m) return Json(nullptr);
    return Json{{"name", m->name ? Json(*m->name) : Json(nullptr)},
                {"position", pos_json(m->position)},
                {"size", size_json(m->size)},
                {"scaleFactor", m->scale_factor}};
}

// Turns one optional field into JSON, keeping "unknown" as nullopt. The plain overloads below win
// over this template when both match, so sizes, positions and monitors get their object form and
// simple values such as bool or text come here.
template <class T>
std::optional<Json> json_of(const std::optional<T>& v) {
    if (!v) return std::nullopt;
    return Json(*v);
}
std::optional<Json> json_of(const std::optional<Size>& v) {
    if (!v) return std::nullopt;
    return size_json(*v);
}
std::optional<Json> json_of(const std::optional<Position>& v) {
    if (!v) return std::nullopt;
    return pos_json(*v);
}
// The two levels mean different things: an empty outer optional is "the backend cannot tell" and
// ends as a not-supported error, while an empty inner one is "on no monitor" and ends as null.
std::optional<Json> json_of(const std::optional<std::optional<Monitor>>& v) {
    if (!v) return std::nullopt;
    return monitor_json(*v);
}

// The answer of one window or web-view question; nullopt when the backend
// cannot give it. The display-wide questions need no window.
using Question = std::function<std::optional<Result<Json>>(Backend&, const std::string& label, const Json& args)>;

// Makes a question out of a pointer to a member of WindowState; the member's type picks the
// json_of overload at compile time, so it must be an optional. A failed state lookup gives an
// error, an empty member nullopt, and a filled one its value. The state is fetched anew per
// question, so two answers, say inner_size and outer_size, can come from different moments.
template <class Field>
Question state_question(Field field) {
    return [field](Backend& b, const std::string& label, const Json&) -> std::optional<Result<Json>> {
        auto state = b.window_state(label);
        if (!state.ok()) return Result<Json>(state.take_error());
        auto v = json_of((*state).*field);
        if (!v) return std::nullopt;
        return Result<Json>(std::move(*v));
    };
}

std::optional<Result<Json>> all_windows(Backend& b, const std::string&, const Json&) {
    Json out = Json::array();
    for (const auto& label : b.window_labels()) out.push_back(label);
    return Result<Json>(out);
}

// Each window is listed as one web view bearing the window's own label, so label and windowLabel
// are equal.
std::optional<Result<Json>> all_webviews(Backend& b, const std::string&, const Json&) {
    Json out = Json::array();
    for (const auto& label : b.window_labels()) out.push_back(Json{{"label", label}, {"windowLabel", label}});
    return Result<Json>(out);
}

std::optional<Result<Json>> available_monitors(Backend& b, const std::string&, const Json&) {
    auto m = b.monitors();
    if (!m) return std::nullopt;
    Json out = Json::array();
    for (const auto& one : m->all) out.push_back(monitor_json(one));
    return Result<Json>(out);
}

// Without monitor information the question is unsupported; with it, but with no primary monitor,
// the answer is null.
std::optional<Result<Json>> primary_monitor(Backend& b, const std::string&, const Json&) {
    auto m = b.monitors();
    if (!m) return std::nullopt;
    return Result<Json>(monitor_json(m->primary));
}

std::optional<Result<Json>> cursor_position(Backend& b, const std::string&, const Json&) {
    auto p = b.cursor_position();
    if (!p) return std::nullopt;
    return Result<Json>(pos_json(*p));
}

// A missing coordinate, or one that is no integer to as_int64, counts as 0 and raises no error:
// {"x": 10} asks about the point (10, 0).
std::optional<Result<Json>> monitor_from_point(Backend& b, const std::string&, const Json& args) {
    auto x = json::as_int64(args.value("x", Json(0))).value_or(0);
    auto y = json::as_int64(args.value("y", Json(0))).value_or(0);
    auto m = b.monitor_at(Position{int(x), int(y)});
    if (!m) return std::nullopt;
    return Result<Json>(monitor_json(*m));
}

// An action that shares the shape of a question: nullopt when the backend has no such function, an
// error when the attempt failed, and null on success.
std::optional<Result<Json>> toggle_maximize(Backend& b, const std::string& label, const Json&) {
    auto done = b.toggle_maximize(label);
    if (!done) return std::nullopt;
    if (!done->ok()) return Result<Json>(done->take_error());
    return Result<Json>(Json(nullptr));
}

// Builds a group from a table of names and questions and maps the three outcomes in one place:
// nullopt becomes the not-supported error, a failed result its own error, and a value the reply. A
// question therefore never words the not-supported text itself.
Plugin query_group(const char* group, std::initializer_list<std::pair<const char*, Question>> questions) {
    Plugin p{group, {}, {}};
    for (const auto& [name, question] : questions) {
        // The question is captured by copy because the initializer list it comes from is gone by
        // the time a page calls the command.
        p.commands[name] = answer([question](Frame& f, const PluginCall& c) -> Reply {
            // The calling window is the default and a label argument names another one. A label
            // that is not a text is ignored, so the question is then about the caller's window.
            std::string label = c.window_label;
            if (auto it = c.args.find("label"); it != c.args.end() && it->is_string()) label = it->get<std::string>();
            auto r = question(f.backend(), label, c.args);
            if (!r) return err(not_supported_text(c.key));
            if (!r->ok()) return r->take_error();
            return reply_json(**r);
        });
    }
    return p;
}

}  // namespace

// The entries for monitors, the cursor and the window list ignore the label; the others apply to
// the window it names. A further state query needs only a row here, provided its WindowState
// member is an optional that json_of can convert.
Plugin window_service() {
    return query_group("window", {
                                     {"available_monitors", available_monitors},
                                     {"current_monitor", state_question(&WindowState::current_monitor)},
                                     {"cursor_position", cursor_position},
                                     {"get_all_windows", all_windows},
                                     {"inner_position", state_question(&WindowState::inner_position)},
                                     {"inner_size", state_question(&WindowState::inner_size)},
                                     {"internal_toggle_maximize", toggle_maximize},
                                     {"is_always_on_top", state_question(&WindowState::always_on_top)},
                                     {"is_closable", state_question(&WindowState::closable)},
                                     {"is_decorated", state_question(&WindowState::decorated)},
                                     {"is_enabled", state_question(&WindowState::enabled)},
                                     {"is_focused", state_question(&WindowState::focused)},
                                     {"is_fullscreen", state_question(&WindowState::fullscreen)},
                                     {"is_maximizable", state_question(&WindowState::maximizable)},
                                     {"is_maximized", state_question(&WindowState::maximized)},
                                     {"is_minimizable", state_question(&WindowState::minimizable)},
                                     {"is_minimized", state_question(&WindowState::minimized)},
                                     {"is_resizable", state_question(&WindowState::resizable)},
                                     {"is_visible", state_question(&WindowState::visible)},
                                     {"monitor_from_point", monitor_from_point},
                                     {"outer_position", state_question(&WindowState::outer_position)},
                                     {"outer_size", state_question(&WindowState::outer_size)},
                                     {"primary_monitor", primary_monitor},
                                     {"scale_factor", state_question(&WindowState::scale_factor)},
                                     {"theme", state_question(&WindowState::theme)},
                                     {"title", state_question(&WindowState::title)},
                                 });
}

// webview_size reads inner_size, so it gives the same value as the window group's inner_size,
// whereas the position has a member of its own.
Plugin webview_service() {
    Plugin p = query_group("webview", {
                                          {"get_all_webviews", all_webviews},
                                          {"webview_position", state_question(&WindowState::webview_position)},
                                          {"webview_size", state_question(&WindowState::inner_size)},
                                      });
    // Added outside query_group, so a label argument has no effect: a page toggles the inspector
    // of its own window only.
    p.commands["internal_toggle_devtools"] = answer([](Frame& f, const PluginCall& c) -> Reply {
        CV_TRY(f.backend().toggle_inspector(c.window_label));
        return reply_null();
    });
    return p;
}

// The forwarder keeps a reference to the frame, which must therefore outlive it. The result of
// emit is dropped on purpose: logging a failure from inside the forwarder would lead straight back
// into it. The message is cleaned first because JSON text has to be valid UTF-8.
Plugin log_service() {
    Plugin p{"log", {}, {}};
    p.setup = [](Frame& f) {
        // Every record also goes to the pages as "log://log", made only while
        // a page listens: no page does today, and a run logs a record per line.
        logger::set_forwarder([&f](logger::Level level, std::string_view target, std::string_view message) {
            if (!f.listened(kEventLog)) return;
            // Errors are sent as 5, warnings as 4 and every other level as 3, so a page cannot
            // tell the lower levels apart.
            int lv = level == logger::Level::Error ? 5 : level == logger::Level::Warn ? 4 : 3;
            (void)f.emit(kEventLog, Json{{"level", lv},
                                         {"message", "[" + std::string(target) + "] " + json::sanitize_utf8(message)}});
        });
    };
    return p;
}

Plugin single_instance_service() { return Plugin{"single-instance", {}, {}}; }

Plugin os_service() { return Plugin{"os", {}, {}}; }

Plugin updater_service_commands() {
    // The pages update through the application's own commands; this group is
    // granted but has no implementation of its own here.
    Plugin p{"updater", {}, {}};
    // The update service reads the packaged endpoint and public key.
    p.setup = [](Frame& f) {
        // This is done in setup because the packaged settings are reached through the frame, which
        // does not exist for the function that builds the table.
        updates::set_packaged_settings(f.context().updater_endpoints, f.context().updater_pubkey, f.context().version);
    };
    // The names are still entered in the table, so a call gets the not-supported error with its
    // own key.
    for (const char* c : {"check", "download", "download_and_install", "install"})
        p.commands[c] =
            answer([](Frame&, const PluginCall& call) -> Reply { return err(not_supported_text(call.key)); });
    return p;
}

}  // namespace corvanta::platform
