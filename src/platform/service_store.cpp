// The key-value store for the pages: the same shared store object the core
// uses, so a page's change and the core's change of another entry never lose
// each other. Pages name bare file names in the data folder only.
#include <filesystem>
#include <mutex>

#include "claude_binary.h"
#include "platform/services.h"
#include "store.h"
#include "util/files.h"

namespace corvanta::platform {

namespace fs = std::filesystem;
using json::Json;

namespace {

struct Handles {
    std::mutex mutex;
    std::map<int64_t, std::shared_ptr<Store>> by_rid;
    std::map<std::string, int64_t> by_path;  // full path of the store file
    int64_t next = 1;
};

Handles& handles() {
    static Handles h;
    return h;
}

bool bare_file_name(const std::string& name) {
    if (name.empty() || name == "." || name == ".." || name.size() > 255) return false;
    for (unsigned char ch : name)
        if (!(std::isalnum(ch) || ch == '.' || ch == '-' || ch == '_')) return false;
    return true;
}

// What the data folder holds of the application's own besides the store
// file: a page's store never names one of them (a store that cannot parse
// its file moves the file aside).
bool own_entry(const Paths& paths, const std::string& name) {
    const fs::path entry = paths.data_dir / name;
    for (const fs::path& own : {paths.workspaces_root(), paths.log_dir, paths.webview_data_dir(),
                                paths.instance_lock_file(), paths.data_dir / claude_binary::kProbeCacheFileName})
        if (entry == own) return true;
    return files::is_atomic_temp_name(name);
}

Result<std::string> store_name(Frame& f, const PluginCall& call) {
    auto path = arg_text(call, "path");
    if (!path.ok()) return path;
    if (!bare_file_name(*path))
        return err("Invalid store path: " + *path + " (only a file name in the data folder is accepted)");
    if (own_entry(f.app().paths(), *path))
        return err("Invalid store path: " + *path + " (a file or folder of the application's own)");
    // Only a store file, or none yet.
    std::error_code ec;
    const auto st = fs::status(f.app().paths().data_dir / *path, ec);
    if (fs::exists(st) && !fs::is_regular_file(st))
        return err("Invalid store path: " + *path + " (not a file: only a store file is accepted)");
    return path;
}

Result<std::shared_ptr<Store>> store_of(const PluginCall& call) {
    auto it = call.args.find("rid");
    auto rid = it == call.args.end() ? std::nullopt : json::as_int64(*it);
    if (!rid) return err("invalid args `rid` for command `" + call.command + "`: a store handle is required");
    auto& h = handles();
    std::lock_guard lock(h.mutex);
    auto s = h.by_rid.find(*rid);
    if (s == h.by_rid.end()) return err("The store handle " + std::to_string(*rid) + " is not loaded");
    return s->second;
}

Result<std::string> key_of(const PluginCall& call) { return arg_text(call, "key"); }

using StoreBody = std::function<Reply(Frame& f, const PluginCall& call, Store& store)>;

// Store work touches the disk and waits for the file's lock: never on the main thread.
PluginCommand on_store(StoreBody body) {
    return [body = std::move(body)](Frame& f, PluginCall call) {
        f.spawn([&f, body, call = std::move(call)] {
            auto s = store_of(call);
            if (!s.ok()) return call.respond(s.take_error());
            call.respond(body(f, call, **s));
        });
    };
}

}  // namespace

Plugin store_service() {
    Plugin p{"store", {}, {}};
    p.commands["load"] = [](Frame& f, PluginCall call) {
        f.spawn([&f, call = std::move(call)] {
            auto name = store_name(f, call);
            if (!name.ok()) return call.respond(name.take_error());
            auto path = f.app().paths().data_dir / *name;
            auto store = Store::open(path);
            if (!store.ok()) return call.respond(store.take_error());
            auto& h = handles();
            std::lock_guard lock(h.mutex);
            auto [it, fresh] = h.by_path.emplace(path.string(), h.next);
            if (fresh) h.by_rid[h.next++] = *store;
            call.respond(reply_json(Json(it->second)));
        });
    };
    p.commands["get_store"] = [](Frame& f, PluginCall call) {
        auto name = store_name(f, call);
        if (!name.ok()) return call.respond(name.take_error());
        auto& h = handles();
        std::lock_guard lock(h.mutex);
        auto it = h.by_path.find((f.app().paths().data_dir / *name).string());
        call.respond(it == h.by_path.end() ? reply_null() : reply_json(Json(it->second)));
    };
    p.commands["get"] = on_store([](Frame&, const PluginCall& c, Store& s) -> Reply {
        auto key = key_of(c);
        if (!key.ok()) return key.take_error();
        auto v = s.get(*key);
        return reply_json(Json::array({v ? *v : Json(nullptr), v.has_value()}));
    });
    p.commands["set"] = on_store([](Frame&, const PluginCall& c, Store& s) -> Reply {
        auto key = key_of(c);
        if (!key.ok()) return key.take_error();
        auto it = c.args.find("value");
        s.set(*key, it == c.args.end() ? Json(nullptr) : *it);
        return reply_null();
    });
    p.commands["has"] = on_store([](Frame&, const PluginCall& c, Store& s) -> Reply {
        auto key = key_of(c);
        if (!key.ok()) return key.take_error();
        return reply_bool(s.has(*key));
    });
    p.commands["delete"] = on_store([](Frame&, const PluginCall& c, Store& s) -> Reply {
        auto key = key_of(c);
        if (!key.ok()) return key.take_error();
        return reply_bool(s.remove(*key));
    });
    auto clear = on_store([](Frame&, const PluginCall&, Store& s) -> Reply {
        s.clear();
        return reply_null();
    });
    p.commands["clear"] = clear;
    p.commands["reset"] = clear;  // no defaults are declared: a reset empties the store
    p.commands["keys"] = on_store([](Frame&, const PluginCall&, Store& s) -> Reply {
        Json out = Json::array();
        for (auto& k : s.keys()) out.push_back(k);
        return reply_json(out);
    });
    p.commands["values"] = on_store([](Frame&, const PluginCall&, Store& s) -> Reply {
        Json out = Json::array();
        const Json all = s.snapshot();
        for (auto& [_, v] : all.items()) out.push_back(v);
        return reply_json(out);
    });
    p.commands["entries"] = on_store([](Frame&, const PluginCall&, Store& s) -> Reply {
        Json out = Json::array();
        const Json all = s.snapshot();
        for (auto& [k, v] : all.items()) out.push_back(Json::array({k, v}));
        return reply_json(out);
    });
    p.commands["length"] =
        on_store([](Frame&, const PluginCall&, Store& s) -> Reply { return reply_json(Json(s.length())); });
    p.commands["reload"] = on_store([](Frame&, const PluginCall&, Store& s) -> Reply {
        CV_TRY(s.reload());
        return reply_null();
    });
    p.commands["save"] = on_store([](Frame&, const PluginCall&, Store& s) -> Reply {
        CV_TRY(s.save());
        return reply_null();
    });
    // One read-change-write under the file's lock: lay fields over one entry of
    // a top-level map ({merge: {...}}), remove the entry ({delete: true}), or
    // flip one boolean field of it ({toggle: "<field>"}; a missing or
    // non-boolean field counts as true), answering the field's new value, or
    // give the entry a value only when it has none ({default: value}; a
    // missing entry, null or the empty text count as none), answering the
    // entry's value after, so that a default never overwrites a choice made
    // meanwhile; then the file is saved.
    p.commands["update"] = on_store([](Frame&, const PluginCall& c, Store& s) -> Reply {
        CV_LET(key, key_of(c));
        CV_LET(entry, arg_text(c, "entry"));
        auto merge = c.args.find("merge");
        CV_LET(flag, arg_flag(c.args, "delete", c.command));
        bool remove = flag;
        const bool toggle = c.args.contains("toggle");
        auto fallback = c.args.find("default");
        if (int(remove) + int(merge != c.args.end()) + int(toggle) + int(fallback != c.args.end()) != 1)
            return err(
                "invalid args for command `update`: give one of `merge` (an object), `delete`, `toggle` or `default`");
        if (fallback != c.args.end()) {
            Json now;
            CV_TRY(s.update(key, [&](Json& map) -> Status {
                if (!map.is_object()) map = Json::object();
                auto it = map.find(entry);
                const bool none =
                    it == map.end() || it->is_null() || (it->is_string() && it->get_ref<const std::string&>().empty());
                if (none) map[entry] = *fallback;
                now = map[entry];
                return {};
            }));
            return reply_json(now);
        }
        if (toggle) {
            CV_LET(field, arg_text(c, "toggle"));
            bool next = false;
            CV_TRY(s.update(key, [&](Json& map) -> Status {
                if (!map.is_object()) map = Json::object();
                Json& e = map[entry];
                if (!e.is_object()) e = Json::object();
                auto now = e.find(field);
                next = !(now != e.end() && now->is_boolean() ? now->get<bool>() : true);
                e[field] = next;
                return {};
            }));
            return reply_json(Json(next));
        }
        if (remove) {
            CV_TRY(s.delete_entry(key, entry));
        } else {
            if (!merge->is_object()) return err("invalid args `merge` for command `update`: expected an object");
            CV_TRY(s.merge_entry(key, entry, *merge));
        }
        return reply_null();
    });
    return p;
}

}  // namespace corvanta::platform
