// The GTK 3 + WebKitGTK 4.1 backend: the application object and its
// single-instance guard, windows with one web view each, the app and asset
// schemes, the message handler of the page bridge, dialogs and the main-loop
// queue. The only file of the frame that includes GTK and WebKit headers.
#include <gio/gunixinputstream.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <mutex>
#include <thread>

#include "logger.h"
#include "platform/backend.h"
#include "platform/credentials.h"

namespace corvanta::platform {

namespace fs = std::filesystem;

namespace {

// Whether GL would be drawn in software (Mesa's llvmpipe): Mesa told so, or no
// GPU render node to draw with.
bool software_gl() {
    const char* always = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    if (always && *always && std::strcmp(always, "0") != 0) return true;
    const char* driver = std::getenv("GALLIUM_DRIVER");
    if (driver && (!std::strcmp(driver, "llvmpipe") || !std::strcmp(driver, "softpipe"))) return true;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/dri", ec))
        if (e.path().filename().string().starts_with("renderD")) return false;
    return true;
}

// The web views' painting: on software GL the engine's GPU painting costs
// about a core of raster threads and draws less than half the frames of its
// CPU painting, so that is chosen there; a machine with a GPU keeps GPU
// painting. A choice made in the environment stays. Set before the first web
// process starts, which inherits it.
void choose_rendering_path(bool software) {
    if (std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING")) return;
    if (!software) return;
    ::setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", 0);
    logger::info(logger::kLibTarget, "No GPU to paint with: the web views paint on the CPU");
}

// On software GL the compositor draws only what changed since the last
// frame: otherwise a turning spinner or one new line costs compositing the
// whole window in software, about 10 ms of CPU a frame. The engine does so
// by default from its 2.54 release on; a machine with a GPU keeps the
// engine's own choice.
void composite_damage_only(WebKitSettings* settings) {
    WebKitFeatureList* all = webkit_settings_get_all_features();
    for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
        WebKitFeature* feature = webkit_feature_list_get(all, i);
        const char* id = webkit_feature_get_identifier(feature);
        if (!std::strcmp(id, "PropagateDamagingInformation") ||
            !std::strcmp(id, "UseDamagingInformationForCompositing"))
            webkit_settings_set_feature_enabled(settings, feature, TRUE);
    }
    webkit_feature_list_unref(all);
}

struct Win {
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::shared_ptr<bool> alive = std::make_shared<bool>(true);
    class GtkBackend* backend = nullptr;
    bool always_on_top = false;
};

// A weak pointer to a context of the engine: it never keeps one alive.
class WeakContext {
public:
    WeakContext() { g_weak_ref_init(&ref_, nullptr); }
    ~WeakContext() { g_weak_ref_clear(&ref_); }
    WeakContext(const WeakContext&) = delete;
    WeakContext& operator=(const WeakContext&) = delete;
    void set(JSCContext* context) { g_weak_ref_set(&ref_, context); }
    // Borrowed: the engine's reference keeps it while the main loop does not
    // run, and every use here is on the main thread.
    JSCContext* get() {
        auto* context = static_cast<JSCContext*>(g_weak_ref_get(&ref_));
        if (context) g_object_unref(context);
        return context;
    }

private:
    GWeakRef ref_;
};

class GtkBackend : public Backend {
public:
    explicit GtkBackend(BackendOptions options) : opt_(std::move(options)) {}
    ~GtkBackend() override {
        if (lock_fd_ >= 0) ::close(lock_fd_);
    }

    int run(BackendHost& host, int argc, char** argv) override;
    void post(std::function<void()> work) override;
    void post_after(std::chrono::milliseconds delay, std::function<void()> work) override;
    void quit(int status) override {
        exit_status_ = status;
        // Destroying a window removes it from windows_, so take them out first.
        std::vector<GtkWidget*> all;
        for (auto& w : windows_) all.push_back(w->window);
        for (GtkWidget* w : all) gtk_widget_destroy(w);
        if (app_) g_application_quit(G_APPLICATION(app_));
    }

    Status create_window(const WindowSpec& spec) override {
        // Under automation every window is one the driver can reach, the
        // windows the pages open included.
        auto r = make_window(spec, opt_.automation);
        if (!r.ok()) return r.take_error();
        return {};
    }
    bool has_window(const std::string& label) const override { return find(label) != nullptr; }
    Status focus_window(const std::string& label) override {
        Win* w = find(label);
        if (!w) return err("window not found");
        gtk_window_present(GTK_WINDOW(w->window));
        gtk_widget_grab_focus(GTK_WIDGET(w->view));
        return {};
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& w : windows_) out.push_back(w->label);
        return out;
    }
    void evaluate(const std::string& label, const std::string& script, std::function<void()> done) override {
        Win* w = find(label);
        if (!w) {
            if (done) done();
            return;
        }
        // WebKit completes every evaluation, also one whose page went away.
        auto* held = new std::function<void()>(std::move(done));
        webkit_web_view_evaluate_javascript(
            w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr, nullptr,
            [](GObject* source, GAsyncResult* result, gpointer data) {
                std::unique_ptr<std::function<void()>> finished(static_cast<std::function<void()>*>(data));
                GError* error = nullptr;
                if (JSCValue* value =
                        webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error))
                    g_object_unref(value);
                g_clear_error(&error);
                if (*finished) (*finished)();
            },
            held);
    }
    Result<WindowState> window_state(const std::string& label) override;
    std::optional<Monitors> monitors() override;
    std::optional<std::optional<Monitor>> monitor_at(Position point) override;
    std::optional<Position> cursor_position() override;
    std::optional<std::string> framework_version() override {
        return std::to_string(webkit_get_major_version()) + "." + std::to_string(webkit_get_minor_version()) + "." +
               std::to_string(webkit_get_micro_version());
    }
    std::optional<Status> toggle_maximize(const std::string& label) override {
        Win* w = find(label);
        if (!w) return Status(err("window not found"));
        GtkWindow* gw = GTK_WINDOW(w->window);
        if (gtk_window_get_resizable(gw)) {
            if (gtk_window_is_maximized(gw))
                gtk_window_unmaximize(gw);
            else
                gtk_window_maximize(gw);
        }
        return Status();
    }
    Status toggle_inspector(const std::string& label) override {
        Win* w = find(label);
        if (!w) return err("window not found");
        WebKitSettings* s = webkit_web_view_get_settings(w->view);
        if (!webkit_settings_get_enable_developer_extras(s))
            return err("the web inspector is not enabled in this build");
        WebKitWebInspector* inspector = webkit_web_view_get_inspector(w->view);
        if (webkit_web_inspector_get_attached_height(inspector) > 0 || webkit_web_inspector_is_attached(inspector))
            webkit_web_inspector_close(inspector);
        else
            webkit_web_inspector_show(inspector);
        return {};
    }

    void file_dialog(const std::string& parent_label, const FileDialogSpec& spec,
                     std::function<void(std::optional<std::vector<std::string>>)> done) override;
    void message_dialog(const std::string& parent_label, const MessageDialogSpec& spec,
                        std::function<void(bool)> done) override;

    Result<std::optional<std::string>> credential_get(const std::string& service, const std::string& account) override {
        return secret_lookup(service, account);
    }
    Status credential_set(const std::string& service, const std::string& account, const std::string& secret) override {
        return secret_store(service, account, secret);
    }
    Status credential_delete(const std::string& service, const std::string& account) override {
        return secret_clear(service, account);
    }

    void open_with_handler(const std::string& target, std::function<void(Status)> done) override;

    void release_instance_guard() override {
        if (lock_fd_ >= 0) {
            ::close(lock_fd_);
            lock_fd_ = -1;
        }
        if (app_) {
            if (GDBusConnection* c = g_application_get_dbus_connection(G_APPLICATION(app_))) {
                g_dbus_connection_flush_sync(c, nullptr, nullptr);
                g_dbus_connection_close_sync(c, nullptr, nullptr);
            }
        }
    }

    // Signal handlers.
    static int on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self);
    static void on_startup(GApplication*, gpointer self);
    static void on_app_scheme(WebKitURISchemeRequest* req, gpointer self);
    static void on_asset_scheme(WebKitURISchemeRequest* req, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer win);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                     gpointer win);
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer win);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer win);
    static void on_destroy(GtkWidget*, gpointer win);
    static void on_view_close(WebKitWebView*, gpointer win);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer self);
    static gboolean drain(gpointer self);
    // SIGTERM, SIGINT and SIGHUP (a logout, a closed terminal) quit as the
    // pages' exit does, so that the quit ends a running agent.
    void install_quit_signals();

private:
    Win* find(const std::string& label) const {
        for (const auto& w : windows_)
            if (w->label == label) return w.get();
        return nullptr;
    }
    Result<Win*> make_window(const WindowSpec& spec, bool automation);
    void bridge_request(WebKitURISchemeRequest* req);
    bool acquire_lock();

    // The context to make a reply's value in: the engine's current one while
    // it lives (values are made where the engine expects them), else one of
    // this backend's own, made once and kept for the life of the process, so
    // that no script machine ever ends inside a reply's release.
    JSCContext* reply_context() {
        if (JSCContext* current = engine_context_.get()) return current;
        if (!own_context_) own_context_ = jsc_context_new();
        return own_context_;
    }

    BackendOptions opt_;
    bool software_gl_ = false;  // GL drawn in software, known at startup
    BackendHost* host_ = nullptr;
    WeakContext engine_context_;
    JSCContext* own_context_ = nullptr;
    GtkApplication* app_ = nullptr;
    WebKitWebContext* context_ = nullptr;
    std::vector<std::unique_ptr<Win>> windows_;
    std::mutex queue_mutex_;
    std::deque<std::function<void()>> queue_;
    bool scheduled_ = false;
    int lock_fd_ = -1;
    int exit_status_ = 0;
    bool started_ = false;
};

// ---------------------------------------------------------------- main loop queue

void GtkBackend::post(std::function<void()> work) {
    std::lock_guard lock(queue_mutex_);
    queue_.push_back(std::move(work));
    if (!scheduled_) {
        scheduled_ = true;
        g_idle_add_full(G_PRIORITY_DEFAULT, &GtkBackend::drain, this, nullptr);
    }
}

void GtkBackend::post_after(std::chrono::milliseconds delay, std::function<void()> work) {
    auto* held = new std::function<void()>(std::move(work));
    g_timeout_add_full(
        G_PRIORITY_DEFAULT, static_cast<guint>(delay.count()),
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        held, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

gboolean GtkBackend::drain(gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    std::deque<std::function<void()>> batch;
    {
        std::lock_guard lock(b->queue_mutex_);
        batch.swap(b->queue_);
        b->scheduled_ = false;
    }
    for (auto& work : batch) work();
    return G_SOURCE_REMOVE;
}

// ---------------------------------------------------------------- application

bool GtkBackend::acquire_lock() {
    if (opt_.lock_file.empty()) return true;
    std::error_code ec;
    fs::create_directories(fs::path(opt_.lock_file).parent_path(), ec);
    lock_fd_ = ::open(opt_.lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ < 0) return true;  // no place for a lock: do not refuse to start
    if (::flock(lock_fd_, LOCK_EX | LOCK_NB) != 0) {
        ::close(lock_fd_);
        lock_fd_ = -1;
        return false;
    }
    return true;
}

int GtkBackend::run(BackendHost& host, int argc, char** argv) {
    host_ = &host;
    bool relaunched = std::getenv("CORVANTA_RELAUNCHED") != nullptr;
    ::unsetenv("CORVANTA_RELAUNCHED");
    // Without a display the toolkit would end the process on its own terms at
    // registration; fail as every other start failure does.
    if (!gtk_init_check(nullptr, nullptr)) {
        std::fprintf(stderr, "error while running application: cannot open display\n");
        return 101;
    }
    // After a restart the old process's bus name may linger for a moment; the
    // process that holds it is this one, so wait for it instead of forwarding.
    for (int attempt = 0;; ++attempt) {
        app_ = gtk_application_new(opt_.application_id.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
        GError* error = nullptr;
        if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
            std::fprintf(stderr, "error while running application: %s\n",
                         error ? error->message : "registration failed");
            if (error) g_error_free(error);
            return 101;
        }
        if (!relaunched || !g_application_get_is_remote(G_APPLICATION(app_)) || attempt >= 50) break;
        g_object_unref(app_);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!g_application_get_is_remote(G_APPLICATION(app_)) && !acquire_lock()) {
        std::fprintf(stderr, "Corvanta is already running.\n");
        g_object_unref(app_);
        return 1;
    }
    g_signal_connect(app_, "command-line", G_CALLBACK(&GtkBackend::on_command_line), this);
    if (!g_application_get_is_remote(G_APPLICATION(app_))) {
        install_quit_signals();
        on_startup(G_APPLICATION(app_), this);
    }
    int status = g_application_run(G_APPLICATION(app_), argc, argv);
    g_object_unref(app_);
    app_ = nullptr;
    return exit_status_ != 0 ? exit_status_ : status;
}

void GtkBackend::install_quit_signals() {
    struct Quit {
        GtkBackend* backend;
        int signal;
    };
    for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
        g_unix_signal_add_full(
            G_PRIORITY_HIGH, sig,
            [](gpointer data) -> gboolean {
                auto* q = static_cast<Quit*>(data);
                logger::info(logger::kLibTarget, std::string("Quitting on SIG") + sigabbrev_np(q->signal) +
                                                     " (signal " + std::to_string(q->signal) + ")");
                q->backend->quit(0);
                return G_SOURCE_CONTINUE;
            },
            new Quit{this, sig}, [](gpointer data) { delete static_cast<Quit*>(data); });
    }
}

int GtkBackend::on_command_line(GApplication*, GApplicationCommandLine* cl, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    if (g_application_command_line_get_is_remote(cl)) {
        gchar** argv = g_application_command_line_get_arguments(cl, nullptr);
        std::vector<std::string> args;
        for (gchar** a = argv; a && *a; ++a) args.emplace_back(*a);
        g_strfreev(argv);
        const gchar* cwd = g_application_command_line_get_cwd(cl);
        b->host_->on_second_instance(std::move(args), cwd ? cwd : "");
        return 0;
    }
    if (!b->started_) {
        b->started_ = true;
        // The automation session creates its window later; stay alive until then.
        if (b->opt_.automation) g_application_hold(G_APPLICATION(b->app_));
        b->host_->on_started();
    }
    return 0;
}

void GtkBackend::on_startup(GApplication*, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    b->software_gl_ = software_gl();
    choose_rendering_path(b->software_gl_);
    WebKitWebsiteDataManager* dm = webkit_website_data_manager_new(
        "base-data-directory", b->opt_.data_dir.c_str(), "base-cache-directory", b->opt_.cache_dir.c_str(), nullptr);
    b->context_ = webkit_web_context_new_with_website_data_manager(dm);
    g_object_unref(dm);
    webkit_web_context_register_uri_scheme(b->context_, b->opt_.app_scheme.c_str(), &GtkBackend::on_app_scheme, b,
                                           nullptr);
    webkit_web_context_register_uri_scheme(b->context_, b->opt_.asset_scheme.c_str(), &GtkBackend::on_asset_scheme, b,
                                           nullptr);
    WebKitSecurityManager* sm = webkit_web_context_get_security_manager(b->context_);
    webkit_security_manager_register_uri_scheme_as_secure(sm, b->opt_.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, b->opt_.app_scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_secure(sm, b->opt_.asset_scheme.c_str());
    if (b->opt_.automation) {
        webkit_web_context_set_automation_allowed(b->context_, TRUE);
        g_signal_connect(b->context_, "automation-started", G_CALLBACK(&GtkBackend::on_automation_started), b);
    }
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, b->opt_.product_name.c_str());
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(b->opt_.version.c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(&GtkBackend::on_create_web_view), b);
}

WebKitWebView* GtkBackend::on_create_web_view(WebKitAutomationSession*, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    auto w = b->make_window(b->host_->automation_window(), true);
    if (!w.ok()) {
        logger::error(logger::kLibTarget, "Failed to create the automation window: " + w.error());
        return nullptr;
    }
    return (*w)->view;
}

// ---------------------------------------------------------------- windows

Result<Win*> GtkBackend::make_window(const WindowSpec& spec, bool automation) {
    if (!context_) return err("the application is not running");
    if (find(spec.label)) return err("a window with the label `" + spec.label + "` already exists");
    auto win = std::make_unique<Win>();
    win->label = spec.label;
    win->backend = this;

    WebKitUserContentManager* ucm = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "corvanta", nullptr);
    g_signal_connect(ucm, "script-message-with-reply-received::corvanta", G_CALLBACK(&GtkBackend::on_message),
                     win.get());
    WebKitUserScript* script = webkit_user_script_new(opt_.shim_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(ucm, script);
    webkit_user_script_unref(script);

    GObject* view_obj =
        static_cast<GObject*>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", ucm,
                                           "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(ucm);
    win->view = WEBKIT_WEB_VIEW(view_obj);
    WebKitSettings* settings = webkit_web_view_get_settings(win->view);
    webkit_settings_set_enable_developer_extras(settings, opt_.developer_extras);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    if (software_gl_) composite_damage_only(settings);
    g_signal_connect(win->view, "decide-policy", G_CALLBACK(&GtkBackend::on_decide_policy), win.get());
    g_signal_connect(win->view, "create", G_CALLBACK(&GtkBackend::on_create), win.get());
    g_signal_connect(win->view, "load-changed", G_CALLBACK(&GtkBackend::on_load_changed), win.get());
    g_signal_connect(win->view, "close", G_CALLBACK(&GtkBackend::on_view_close), win.get());

    win->window = gtk_application_window_new(app_);
    gtk_window_set_title(GTK_WINDOW(win->window), spec.title.c_str());
    gtk_window_set_default_size(GTK_WINDOW(win->window), spec.width, spec.height);
    if (spec.min_width > 0 || spec.min_height > 0) {
        GdkGeometry hints{};
        hints.min_width = spec.min_width;
        hints.min_height = spec.min_height;
        gtk_window_set_geometry_hints(GTK_WINDOW(win->window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    }
    gtk_window_set_resizable(GTK_WINDOW(win->window), spec.resizable);
    gtk_window_set_decorated(GTK_WINDOW(win->window), spec.decorations);
    if (!opt_.icon_png.empty()) {
        GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
        if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(opt_.icon_png.data()), opt_.icon_png.size(),
                                    nullptr) &&
            gdk_pixbuf_loader_close(loader, nullptr)) {
            if (GdkPixbuf* icon = gdk_pixbuf_loader_get_pixbuf(loader))
                gtk_window_set_icon(GTK_WINDOW(win->window), icon);
        }
        g_object_unref(loader);
    }
    gtk_container_add(GTK_CONTAINER(win->window), GTK_WIDGET(win->view));
    g_signal_connect(win->window, "destroy", G_CALLBACK(&GtkBackend::on_destroy), win.get());

    Win* raw = win.get();
    windows_.push_back(std::move(win));
    webkit_web_view_load_uri(raw->view, spec.url.c_str());
    if (spec.visible || automation) {
        gtk_widget_show_all(raw->window);
        if (spec.focus) gtk_window_present(GTK_WINDOW(raw->window));
    }
    return raw;
}

void GtkBackend::on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<Win*>(data);
    GtkBackend* b = win->backend;
    *win->alive = false;
    std::string label = win->label;
    std::erase_if(b->windows_, [&](const std::unique_ptr<Win>& w) { return w.get() == win; });
    b->host_->on_window_closed(label);
}

// The page asked to close its window (window.close(), or a driver's Close
// Window): closed as if the user had closed it; else it stayed on screen with
// nothing left that could reach it.
void GtkBackend::on_view_close(WebKitWebView*, gpointer data) {
    auto* win = static_cast<Win*>(data);
    gtk_window_close(GTK_WINDOW(win->window));
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* win = static_cast<Win*>(data);
    if (event == WEBKIT_LOAD_COMMITTED) win->backend->host_->on_new_document(win->label);
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type,
                                      gpointer data) {
    auto* win = static_cast<Win*>(data);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
        return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string target = uri ? uri : "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && win->backend->host_->is_own_address(target))
        return FALSE;
    if (target == "about:blank" && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    webkit_policy_decision_ignore(d);
    // What the user followed (a link, a form, a new window) goes to the system
    // browser; a scripted load or a frame of another origin is only refused.
    auto kind = webkit_navigation_action_get_navigation_type(action);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || kind == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED ||
        kind == WEBKIT_NAVIGATION_TYPE_FORM_SUBMITTED)
        win->backend->host_->open_externally(target);
    else
        logger::warn(logger::kLibTarget, "Refused to load " + target + " in the window " + win->label);
    return TRUE;
}

GtkWidget* GtkBackend::on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    auto* win = static_cast<Win*>(data);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (uri && *uri) win->backend->host_->open_externally(uri);
    return nullptr;
}

// ---------------------------------------------------------------- the bridge

gboolean GtkBackend::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                gpointer data) {
    auto* win = static_cast<Win*>(data);
    if (!jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "invalid message from the page");
        return TRUE;
    }
    // Read in place and with its length: the text may be megabytes of base64
    // (an archive), and the bytes form spares a search for its end.
    GBytes* text = jsc_value_to_string_as_bytes(value);
    gsize size = 0;
    const char* chars = text ? static_cast<const char*>(g_bytes_get_data(text, &size)) : nullptr;
    // The engine owns the context its values live in: it makes one when a
    // message comes and drops it after a while without messages. A reply may
    // wait far longer (an opener waiting on a browser, an agent run), so it
    // holds no reference to that context; a reference kept here made this
    // code the last owner of the engine's machine, which then died in the
    // reply's release, at a moment the engine did not choose.
    win->backend->engine_context_.set(jsc_value_get_context(value));
    webkit_script_message_reply_ref(reply);
    std::shared_ptr<bool> alive = win->alive;
    GtkBackend* backend = win->backend;
    // Holds the reply until it is answered; a reply for a closed page is dropped.
    auto holder = std::shared_ptr<WebKitScriptMessageReply>(reply, &webkit_script_message_reply_unref);
    win->backend->host_->on_message(win->label, chars ? std::string_view(chars, size) : std::string_view(),
                                    [holder, backend, alive](const std::string& env) {
                                        if (!*alive) return;
                                        // Made from bytes with a length: several times faster
                                        // than from a NUL-ended text for large answers. JSON
                                        // text holds no NUL, so the value is the same.
                                        GBytes* bytes = g_bytes_new_static(env.data(), env.size());
                                        JSCValue* v = jsc_value_new_string_from_bytes(backend->reply_context(), bytes);
                                        g_bytes_unref(bytes);
                                        webkit_script_message_reply_return_value(holder.get(), v);
                                        g_object_unref(v);
                                    });
    if (text) g_bytes_unref(text);
    return TRUE;
}

// ---------------------------------------------------------------- schemes

// The body is handed to the engine as it is, without a copy: it may be an
// archive of many megabytes. A body in a file is streamed from the file.
void respond(WebKitURISchemeRequest* req, SchemeResponse r) {
    if (r.body_file && ::lseek(r.body_file->fd.get(), 0, SEEK_SET) != 0) {
        r = SchemeResponse{500, "text/plain; charset=utf-8", "The answer could not be read", {}, nullptr};
    }
    gint64 size = static_cast<gint64>(r.body.size());
    GInputStream* stream = nullptr;
    if (r.body_file) {
        size = static_cast<gint64>(r.body_file->size);
        // The engine reads 8 kB at a time, each read of a file stream a hop
        // to a worker thread: a buffer of 1 MB makes it a hop per MB. A
        // mapping of the file was no faster and put the whole archive, and
        // more, into the process's resident memory while the engine read it.
        GInputStream* file = g_unix_input_stream_new(r.body_file->fd.release(), TRUE);
        stream = g_buffered_input_stream_new_sized(file, 1 << 20);
        g_object_unref(file);
    } else {
        auto* owned = new std::string(std::move(r.body));
        GBytes* bytes = g_bytes_new_with_free_func(
            owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
    }
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, size);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, r.status, nullptr);
    webkit_uri_scheme_response_set_content_type(resp, r.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : r.headers) soup_message_headers_append(headers, k.c_str(), v.c_str());
    soup_message_headers_set_content_type(headers, r.mime.c_str(), nullptr);
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
}

// Reads a request's whole body; the engine holds it in memory already, so
// this does not wait. A body declared large goes to an unnamed file in
// pieces, so that the engine's copy is the only whole one in memory. Else
// the declared length sizes the buffer once (growing it would copy and hold
// the bytes twice); it is only a hint.
bool read_body(WebKitURISchemeRequest* req, SoupMessageHeaders* headers, BridgeRequest& request) {
    GInputStream* in = webkit_uri_scheme_request_get_http_body(req);
    if (!in) return true;
    const char* declared =
        headers ? soup_message_headers_get_one(headers, std::string(kBridgeLengthHeader).c_str()) : nullptr;
    constexpr std::size_t kMaxHint = std::size_t{1} << 30;
    std::size_t hint = declared ? std::strtoull(declared, nullptr, 10) : 0;
    if (hint > kMaxHint) hint = kMaxHint;
    std::vector<std::uint8_t>& out = request.body;
    std::optional<files::FileBytes> file;
    if (hint >= kBridgeBodyOnDisk) {
        std::error_code ec;
        auto made = files::unnamed_temp_file(std::filesystem::temp_directory_path(ec));
        if (!made.ok()) {
            g_object_unref(in);
            return false;
        }
        file.emplace(files::FileBytes{std::move(*made), 0});
        out.resize(256 * 1024);
    } else {
        out.reserve(hint);
    }
    bool ok = true;
    std::uint8_t spill[64 * 1024];
    for (;;) {
        GError* error = nullptr;
        if (file) {
            const gssize n = g_input_stream_read(in, out.data(), out.size(), nullptr, &error);
            if (n > 0 && files::write_all(file->fd.get(), std::string_view(reinterpret_cast<const char*>(out.data()),
                                                                           static_cast<std::size_t>(n))) != 0)
                ok = false;
            if (n < 0) {
                if (error) g_error_free(error);
                ok = false;
            }
            if (n > 0) file->size += static_cast<std::uint64_t>(n);
            if (n <= 0 || !ok) break;
            continue;
        }
        // In steps of at most 1 MB (the engine's stream holds as much again as
        // one read asks for), into the reserved room; past it (or to see the
        // end) through a small buffer, so that a body of the declared length
        // is never moved to a larger one.
        const std::size_t at = out.size();
        const std::size_t room = std::min<std::size_t>(out.capacity() - at, 1 << 20);
        if (room > 0) out.resize(at + room);
        const gssize n = room > 0 ? g_input_stream_read(in, out.data() + at, room, nullptr, &error)
                                  : g_input_stream_read(in, spill, sizeof spill, nullptr, &error);
        if (room > 0)
            out.resize(at + static_cast<std::size_t>(n > 0 ? n : 0));
        else if (n > 0)
            out.insert(out.end(), spill, spill + n);
        if (n < 0) {
            if (error) g_error_free(error);
            ok = false;
            break;
        }
        if (n == 0) break;
    }
    g_object_unref(in);
    if (file) {
        out = {};
        if (ok) request.body_file = std::make_shared<files::FileBytes>(std::move(*file));
    }
    return ok;
}

void GtkBackend::bridge_request(WebKitURISchemeRequest* req) {
    BridgeRequest request;
    const char* method = webkit_uri_scheme_request_get_http_method(req);
    request.method = method ? method : "";
    SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(req);
    if (headers) {
        SoupMessageHeadersIter it;
        soup_message_headers_iter_init(&it, headers);
        const char* name = nullptr;
        const char* value = nullptr;
        while (soup_message_headers_iter_next(&it, &name, &value)) request.headers.emplace_back(name, value);
    }
    if (!read_body(req, headers, request)) {
        respond(req,
                SchemeResponse{400, "text/plain; charset=utf-8", "The request's body could not be read", {}, nullptr});
        return;
    }
    std::string label;
    WebKitWebView* view = webkit_uri_scheme_request_get_web_view(req);
    for (const auto& w : windows_)
        if (w->view == view) label = w->label;
    g_object_ref(req);
    host_->on_bridge_request(label, std::move(request), [req](SchemeResponse r) {
        respond(req, std::move(r));
        g_object_unref(req);
    });
}

void GtkBackend::on_app_scheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    const char* path = webkit_uri_scheme_request_get_path(req);
    if (path && kBridgePath == path) {
        b->bridge_request(req);
        return;
    }
    respond(req, b->host_->serve_app(path ? path : "/"));
}

void GtkBackend::on_asset_scheme(WebKitURISchemeRequest* req, gpointer self) {
    auto* b = static_cast<GtkBackend*>(self);
    const char* path = webkit_uri_scheme_request_get_path(req);
    respond(req, b->host_->serve_asset(path ? path : "/"));
}

// ---------------------------------------------------------------- queries

std::optional<Monitor> monitor_of(GdkMonitor* m) {
    if (!m) return std::nullopt;
    GdkRectangle r;
    gdk_monitor_get_geometry(m, &r);
    int scale = gdk_monitor_get_scale_factor(m);
    const char* model = gdk_monitor_get_model(m);
    Monitor out;
    if (model) out.name = model;
    out.position = {r.x * scale, r.y * scale};
    out.size = {r.width * scale, r.height * scale};
    out.scale_factor = scale;
    return out;
}

std::optional<Monitors> GtkBackend::monitors() {
    GdkDisplay* display = gdk_display_get_default();
    Monitors out;
    for (int i = 0; i < gdk_display_get_n_monitors(display); ++i)
        if (auto m = monitor_of(gdk_display_get_monitor(display, i))) out.all.push_back(*m);
    out.primary = monitor_of(gdk_display_get_primary_monitor(display));
    return out;
}

std::optional<std::optional<Monitor>> GtkBackend::monitor_at(Position point) {
    return monitor_of(gdk_display_get_monitor_at_point(gdk_display_get_default(), point.x, point.y));
}

std::optional<Position> GtkBackend::cursor_position() {
    GdkSeat* seat = gdk_display_get_default_seat(gdk_display_get_default());
    int x = 0, y = 0;
    if (seat) gdk_device_get_position(gdk_seat_get_pointer(seat), nullptr, &x, &y);
    return Position{x, y};
}

Result<WindowState> GtkBackend::window_state(const std::string& label) {
    Win* w = find(label);
    if (!w) return err("window not found");
    GtkWindow* gw = GTK_WINDOW(w->window);
    GdkWindow* gdk = gtk_widget_get_window(w->window);
    GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState(0);
    int scale = gtk_widget_get_scale_factor(w->window);
    WindowState out;
    out.title = gtk_window_get_title(gw) ? gtk_window_get_title(gw) : "";
    out.scale_factor = scale;
    GtkAllocation a;
    gtk_widget_get_allocation(GTK_WIDGET(w->view), &a);
    out.inner_size = Size{a.width * scale, a.height * scale};
    GdkRectangle frame{0, 0, 0, 0};
    int inner_x = 0, inner_y = 0;
    if (gdk) {
        gdk_window_get_frame_extents(gdk, &frame);
        gdk_window_get_origin(gdk, &inner_x, &inner_y);
    }
    out.outer_size = Size{frame.width * scale, frame.height * scale};
    out.inner_position = Position{inner_x * scale, inner_y * scale};
    out.outer_position = Position{frame.x * scale, frame.y * scale};
    out.webview_position = Position{0, 0};
    out.current_monitor = monitor_of(gdk ? gdk_display_get_monitor_at_window(gdk_display_get_default(), gdk) : nullptr);
    out.focused = bool(gtk_window_is_active(gw));
    out.maximized = bool(gtk_window_is_maximized(gw));
    out.minimized = bool(state & GDK_WINDOW_STATE_ICONIFIED);
    out.fullscreen = bool(state & GDK_WINDOW_STATE_FULLSCREEN);
    out.visible = bool(gtk_widget_get_visible(w->window));
    out.resizable = bool(gtk_window_get_resizable(gw));
    out.maximizable = out.resizable;
    out.decorated = bool(gtk_window_get_decorated(gw));
    out.closable = bool(gtk_window_get_deletable(gw));
    out.minimizable = true;
    out.enabled = bool(gtk_widget_get_sensitive(w->window));
    out.always_on_top = w->always_on_top;
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    out.theme = dark ? "dark" : "light";
    return out;
}

// ---------------------------------------------------------------- the opener

// GIO's default handler of the address: it goes through the desktop portal
// where there is one, and answers as soon as the handler was started.
void GtkBackend::open_with_handler(const std::string& target, std::function<void(Status)> done) {
    std::string uri = target;
    if (!target.empty() && target.front() == '/') {
        gchar* file_uri = g_filename_to_uri(target.c_str(), nullptr, nullptr);
        if (!file_uri) return done(err("the path cannot be written as an address"));
        uri = file_uri;
        g_free(file_uri);
    }
    GdkAppLaunchContext* launch = gdk_display_get_app_launch_context(gdk_display_get_default());
    auto* held = new std::function<void(Status)>(std::move(done));
    g_app_info_launch_default_for_uri_async(
        uri.c_str(), G_APP_LAUNCH_CONTEXT(launch), nullptr,
        [](GObject*, GAsyncResult* result, gpointer data) {
            std::unique_ptr<std::function<void(Status)>> finished(static_cast<std::function<void(Status)>*>(data));
            GError* error = nullptr;
            Status status;
            if (!g_app_info_launch_default_for_uri_finish(result, &error))
                status = err(error && error->message ? error->message : "no default handler");
            g_clear_error(&error);
            (*finished)(std::move(status));
        },
        held);
    g_object_unref(launch);
}

// ---------------------------------------------------------------- dialogs

struct FileDialogState {
    std::function<void(std::optional<std::vector<std::string>>)> done;
};

void GtkBackend::file_dialog(const std::string& parent_label, const FileDialogSpec& spec,
                             std::function<void(std::optional<std::vector<std::string>>)> done) {
    Win* parent = find(parent_label);
    bool save = spec.kind == FileDialogSpec::Kind::Save;
    GtkFileChooserAction action =
        save ? GTK_FILE_CHOOSER_ACTION_SAVE
             : (spec.directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN);
    std::string title = spec.title.empty() ? (save ? "Save File" : "Open File") : spec.title;
    GtkWidget* dialog =
        gtk_file_chooser_dialog_new(title.c_str(), parent ? GTK_WINDOW(parent->window) : nullptr, action, "_Cancel",
                                    GTK_RESPONSE_CANCEL, save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
    GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
    gtk_file_chooser_set_select_multiple(chooser, spec.multiple && !save);
    if (save) gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!spec.default_path.empty()) {
        std::error_code ec;
        if (fs::is_directory(spec.default_path, ec))
            gtk_file_chooser_set_current_folder(chooser, spec.default_path.c_str());
        else if (save)
            gtk_file_chooser_set_current_name(chooser, fs::path(spec.default_path).filename().c_str());
        else
            gtk_file_chooser_set_filename(chooser, spec.default_path.c_str());
    }
    for (const auto& f : spec.filters) {
        GtkFileFilter* filter = gtk_file_filter_new();
        gtk_file_filter_set_name(filter, f.name.c_str());
        for (const auto& ext : f.extensions) {
            std::string pattern = "*." + ext;
            if (ext == "*") pattern = "*";
            gtk_file_filter_add_pattern(filter, pattern.c_str());
            // Case-insensitive matching of the extension.
            std::string upper = pattern;
            for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
            if (upper != pattern) gtk_file_filter_add_pattern(filter, upper.c_str());
        }
        gtk_file_chooser_add_filter(chooser, filter);
    }
    gtk_window_set_modal(GTK_WINDOW(dialog), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_ACCEPT);
    auto* state = new FileDialogState{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* st = static_cast<FileDialogState*>(data);
                         std::optional<std::vector<std::string>> result;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             result.emplace();
                             GSList* names = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                             for (GSList* n = names; n; n = n->next) {
                                 result->emplace_back(static_cast<char*>(n->data));
                                 g_free(n->data);
                             }
                             g_slist_free(names);
                         }
                         gtk_widget_destroy(GTK_WIDGET(d));
                         auto done = std::move(st->done);
                         delete st;
                         done(std::move(result));
                     }),
                     state);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

struct MessageDialogState {
    std::function<void(bool)> done;
};

void GtkBackend::message_dialog(const std::string& parent_label, const MessageDialogSpec& spec,
                                std::function<void(bool)> done) {
    Win* parent = find(parent_label);
    GtkMessageType type = spec.kind == "error"                                ? GTK_MESSAGE_ERROR
                          : spec.kind == "warning"                            ? GTK_MESSAGE_WARNING
                          : spec.buttons == MessageDialogSpec::Buttons::YesNo ? GTK_MESSAGE_QUESTION
                                                                              : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(parent ? GTK_WINDOW(parent->window) : nullptr, GTK_DIALOG_MODAL, type,
                                               GTK_BUTTONS_NONE, "%s", spec.message.c_str());
    if (!spec.title.empty()) gtk_window_set_title(GTK_WINDOW(dialog), spec.title.c_str());
    auto label_or = [](const std::string& s, const char* fallback) { return s.empty() ? std::string(fallback) : s; };
    switch (spec.buttons) {
        case MessageDialogSpec::Buttons::Ok:
            gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(spec.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
            break;
        case MessageDialogSpec::Buttons::OkCancel:
            gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(spec.cancel_label, "_Cancel").c_str(),
                                  GTK_RESPONSE_CANCEL);
            gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(spec.ok_label, "_OK").c_str(), GTK_RESPONSE_OK);
            break;
        case MessageDialogSpec::Buttons::YesNo:
            gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(spec.cancel_label, "_No").c_str(), GTK_RESPONSE_NO);
            gtk_dialog_add_button(GTK_DIALOG(dialog), label_or(spec.ok_label, "_Yes").c_str(), GTK_RESPONSE_YES);
            break;
    }
    // Enter answers with the affirmative button.
    gtk_dialog_set_default_response(
        GTK_DIALOG(dialog), spec.buttons == MessageDialogSpec::Buttons::YesNo ? GTK_RESPONSE_YES : GTK_RESPONSE_OK);
    auto* state = new MessageDialogState{std::move(done)};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
                         auto* st = static_cast<MessageDialogState*>(data);
                         gtk_widget_destroy(GTK_WIDGET(d));
                         auto done = std::move(st->done);
                         delete st;
                         done(response == GTK_RESPONSE_OK || response == GTK_RESPONSE_YES);
                     }),
                     state);
    gtk_widget_show_all(dialog);
    gtk_window_present(GTK_WINDOW(dialog));
}

}  // namespace

std::unique_ptr<Backend> make_gtk_backend(BackendOptions options) {
    return std::make_unique<GtkBackend>(std::move(options));
}

}  // namespace corvanta::platform
