// Opening URLs and paths with the system's handler, within the scopes of the
// permission sets.
#include <chrono>
#include <thread>

#include "logger.h"
#include "platform/services.h"
#include "util/process.h"

namespace corvanta::platform {

using json::Json;

namespace {

// How long xdg-open may take to hand over before it counts as running the
// handler itself.
constexpr auto kHandOverWait = std::chrono::milliseconds(3000);

}  // namespace

Status open_with_xdg_open(const std::string& target) {
    // URLs passed here start with their scheme and paths are absolute, so the
    // argument can never read as an option.
    process::Spec spec;
    spec.program = "xdg-open";
    spec.args = {target};
    spec.pipe_stdout = false;
    spec.pipe_stderr = false;
    auto child = process::Child::spawn(spec);
    if (!child.ok()) return err("Failed to open " + target + ": " + child.error());
    const auto until = std::chrono::steady_clock::now() + kHandOverWait;
    while (std::chrono::steady_clock::now() < until) {
        if (auto status = (*child)->try_wait()) {
            if (!status->success()) return err("Failed to open " + target + ": the system handler failed");
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    // Still running: it runs the handler in the foreground, which is the
    // user's program now.
    (*child)->detach();
    return {};
}

void open_with_system(Frame& f, const std::string& target, std::function<void(Status)> done) {
    f.backend().post([&f, target, done = std::move(done)] {
        f.backend().open_with_handler(target, [&f, target, done](Status launched) {
            if (launched.ok()) return done({});
            logger::info(logger::kLibTarget,
                         "No default handler opened " + target + " (" + launched.error() + "); trying xdg-open");
            f.spawn([target, done] { done(open_with_xdg_open(target)); });
        });
    });
}

namespace {

bool url_allowed(Frame& f, const PluginCall& call, const std::string& url) {
    for (const auto& pattern : f.context().opener_scope)
        if (url_glob_match(pattern, url)) return true;
    for (const auto& entry : call.scopes)
        if (entry.is_object() && entry.contains("url") && entry["url"].is_string() &&
            url_glob_match(entry["url"].get<std::string>(), url))
            return true;
    return false;
}

// The path after resolving "." and ".." and every link, when it is absolute.
std::optional<std::string> canonical_path(const std::string& path) {
    if (path.empty() || path[0] != '/') return std::nullopt;
    std::error_code ec;
    auto c = fs::weakly_canonical(fs::path(path), ec);
    if (ec) return std::nullopt;
    return c.lexically_normal().string();
}

// Revealing an item uses the scope of open_path.
bool path_allowed(Frame& f, const PluginCall& call, const std::string& path) {
    auto canonical = canonical_path(path);
    if (!canonical) return false;
    std::error_code ec;
    auto data = fs::weakly_canonical(f.app().paths().data_dir, ec).lexically_normal().string();
    while (data.size() > 1 && data.back() == '/') data.pop_back();
    auto scopes = call.scopes;
    if (call.command != "open_path") scopes = f.context().acl.scopes("plugin:opener|open_path", call.window_label);
    for (const auto& entry : scopes) {
        if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string()) continue;
        std::string pattern = entry["path"].get<std::string>();
        if (pattern.rfind("$APPDATA", 0) == 0) pattern = data + pattern.substr(8);
        if (path_glob_match(pattern, *canonical, f.context().opener_literal_leading_dot)) return true;
    }
    return false;
}

void open_in_task(Frame& f, PluginCall call, std::string target) {
    open_with_system(
        f, target, [call = std::move(call)](Status r) { call.respond(r.ok() ? reply_null() : Reply(r.take_error())); });
}

}  // namespace

// Shared with the shell group's "open".
void open_url_checked(Frame& f, PluginCall call, const std::string& url) {
    if (!url_allowed(f, call, url)) {
        call.respond(err("Not allowed to open url " + url));
        return;
    }
    open_in_task(f, std::move(call), url);
}

Plugin opener_service() {
    Plugin p{"opener", {}, {}};
    p.commands["open_url"] = [](Frame& f, PluginCall call) {
        auto url = arg_text(call, "url");
        if (!url.ok()) return call.respond(url.take_error());
        open_url_checked(f, std::move(call), *url);
    };
    p.commands["open_path"] = [](Frame& f, PluginCall call) {
        auto path = arg_text(call, "path");
        if (!path.ok()) return call.respond(path.take_error());
        if (!path_allowed(f, call, *path)) return call.respond(err("Not allowed to open path " + *path));
        open_in_task(f, std::move(call), *canonical_path(*path));
    };
    p.commands["reveal_item_in_dir"] = [](Frame& f, PluginCall call) {
        std::vector<std::string> items;
        if (auto it = call.args.find("paths"); it != call.args.end() && it->is_array()) {
            for (const auto& e : *it)
                if (e.is_string()) items.push_back(e.get<std::string>());
        } else if (auto one = arg_text(call, "path"); one.ok()) {
            items.push_back(*one);
        }
        if (items.empty()) return call.respond(err("invalid args `path` for command `reveal_item_in_dir`"));
        for (const auto& item : items)
            if (!path_allowed(f, call, item)) return call.respond(err("Not allowed to open path " + item));
        // The folder that holds the (first) item.
        auto folder = fs::path(*canonical_path(items.front())).parent_path().string();
        open_in_task(f, std::move(call), folder);
    };
    return p;
}

}  // namespace corvanta::platform
