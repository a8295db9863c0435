// A bare GTK 3 + WebKitGTK window: the baseline the real-window figures of
// scripts/bench.sh are measured against. Not part of the application or the
// tests. It opens one web view on a static page (or an HTML file from disk,
// or a folder's index.html served on a scheme of its own, e.g. dist/), prints
// its first paint (the page's first-contentful-paint entry on the wall clock),
// then either idles (for the memory figure) or runs one measurement and quits:
//   bare_webview [--automation] [--page FILE | --dist DIR] [--stream LINES RATE BATCH]
//                [--roundtrip CALLS [--block N | --inflight K]] [--chat LINES RATE]
// RATE 0 means flat out. With --automation the window is made only when
// WebKitWebDriver asks for it, as the application does, so that both are
// started and timed the same way. With --block the round trips are timed in
// blocks of N sequential calls (the page's clock is too coarse for one call)
// and the per-call mean of each block is reported; with --inflight K callers
// keep K calls in flight and the calls per second are reported. With --chat the page
// (--page, the minimal chat page with scripts' chat meter) gets LINES text
// stream messages one per evaluate, as __chatLine(message), then the
// conclusion, a second and a half after its first paint; the meter's result is
// printed. Output lines are "key value" pairs on stdout.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct Bench {
    WebKitWebView* view = nullptr;
    gint64 start_us = 0;
    bool painted = false;
    long stream_lines = 0, stream_rate = 0, stream_batch = 1, sent = 0;
    long roundtrip_calls = 0, roundtrip_block = 0, roundtrip_inflight = 0;
    bool chat = false;
    gint64 stream_start_us = 0;
    gboolean automation = FALSE;
    WebKitUserContentManager* content = nullptr;
    GtkWidget* window = nullptr;
    const char* page = nullptr;
    const char* dist = nullptr;
};

const char* kStaticPage =
    "<!doctype html><html><head><meta charset=utf-8><title>bare</title></head>"
    "<body><h1>Bare window</h1><p>A static page.</p></body></html>";

// The page keeps each line's lag (receipt time minus the time stamped when it
// was sent, both on the wall clock) and reports once all lines are in.
const char* kReceiver =
    "window.__lags = []; window.__want = 0;"
    "window.__lines = (ts) => { const now = performance.timeOrigin + performance.now();"
    "  for (const t of ts) __lags.push(now - t);"
    "  if (__lags.length === __want) { const s = __lags.slice().sort((a, b) => a - b);"
    "    const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))];"
    "    webkit.messageHandlers.bench.postMessage({done: now, p50: q(0.5), p99: q(0.99)}); } };";

double wall_ms() { return g_get_real_time() / 1000.0; }

// The rendering the application chooses (src/platform/gtk_backend.cpp): on
// software GL (no GPU render node, or Mesa told so) the engine paints on the
// CPU, a choice made in the environment staying, and composites only what
// changed in a frame.
bool software_gl = false;

void choose_rendering_path() {
    const char* always = std::getenv("LIBGL_ALWAYS_SOFTWARE");
    const char* driver = std::getenv("GALLIUM_DRIVER");
    bool software = (always && *always && std::strcmp(always, "0") != 0) ||
                    (driver && (!std::strcmp(driver, "llvmpipe") || !std::strcmp(driver, "softpipe")));
    if (!software) {
        software = true;
        if (GDir* dri = g_dir_open("/dev/dri", 0, nullptr)) {
            while (const char* name = g_dir_read_name(dri))
                if (g_str_has_prefix(name, "renderD")) software = false;
            g_dir_close(dri);
        }
    }
    software_gl = software;
    if (software && !std::getenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING"))
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
}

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

void evaluate(Bench& b, const std::string& script) {
    webkit_web_view_evaluate_javascript(b.view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void send_chat_line(Bench& b) {
    char text[128];
    std::snprintf(text, sizeof text, "__chatLine({\"type\":\"text\",\"content\":\"%ld %.3f\\n\"});", b.sent, wall_ms());
    evaluate(b, text);
    if (++b.sent == b.stream_lines)
        evaluate(b,
                 "__chatLine({\"type\":\"tool_metadata\",\"name\":\"Stand-in Tool\",\"description\":"
                 "\"A stand-in.\",\"conclusion\":\"Stand-in run done.\"});");
}

void send_batch(Bench& b, long n) {
    if (b.chat) {
        for (long i = 0; i < n && b.sent < b.stream_lines; ++i) send_chat_line(b);
        return;
    }
    std::string s = "__lines([";
    char stamp[64];
    for (long i = 0; i < n && b.sent < b.stream_lines; ++i, ++b.sent) {
        std::snprintf(stamp, sizeof stamp, "%s%.3f", i ? "," : "", wall_ms());
        s += stamp;
    }
    s += "]);";
    evaluate(b, s);
}

gboolean stream_tick(gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    if (b.stream_rate == 0) {
        // Flat out: one main-loop turn sends a batch, then lets the loop run.
        send_batch(b, b.stream_batch);
    } else {
        // Paced: as many batches as the rate allows by now.
        double due = (g_get_monotonic_time() - b.stream_start_us) / 1e6 * b.stream_rate;
        while (b.sent < b.stream_lines && b.sent + b.stream_batch <= due + 1e-9) send_batch(b, b.stream_batch);
    }
    return b.sent < b.stream_lines ? G_SOURCE_CONTINUE : G_SOURCE_REMOVE;
}

gboolean start_chat(gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    evaluate(b,
             "__chatMeter.onEnd = (r) => webkit.messageHandlers.bench.postMessage(r);"
             "__chatMeter.start(" +
                 std::to_string(b.stream_lines) + ", 'Stand-in run done.');");
    b.stream_start_us = g_get_monotonic_time();
    std::printf("stream_start_ms %.3f\n", wall_ms());
    std::fflush(stdout);
    if (b.stream_rate == 0)
        g_idle_add(stream_tick, &b);
    else
        g_timeout_add(1, stream_tick, &b);
    return G_SOURCE_REMOVE;
}

void start_measurement(Bench& b) {
    if (b.chat) {
        // The page settles first, as the application's is left to.
        g_timeout_add(1500, start_chat, &b);
    } else if (b.stream_lines > 0) {
        evaluate(b, std::string(kReceiver) + "__want = " + std::to_string(b.stream_lines) + ";");
        b.stream_start_us = g_get_monotonic_time();
        std::printf("stream_start_ms %.3f\n", wall_ms());
        if (b.stream_rate == 0)
            g_idle_add(stream_tick, &b);
        else
            g_timeout_add(1, stream_tick, &b);
    } else if (b.roundtrip_calls > 0 && b.roundtrip_inflight > 0) {
        // The same loop as the application's side in bench_window_calls.py:
        // K callers, each awaiting its call before making the next.
        std::string s =
            "(async () => { const n = " + std::to_string(b.roundtrip_calls) +
            ", k = " + std::to_string(b.roundtrip_inflight) +
            "; let next = 0; const t0 = performance.now();"
            "  const worker = async () => { while (next < n) { const i = next++;"
            "    await webkit.messageHandlers.echo.postMessage(i); } };"
            "  await Promise.all(Array.from({length: k}, worker));"
            "  webkit.messageHandlers.bench.postMessage({rt_per_s: n / (performance.now() - t0) * 1000}); })();";
        evaluate(b, s);
    } else if (b.roundtrip_calls > 0 && b.roundtrip_block > 0) {
        // The same loop as the application's side in bench_window_archive.py.
        std::string s = "(async () => { const n = " + std::to_string(b.roundtrip_calls) +
                        ", k = " + std::to_string(b.roundtrip_block) +
                        ", m = []; const t0 = performance.now();"
                        "  for (let i = 0; i + k <= n; i += k) { const a = performance.now();"
                        "    for (let j = 0; j < k; ++j) await webkit.messageHandlers.echo.postMessage(i + j);"
                        "    m.push((performance.now() - a) / k); }"
                        "  const all = performance.now() - t0; m.sort((x, y) => x - y);"
                        "  webkit.messageHandlers.bench.postMessage({blk_p50: m[Math.floor(m.length / 2)],"
                        "    blk_p99: m[Math.min(m.length - 1, Math.floor(m.length * 0.99))], blocks: m.length,"
                        "    rt_per_s: m.length * k / all * 1000}); })();";
        evaluate(b, s);
    } else if (b.roundtrip_calls > 0) {
        std::string s = "(async () => { const n = " + std::to_string(b.roundtrip_calls) +
                        "; const d = []; const t0 = performance.now();"
                        "  for (let i = 0; i < n; ++i) { const a = performance.now();"
                        "    await webkit.messageHandlers.echo.postMessage(i); d.push(performance.now() - a); }"
                        "  const all = performance.now() - t0; d.sort((x, y) => x - y);"
                        "  webkit.messageHandlers.bench.postMessage({rt_p50: d[Math.floor(n / 2)],"
                        "    rt_p99: d[Math.min(n - 1, Math.floor(n * 0.99))], rt_per_s: n / all * 1000}); })();";
        evaluate(b, s);
    }
}

void on_bench_message(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    JSCValue* v = webkit_javascript_result_get_js_value(result);
    if (jsc_value_is_string(v)) {
        // The first paint, seen once the page's load finished.
        char* paint = jsc_value_to_string(v);
        std::printf("first_paint_ms %.1f\nfirst_paint_wall_ms %s\n", (g_get_monotonic_time() - b.start_us) / 1000.0,
                    paint);
        g_free(paint);
        std::fflush(stdout);
        start_measurement(b);
        return;
    }
    char* text = jsc_value_to_json(v, 0);
    std::printf("result %s\n", text);
    if (b.stream_lines > 0 && !b.chat) {
        double elapsed = (g_get_monotonic_time() - b.stream_start_us) / 1e6;
        std::printf("lines_per_s %.0f\n", b.stream_lines / elapsed);
    }
    g_free(text);
    std::fflush(stdout);
    gtk_main_quit();
}

// A bare message handler answering the page at once with what it sent.
gboolean on_echo(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    webkit_script_message_reply_return_value(reply, value);
    return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    if (event != WEBKIT_LOAD_FINISHED || b.painted) return;
    b.painted = true;
    // The page's own first-contentful-paint entry, on the wall clock, so that
    // the figure compares with the application's page read the same way.
    webkit_web_view_evaluate_javascript(
        view,
        "(function poll() { const e = performance.getEntriesByType('paint')"
        ".find(x => x.name === 'first-contentful-paint');"
        " if (e) webkit.messageHandlers.bench.postMessage('' + (performance.timeOrigin + e.startTime));"
        " else requestAnimationFrame(poll); })();",
        -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void make_window(Bench& b, WebKitUserContentManager* content) {
    b.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(b.window), 1000, 700);
    gtk_window_set_title(GTK_WINDOW(b.window), "bare");
    g_signal_connect(b.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    b.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "user-content-manager", content,
                                          "is-controlled-by-automation", b.automation, nullptr));
    if (software_gl) composite_damage_only(webkit_web_view_get_settings(b.view));
    g_signal_connect(b.view, "load-changed", G_CALLBACK(on_load_changed), &b);
    gtk_container_add(GTK_CONTAINER(b.window), GTK_WIDGET(b.view));
    gtk_widget_show_all(b.window);
    if (b.dist) {
        webkit_web_view_load_uri(b.view, "bare-app://localhost/index.html");
    } else if (b.page) {
        char* abs = g_canonicalize_filename(b.page, nullptr);
        char* uri = g_filename_to_uri(abs, nullptr, nullptr);
        webkit_web_view_load_uri(b.view, uri);
        g_free(uri);
        g_free(abs);
    } else {
        webkit_web_view_load_html(b.view, kStaticPage, "file:///");
    }
}

// Serves the files of a folder on the bare-app scheme, for showing the
// application's built pages without the application.
void on_dist_scheme(WebKitURISchemeRequest* request, gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    std::string file = std::string(b.dist) + path;
    gchar* contents = nullptr;
    gsize length = 0;
    if (path.find("..") != std::string::npos || !g_file_get_contents(file.c_str(), &contents, &length, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const char* mime = g_str_has_suffix(path.c_str(), ".js")     ? "text/javascript"
                       : g_str_has_suffix(path.c_str(), ".css")  ? "text/css"
                       : g_str_has_suffix(path.c_str(), ".svg")  ? "image/svg+xml"
                       : g_str_has_suffix(path.c_str(), ".html") ? "text/html"
                                                                 : "application/octet-stream";
    GInputStream* stream = g_memory_input_stream_new_from_data(contents, static_cast<gssize>(length), g_free);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(length), mime);
    g_object_unref(stream);
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
    auto& b = *static_cast<Bench*>(data);
    if (!b.view) make_window(b, b.content);
    return b.view;
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "Bare");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), data);
}

}  // namespace

int main(int argc, char** argv) {
    Bench b;
    b.start_us = g_get_monotonic_time();
    choose_rendering_path();
    gtk_init(&argc, &argv);
    bool automation = false;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--automation")) {
            automation = true;
        } else if (!std::strcmp(argv[i], "--dist") && i + 1 < argc) {
            b.dist = argv[++i];
        } else if (!std::strcmp(argv[i], "--page") && i + 1 < argc) {
            b.page = argv[++i];
        } else if (!std::strcmp(argv[i], "--stream") && i + 3 < argc) {
            b.stream_lines = std::atol(argv[++i]);
            b.stream_rate = std::atol(argv[++i]);
            b.stream_batch = std::max(1L, std::atol(argv[++i]));
        } else if (!std::strcmp(argv[i], "--chat") && i + 2 < argc) {
            b.chat = true;
            b.stream_lines = std::atol(argv[++i]);
            b.stream_rate = std::atol(argv[++i]);
        } else if (!std::strcmp(argv[i], "--roundtrip") && i + 1 < argc) {
            b.roundtrip_calls = std::atol(argv[++i]);
        } else if (!std::strcmp(argv[i], "--inflight") && i + 1 < argc) {
            b.roundtrip_inflight = std::max(1L, std::atol(argv[++i]));
        } else if (!std::strcmp(argv[i], "--block") && i + 1 < argc) {
            b.roundtrip_block = std::max(1L, std::atol(argv[++i]));
        } else {
            std::fprintf(stderr,
                         "usage: %s [--automation] [--page FILE | --dist DIR] [--stream LINES RATE BATCH] "
                         "[--roundtrip CALLS [--block N | --inflight K]] [--chat LINES RATE]\n",
                         argv[0]);
            return 2;
        }
    }

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler(content, "bench");
    g_signal_connect(content, "script-message-received::bench", G_CALLBACK(on_bench_message), &b);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "echo", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::echo", G_CALLBACK(on_echo), &b);

    b.automation = automation;
    b.content = content;
    WebKitWebContext* context = webkit_web_context_get_default();
    if (b.dist) {
        webkit_web_context_register_uri_scheme(context, "bare-app", on_dist_scheme, &b, nullptr);
        webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(context),
                                                              "bare-app");
    }
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &b);
    } else {
        make_window(b, content);
    }
    gtk_main();
    return 0;
}
