// The window-system backend: everything that touches GTK and WebKitGTK (or,
// later, another toolkit) sits behind this interface. The frame above it holds
// the window-independent logic: grants, routing, events, services.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/files.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta::platform {

struct WindowSpec {
    std::string label;
    std::string url;  // full address of the page
    std::string title;
    int width = 800;
    int height = 600;
    int min_width = 0;
    int min_height = 0;
    bool resizable = true;
    bool decorations = true;
    bool visible = true;
    bool focus = true;
};

// Window-system answers in physical pixels.
struct Size {
    int width = 0;
    int height = 0;
};

struct Position {
    int x = 0;
    int y = 0;
};

struct Monitor {
    std::optional<std::string> name;  // absent when the system gives none
    Position position;
    Size size;
    int scale_factor = 1;
};

struct Monitors {
    std::vector<Monitor> all;
    std::optional<Monitor> primary;
};

// The state of one window; an absent field is one this backend cannot tell.
struct WindowState {
    std::optional<std::string> title;
    std::optional<int> scale_factor;
    std::optional<Size> inner_size;  // the web view's area
    std::optional<Size> outer_size;  // with the decorations
    std::optional<Position> inner_position;
    std::optional<Position> outer_position;
    std::optional<Position> webview_position;               // within the window
    std::optional<std::optional<Monitor>> current_monitor;  // inner: none found
    std::optional<bool> focused;
    std::optional<bool> maximized;
    std::optional<bool> minimized;
    std::optional<bool> fullscreen;
    std::optional<bool> visible;
    std::optional<bool> resizable;
    std::optional<bool> maximizable;
    std::optional<bool> decorated;
    std::optional<bool> closable;
    std::optional<bool> minimizable;
    std::optional<bool> enabled;
    std::optional<bool> always_on_top;
    std::optional<std::string> theme;  // "dark" or "light"
};

struct SchemeResponse {
    int status = 200;
    std::string mime;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // When set, the body is this file's bytes instead, streamed from disk.
    std::shared_ptr<files::FileBytes> body_file;
};

// The path of the app scheme under which the page shim makes the bridge's
// calls that carry bytes (POST, raw bytes as the body); never a page's.
inline constexpr std::string_view kBridgePath = "/__bridge/call";

// The body's length as the shim declares it (a hint: the body decides).
inline constexpr std::string_view kBridgeLengthHeader = "Corvanta-Length";

// One such request as the web view gave it.
// An argument's bytes as the bridge hands them on: in memory, or (a large
// body) written to disk.
using BridgeBody = std::variant<std::vector<std::uint8_t>, std::shared_ptr<files::FileBytes>>;

struct BridgeRequest {
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;  // names as sent
    std::vector<std::uint8_t> body;
    // Instead of body, a large body that the backend wrote to disk.
    std::shared_ptr<files::FileBytes> body_file;
};

// Bodies from this size up are kept on disk while a call uses them.
inline constexpr std::size_t kBridgeBodyOnDisk = 1 << 20;

struct FileDialogSpec {
    enum class Kind { Open, Save } kind = Kind::Open;
    std::string title;
    bool multiple = false;
    bool directory = false;
    std::string default_path;
    struct Filter {
        std::string name;
        std::vector<std::string> extensions;
    };
    std::vector<Filter> filters;
};

struct MessageDialogSpec {
    enum class Buttons { Ok, OkCancel, YesNo } buttons = Buttons::Ok;
    std::string title;
    std::string message;
    std::string kind;  // "info", "warning", "error"
    std::string ok_label;
    std::string cancel_label;
};

// What the backend reports to the frame. Every call arrives on the main thread.
class BackendHost {
public:
    virtual ~BackendHost() = default;
    // The primary instance is running (once).
    virtual void on_started() = 0;
    // A later launch handed over its arguments (program path first).
    virtual void on_second_instance(std::vector<std::string> args, std::string cwd) = 0;
    // A page sent a message; reply() takes the envelope text and must be
    // called on the main thread. The body names the sending document itself;
    // it is read before this returns and may be gone afterwards.
    virtual void on_message(const std::string& label, std::string_view body,
                            std::function<void(const std::string&)> reply) = 0;
    // A request on kBridgePath from the window's web view (label empty when
    // the view is no window of this application); reply takes the answer and
    // must be called on the main thread.
    virtual void on_bridge_request(const std::string& label, BridgeRequest request,
                                   std::function<void(SchemeResponse)> reply) = 0;
    // A window's page started a new document (its listeners are gone).
    virtual void on_new_document(const std::string& label) = 0;
    virtual void on_window_closed(const std::string& label) = 0;
    // Requests of the app scheme and the asset scheme (path with leading '/').
    virtual SchemeResponse serve_app(const std::string& path) = 0;
    virtual SchemeResponse serve_asset(const std::string& path) = 0;
    // Whether an address belongs to the application's own pages.
    virtual bool is_own_address(const std::string& uri) = 0;
    // A navigation or new-window request to another origin.
    virtual void open_externally(const std::string& uri) = 0;
    // The automation session wants a browsing context: the page to load in it.
    virtual WindowSpec automation_window() = 0;
};

struct BackendOptions {
    std::string application_id;
    std::string app_scheme;    // serves the packaged front end
    std::string asset_scheme;  // serves picked local images
    std::string data_dir;      // persistent web data (local storage)
    std::string cache_dir;
    std::string lock_file;  // keeps a second primary away without a session bus
    bool automation = false;
    std::string product_name;
    std::string version;
    std::string shim_script;        // injected at document start, top frame only
    std::string icon_png;           // default window icon (PNG bytes), may be empty
    bool developer_extras = false;  // the web inspector (development sources only)
};

class Backend {
public:
    virtual ~Backend() = default;

    // Runs the event loop; returns the exit status.
    virtual int run(BackendHost& host, int argc, char** argv) = 0;
    // Queues work for the main loop (FIFO, any thread).
    virtual void post(std::function<void()> work) = 0;
    // Runs work on the main loop once delay has passed (main thread).
    virtual void post_after(std::chrono::milliseconds delay, std::function<void()> work) = 0;
    virtual void quit(int status) = 0;

    // Windows (main thread).
    virtual Status create_window(const WindowSpec& spec) = 0;
    virtual bool has_window(const std::string& label) const = 0;
    virtual Status focus_window(const std::string& label) = 0;
    virtual std::vector<std::string> window_labels() const = 0;
    // Runs a script in the window's page; done runs on the main thread once
    // the page has run it or can no longer (possibly before evaluate returns).
    virtual void evaluate(const std::string& label, const std::string& script, std::function<void()> done) = 0;
    // Questions about windows and the display (main thread); nullopt where
    // this backend cannot answer. An unknown window is an error.
    virtual Result<WindowState> window_state(const std::string& label) = 0;
    virtual std::optional<Monitors> monitors() = 0;
    // The monitor at or nearest to a point (inner nullopt: none).
    virtual std::optional<std::optional<Monitor>> monitor_at(Position point) = 0;
    virtual std::optional<Position> cursor_position() = 0;
    // The version of the web engine ("2.44.1").
    virtual std::optional<std::string> framework_version() = 0;
    // Maximizes or restores a resizable window.
    virtual std::optional<Status> toggle_maximize(const std::string& label) = 0;
    virtual Status toggle_inspector(const std::string& label) = 0;

    // Native dialogs, non-blocking (main thread); done runs on the main thread.
    // A cancelled file dialog gives nullopt.
    virtual void file_dialog(const std::string& parent_label, const FileDialogSpec& spec,
                             std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
    virtual void message_dialog(const std::string& parent_label, const MessageDialogSpec& spec,
                                std::function<void(bool)> done) = 0;

    // The OS credential store; blocking, any thread but the main one.
    virtual Result<std::optional<std::string>> credential_get(const std::string& service,
                                                              const std::string& account) = 0;
    virtual Status credential_set(const std::string& service, const std::string& account,
                                  const std::string& secret) = 0;
    virtual Status credential_delete(const std::string& service, const std::string& account) = 0;

    // Hands an address, or an absolute path, to the desktop's default handler
    // (main thread). done runs on the main thread once the handler was
    // started, or with an error when there is none; what it started is never
    // waited for nor ended.
    virtual void open_with_handler(const std::string& target, std::function<void(Status)> done) = 0;

    // Lets a new start become the single instance (before exec).
    virtual void release_instance_guard() = 0;
};

std::unique_ptr<Backend> make_gtk_backend(BackendOptions options);

}  // namespace corvanta::platform
