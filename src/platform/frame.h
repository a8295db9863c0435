// The desktop frame: windows, the page bridge, permission checks, events and
// the framework's own services ("plugin:<group>|<command>"). Window-system
// specifics live behind Backend; nothing here includes GTK or WebKit.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "dispatcher.h"
#include "events.h"
#include "platform/backend.h"
#include "platform/packaged.h"

namespace corvanta::platform {

class Frame;

// One call of a framework or service command, after the grant check.
struct PluginCall {
    std::string key;      // "plugin:store|get"
    std::string command;  // "get"
    json::Json args;
    std::string window_label;
    std::vector<json::Json> scopes;      // allow entries of the matching grants
    std::function<void(Reply)> respond;  // exactly once, from any thread
};

using PluginCommand = std::function<void(Frame& frame, PluginCall call)>;  // main thread

struct Plugin {
    std::string group;  // "store", "dialog", ...
    std::map<std::string, PluginCommand> commands;
    std::function<void(Frame& frame)> setup;  // optional, main thread, at start
};

struct FrameOptions {
    std::vector<std::string> argv;  // this process's own arguments
    std::string executable;         // saved for a relaunch
    bool automation = false;
    std::string dev_url;     // when set, pages come from this loopback server
    std::string bridge_key;  // known only to the shim of top-level pages
    // Events that follow a flush closer than this wait for the rest of it and
    // go with what else came meanwhile; replies never wait. Zero sends each
    // event at the next turn of the main loop.
    std::chrono::milliseconds event_interval{0};
};

class Frame : public EventSink, public Shell, public BackendHost {
public:
    Frame(App& app, Dispatcher& dispatcher, std::shared_ptr<const PackagedContext> context, FrameOptions options,
          std::unique_ptr<Backend> backend);
    ~Frame() override;

    // Services register in the order given; their commands answer "plugin:<group>|...".
    void add_plugin(Plugin plugin);
    // Every registered command as the pages name it: "plugin:<group>|<command>".
    std::vector<std::string> plugin_commands() const;
    void on_setup(std::function<void()> setup) { setup_ = std::move(setup); }
    void on_second_launch(std::function<void(const std::vector<std::string>&, const std::string&)> cb) {
        second_launch_ = std::move(cb);
    }

    // Runs the event loop until the application ends; returns the exit status.
    int run();

    // EventSink (any thread): queued for the main loop, delivered in order.
    Status emit(std::string_view event, const json::Json& payload) override;
    Status emit(std::string_view event, const json::OJson& payload) override;
    Status emit_json_text(std::string_view event, std::string payload_json) override;
    Status emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;

    // Shell (any thread but the main one for open_settings_window).
    Status open_settings_window() override;
    Status relaunch() override;

    // For services and the frame's callers.
    App& app() { return app_; }
    Backend& backend() { return *backend_; }
    const PackagedContext& context() const { return *context_; }
    const FrameOptions& options() const { return options_; }
    // Runs a service task off the main thread; when no thread can be started
    // it runs in place, so that its call is still answered.
    void spawn(std::function<void()> task);
    void stop_tasks(std::chrono::milliseconds wait);
    // Runs work on the main thread and waits for it (never from the main thread).
    Status on_main(std::function<Status()> work);
    bool on_main_thread() const;
    std::string page_url(const std::string& page) const;  // "index.html" -> full address
    std::string app_origin() const;
    // Local images that the user picked in a dialog (served by the asset scheme).
    void allow_picked_image(const std::string& path);
    bool is_picked_image(const std::string& path) const;
    // Listener bookkeeping of the event service (main thread).
    int64_t add_listener(const std::string& label, const std::string& event);
    void remove_listener(const std::string& label, const std::string& event, int64_t id);
    // Whether any page listens to event now (any thread): a sender of many
    // events no page wants can skip making them.
    bool listened(std::string_view event) const;
    // Queues an event (any thread); the main loop's next turn delivers it.
    void deliver_event(const std::optional<std::string>& label, const std::string& event, std::string payload_json);
    // Creates a window from its spec (main thread); fails when the label is taken.
    Status create_window(const WindowSpec& spec);

    // BackendHost
    void on_started() override;
    void on_second_instance(std::vector<std::string> args, std::string cwd) override;
    void on_message(const std::string& label, std::string_view body,
                    std::function<void(const std::string&)> reply) override;
    void on_bridge_request(const std::string& label, BridgeRequest request,
                           std::function<void(SchemeResponse)> reply) override;
    void on_new_document(const std::string& label) override;
    void on_window_closed(const std::string& label) override;
    SchemeResponse serve_app(const std::string& path) override;
    SchemeResponse serve_asset(const std::string& path) override;
    bool is_own_address(const std::string& uri) override;
    void open_externally(const std::string& uri) override;
    WindowSpec automation_window() override;

private:
    // Events and replies leave through one queue, in the order they were
    // given: a reply never overtakes an event sent before it. The answer of a
    // call the page marked unawaited ("awaited":false after its href) is the
    // exception: it goes at once, on the main thread.
    struct Outgoing {
        std::optional<std::string> label;  // an event for one window only
        std::string event;
        std::string payload_json;
        std::function<void()> reply;  // set for a reply instead of an event
    };
    void enqueue(Outgoing item);
    void flush_outbox();  // main thread
    // The pages' evaluations of the last flush (main thread): until they
    // are done, what comes next waits in the outbox and goes in one flush.
    void evaluated(std::uint64_t round);
    void check_evaluations();
    void flush_if_waiting();

    // The checks and the routing that every call of the bridge passes, on
    // either path: href names the sending document, bytes (binary path only)
    // the raw bytes of one argument.
    void route_call(const std::string& label, const std::string& href, const std::string& cmd,
                    std::string_view args_text, std::optional<std::pair<std::string, BridgeBody>> bytes,
                    std::function<void(Reply)> respond);
    void route_plugin(const std::string& key, json::Json args, const std::string& label, bool own_origin,
                      std::function<void(Reply)> respond);

    App& app_;
    Dispatcher& dispatcher_;
    std::shared_ptr<const PackagedContext> context_;
    FrameOptions options_;
    std::unique_ptr<Backend> backend_;
    std::shared_ptr<TaskRuntime> runtime_;
    std::map<std::string, Plugin> plugins_;
    std::vector<std::string> plugin_order_;
    std::function<void()> setup_;
    std::function<void(const std::vector<std::string>&, const std::string&)> second_launch_;
    std::thread::id main_thread_;
    std::string message_head_;  // how every message of the shim begins, with the key; empty without one

    struct Listener {
        std::string event;
        int64_t id;
    };
    std::map<std::string, std::vector<Listener>> listeners_;  // by window label (main thread)
    void forget_listeners(const std::string& label);          // main thread
    mutable std::mutex listened_mutex_;
    std::map<std::string, int, std::less<>> listened_;  // event -> listeners in all windows
    int64_t next_listener_ = 1;
    std::atomic<int64_t> next_event_id_{1};

    std::mutex outbox_mutex_;
    std::vector<Outgoing> outbox_;
    bool flush_posted_ = false;
    bool flush_delayed_ = false;  // the posted flush waits for the event interval
    std::uint64_t flushes_ = 0;   // flushes that took the outbox, for a late delayed one
    std::chrono::steady_clock::time_point last_flush_;
    // Main thread: evaluations not yet done, the round they belong to, since
    // when the oldest is waited for, and whether a flush waits for them.
    int evaluating_ = 0;
    std::uint64_t round_ = 0;
    std::chrono::steady_clock::time_point evaluating_since_;
    bool flush_waiting_ = false;
    bool check_posted_ = false;

    mutable std::mutex picked_mutex_;
    std::set<std::string> picked_images_;
};

// The page shim injected into every top-level document of the app origin.
// key is the bridge key: only the shim of a top-level page knows it, so a
// message from any other frame is refused. bridge_url is the address of the
// binary path (empty: the pages come from elsewhere and use messages only).
std::string page_shim_script(const std::string& os_name, const std::string& asset_origin, const std::string& key,
                             const std::string& bridge_url = {});

// "plugin:<group>|<command> is not supported by this application"
std::string not_supported_text(std::string_view key);

// Envelope texts of the bridge: {"ok": value} / {"err": "text"}.
std::string ok_envelope(std::string value_json);
std::string err_envelope(std::string_view text);

}  // namespace corvanta::platform
