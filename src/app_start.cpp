#include "app_start.h"

#include <set>

#include "archive_commands.h"
#include "auth.h"
#include "bedrock.h"
#include "claude_binary.h"
#include "claude_command.h"
#include "claude_process.h"
#include "command_registry.h"
#include "contract.h"
#include "loader_manager.h"
#include "logger.h"
#include "platform/app_frame.h"
#include "updater_service.h"
#include "util/text.h"
#include "util/threads.h"

namespace corvanta {

using json::Json;

namespace {

// The frame of the running process; set once by run() before the event loop.
platform::Frame* g_frame = nullptr;

void setup_app() {
    auto cfg = config::get_config();
    logger::info(logger::kLibTarget,
                 std::string("Starting Corvanta in ") + config::environment_name(cfg.environment) + " environment");
    logger::info(logger::kLibTarget, "API base URL: " + cfg.api_base_url);
    logger::info(logger::kLibTarget, "Update endpoint: " + cfg.update_endpoint);
    // This instance holds the lock now: an update's folder left beside the
    // installation is from a kill. Removing it may take a while.
    (void)threads::background().start(
        [](const threads::StopToken&) { updates::remove_stale_staging(updates::packaged_settings().install_dir); });
    // So is a clone's staging folder in the workspaces.
    if (g_frame) workspace::remove_stale_extract_staging(g_frame->app().paths().workspaces_root());
}

// A later launch handed over its arguments: focus the main window and pass
// each of its links on to the pages, in order and unchanged.
void on_second_instance(App& app, const std::vector<std::string>& args, const std::string&) {
    if (g_frame && g_frame->backend().has_window("main")) (void)g_frame->backend().focus_window("main");
    for (const auto& arg : args) {
        if (!platform::is_deep_link(arg)) continue;
        // The record keeps scheme, host and path, never the query's values.
        logger::info(logger::kLibTarget, "Single instance received deep link: " + platform::loggable_link(arg));
        (void)app.events().emit(kEventDeepLinkReceived, Json(arg));
    }
}

// The managed state objects, each in its empty initial state, in this order:
// ClaudeProcessState, AuthState, BedrockTokenState.
void register_managed_states(App& app) {
    app.states().manage(std::make_shared<claude_process::ClaudeProcessState>());
    app.states().manage(std::make_shared<AuthState>());
    app.states().manage(std::make_shared<bedrock::BedrockTokenState>());
}

// $XDG_CACHE_HOME/com.corvanta (default ~/.cache/com.corvanta).
fs::path web_cache_dir(const Paths& paths) {
    const char* v = std::getenv("XDG_CACHE_HOME");
    fs::path base = (v && *v && fs::path(v).is_absolute()) ? fs::path(v) : paths.home / ".cache";
    return base / kAppIdentifier;
}

std::string executable_path(const char* argv0) {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.string();
    return argv0 ? argv0 : "corvanta";
}

// The development source: a loopback server only.
std::string development_url(const platform::PackagedContext& ctx) {
    std::string url;
    if (const char* v = std::getenv("CORVANTA_DEV_URL"); v && *v) url = v;
#ifdef CORVANTA_DEV_SERVER
    if (url.empty()) url = ctx.dev_url;
#else
    (void)ctx;
#endif
    if (url.empty() || platform::is_loopback_dev_url(url)) return url;
    std::fprintf(stderr, "Ignoring the development source %s: only a loopback http address is accepted\n", url.c_str());
    return {};
}

}  // namespace

int run(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    bool automation = false;
    std::vector<std::string> frame_args;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // A test affordance: lets WebKitWebDriver drive the window. Never a link.
        if (i > 0 && args[i] == "--automation") {
            automation = true;
            continue;
        }
        frame_args.push_back(args[i]);
    }
    std::string exe = executable_path(argc > 0 ? argv[0] : nullptr);
    auto paths = Paths::from_environment(fs::path(exe).parent_path());

    // The services, in their fixed order; logging first, so that each later
    // step's records are kept.
    logger::init(paths.log_dir);

    // The packaged context, built once on its own thread with an 8 MiB stack.
    Result<std::shared_ptr<const platform::PackagedContext>> context = err("not built");
    {
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
        pthread_t thread;
        auto body = [](void* out) -> void* {
            *static_cast<Result<std::shared_ptr<const platform::PackagedContext>>*>(out) =
                platform::build_embedded_context();
            return nullptr;
        };
        int rc = pthread_create(&thread, &attr, body, &context);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", text::errno_text(rc).c_str());
            return 101;
        }
        pthread_join(thread, nullptr);
    }
    if (!context.ok()) {
        std::fprintf(stderr, "error while building the application context: %s\n", context.error().c_str());
        return 101;
    }
    const auto& ctx = **context;
    // The updater reads its endpoint and public key from the packaged context.
    updates::set_packaged_settings(ctx.updater_endpoints, ctx.updater_pubkey, ctx.version);

    auto dispatcher = build_dispatcher();
    // A command name given twice would route to one of two bodies: refuse to start.
    // So would a name the pages' generated calls do not know, or a sync flag
    // they disagree on.
    Status table = dispatcher->check();
    if (table.ok()) table = contract::check_commands(*dispatcher);
    if (!table.ok()) {
        std::fprintf(stderr, "error while building the command table: %s\n", table.error().c_str());
        return 101;
    }
    App app(paths, std::make_shared<NullEventSink>());
    // The state the commands reach through the application (managed state).
    register_managed_states(app);

    platform::FrameOptions options;
    platform::BackendOptions backend;
    backend.application_id = ctx.identifier;
    backend.app_scheme = "corvanta-app";
    backend.asset_scheme = "asset";
    backend.data_dir = paths.webview_data_dir().string();
    backend.cache_dir = (web_cache_dir(paths) / "webview").string();
    backend.lock_file = paths.instance_lock_file().string();
    backend.automation = automation;
    backend.product_name = ctx.product_name;
    backend.version = ctx.version;
    options.bridge_key = crypto::hex_encode(crypto::random_bytes(16));
    options.dev_url = development_url(ctx);
    // Pages of a development server are of another origin than the app
    // scheme: they send bytes as messages.
    const std::string bridge_url =
        options.dev_url.empty() ? "corvanta-app://localhost" + std::string(platform::kBridgePath) : std::string();
    backend.shim_script =
        platform::page_shim_script(platform::os_name(), "asset://localhost", options.bridge_key, bridge_url);
    backend.icon_png = std::string(platform::embedded::window_icon());
    options.argv = frame_args;
    options.executable = exe;
    options.automation = automation;
    // Half a frame: a page draws what came in it at its next frame either way.
    options.event_interval = std::chrono::milliseconds(8);
    backend.developer_extras = !options.dev_url.empty();

    auto frame =
        std::make_shared<platform::Frame>(app, *dispatcher, *context, options, platform::make_gtk_backend(backend));
    g_frame = frame.get();
    app.set_events(frame);
    app.set_shell(frame);

    // The plugins, in exactly this order; then the framework's own groups.
    frame->add_plugin(platform::log_service());
    frame->add_plugin(platform::updater_service_commands());
    frame->add_plugin(platform::deep_link_service());
    frame->add_plugin(platform::single_instance_service());
    frame->add_plugin(platform::opener_service());
    frame->add_plugin(platform::shell_service());
    frame->add_plugin(platform::fs_service());
    frame->add_plugin(platform::dialog_service());
    frame->add_plugin(platform::process_service());
    frame->add_plugin(platform::os_service());
    frame->add_plugin(platform::store_service());
    frame->add_plugin(platform::credentials_service());
    frame->add_plugin(platform::app_service());
    frame->add_plugin(platform::event_service());
    frame->add_plugin(platform::window_service());
    frame->add_plugin(platform::webview_service());
    // A plugin command the pages call but the frame lacks would fail only
    // when called: refuse to start.
    if (Status plugins = contract::check_plugin_commands(frame->plugin_commands()); !plugins.ok()) {
        std::fprintf(stderr, "error while building the framework's commands: %s\n", plugins.error().c_str());
        return 101;
    }

    // The setup step and the second-launch callback.
    frame->on_setup(setup_app);
    frame->on_second_launch(
        [&app](const std::vector<std::string>& a, const std::string& cwd) { on_second_instance(app, a, cwd); });

    // Blender on PATH answers its version slowly; asked now, off the main
    // thread, the loader status (answered on the main thread) finds it known.
    if (const char* path = std::getenv("PATH")) loader_manager::set_program_path(path);
    (void)threads::background().start(
        [](const threads::StopToken&) { (void)loader_manager::program_blender_version(); });
    // The agent's search, its probes and npm's prefix, done ahead in the
    // background so that the first run starts at once.
    (void)dispatcher->runtime().spawn([&app] {
        if (auto program = claude_binary::prepare(app)) claude_process::remember_npm_prefix(*program);
    });

    // Run until the event loop ends.
    int status = frame->run();
    // An agent still running would outlive the application.
    claude_process::end_running_agent_for_quit(app);
    // Owned threads are told to stop; a body still blocked after a short wait
    // (an HTTP request, a git run) ends with the process. They may still hold
    // the application handle, so the process ends here rather than destroy
    // what they use.
    dispatcher->runtime().stop(std::chrono::seconds(2));
    frame->stop_tasks(std::chrono::seconds(1));
    threads::background().stop(std::chrono::seconds(1));
    logger::set_forwarder(nullptr);
    logger::shutdown();
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace corvanta
