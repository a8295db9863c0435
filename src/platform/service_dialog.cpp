// Native dialogs for the pages. They never block the main loop: the answer is
// sent when the user closes the dialog.
#include "platform/services.h"

namespace corvanta::platform {

using json::Json;

namespace {

// The options may stand under "options" or directly in the arguments.
Json options_of(const PluginCall& call) {
    // A nested options object replaces the arguments entirely; keys beside it are not read. If
    // options is missing or not an object, the arguments themselves are returned.
    auto it = call.args.find("options");
    return (it != call.args.end() && it->is_object()) ? *it : call.args;
}

std::string text_or(const Json& o, const char* key, const std::string& fallback = "") {
    auto it = o.find(key);
    return (it != o.end() && it->is_string()) ? it->get<std::string>() : fallback;
}

// Text settings of the wrong type count as absent, but a flag that arg_flag rejects or a filter
// entry that is not an object ends in an error, so no dialog opens.
Result<FileDialogSpec> file_spec(const PluginCall& call, FileDialogSpec::Kind kind) {
    Json o = options_of(call);
    FileDialogSpec spec;
    spec.kind = kind;
    spec.title = text_or(o, "title");
    CV_LET(multiple, arg_flag(o, "multiple", call.command));
    spec.multiple = multiple;
    CV_LET(directory, arg_flag(o, "directory", call.command));
    spec.directory = directory;
    spec.default_path = text_or(o, "defaultPath");
    if (auto f = o.find("filters"); f != o.end() && f->is_array()) {
        for (const auto& entry : *f) {
            if (!entry.is_object()) return err("invalid args `filters` for command `" + call.command + "`");
            FileDialogSpec::Filter filter;
            filter.name = text_or(entry, "name");
            // Extensions that are not texts are skipped, and a filter left without extensions is
            // still added with an empty list.
            if (auto ex = entry.find("extensions"); ex != entry.end() && ex->is_array())
                for (const auto& e : *ex)
                    if (e.is_string()) filter.extensions.push_back(e.get<std::string>());
            spec.filters.push_back(std::move(filter));
        }
    }
    return spec;
}

void message(Frame& f, PluginCall call, MessageDialogSpec::Buttons buttons) {
    Json o = options_of(call);
    MessageDialogSpec spec;
    spec.buttons = buttons;
    spec.message = text_or(o, "message");
    spec.title = text_or(o, "title");
    spec.kind = text_or(o, "kind", "info");
    // okLabel wins over yesLabel, and likewise cancelLabel over noLabel below; with neither
    // present the label stays empty.
    spec.ok_label = text_or(o, "okLabel", text_or(o, "yesLabel"));
    spec.cancel_label = text_or(o, "cancelLabel", text_or(o, "noLabel"));
    bool answer_bool = buttons != MessageDialogSpec::Buttons::Ok;
    // The call is gone once this function returns, while the user may answer much later, so the
    // callback owns a copy of the responder.
    auto respond = call.respond;
    f.backend().message_dialog(call.window_label, spec, [respond, answer_bool](bool yes) {
        respond(answer_bool ? reply_bool(yes) : reply_null());
    });
}

}  // namespace

Plugin dialog_service() {
    Plugin p{"dialog", {}, {}};
    p.commands["open"] = [](Frame& f, PluginCall call) {
        auto spec = file_spec(call, FileDialogSpec::Kind::Open);
        if (!spec.ok()) return call.respond(spec.take_error());
        bool multiple = spec->multiple;
        auto respond = call.respond;
        // The frame is captured by reference and must still exist when the dialog closes; multiple
        // is copied because spec is local to this handler.
        f.backend().file_dialog(call.window_label, *spec, [&f, respond, multiple](auto picked) {
            // No selection and an empty list both reach the page as null.
            if (!picked || picked->empty()) return respond(reply_null());
            // Only what the user picked may be shown through the asset scheme.
            for (const auto& path : *picked) f.allow_picked_image(path);
            // The request decides the shape, not the number of picks: with multiple set, one
            // chosen file still arrives as an array of one.
            if (!multiple) return respond(reply_json(Json(picked->front())));
            Json out = Json::array();
            for (const auto& path : *picked) out.push_back(path);
            respond(reply_json(out));
        });
    };
    p.commands["save"] = [](Frame& f, PluginCall call) {
        auto spec = file_spec(call, FileDialogSpec::Kind::Save);
        if (!spec.ok()) return call.respond(spec.take_error());
        auto respond = call.respond;
        // Answers with the first path alone even if multiple was requested, and unlike open does
        // not pass it to allow_picked_image.
        f.backend().file_dialog(call.window_label, *spec, [respond](auto picked) {
            if (!picked || picked->empty()) return respond(reply_null());
            respond(reply_json(Json(picked->front())));
        });
    };
    p.commands["ask"] = [](Frame& f, PluginCall call) {
        message(f, std::move(call), MessageDialogSpec::Buttons::YesNo);
    };
    p.commands["confirm"] = [](Frame& f, PluginCall call) {
        message(f, std::move(call), MessageDialogSpec::Buttons::OkCancel);
    };
    p.commands["message"] = [](Frame& f, PluginCall call) {
        message(f, std::move(call), MessageDialogSpec::Buttons::Ok);
    };
    return p;
}

}  // namespace corvanta::platform
