/*
 * Drives a frame without windows from the test's own thread. The constructor registers three small
 * commands, builds the frame over a FakeBackend, makes it the app's event sink and shell, and
 * opens a window labelled main. request() and call() hand the frame a message with a callback that
 * fills a slot, then drain the backend's queue until the slot is full or 30 seconds have passed.
 */
#include "support/frame_fixture.h"

#include <chrono>
#include <thread>

#include "platform/services.h"

namespace corvanta::testing::frame {

FrameHarness::FrameHarness(std::vector<std::string> argv, std::chrono::milliseconds event_interval) {
    dispatcher = std::make_unique<Dispatcher>();
    dispatcher->add_async("echo_name", [](App&, Args& args) -> Reply {
        auto name = args.text("name");
        if (!name.ok()) return name.take_error();
        return reply_text(*name);
    });
    dispatcher->add_sync("count_bytes", [](App&, Args& args) -> Reply {
        auto bytes = args.bytes("data");
        if (!bytes.ok()) return bytes.take_error();
        return reply_json(json::Json(bytes->size()));
    });
    dispatcher->add_async("echo_bytes", [](App&, Args& args) -> Reply {
        auto bytes = args.bytes("data");
        if (!bytes.ok()) return bytes.take_error();
        return reply_binary(*bytes);
    });
    auto context = platform::build_embedded_context();
    if (!context.ok()) throw std::runtime_error(context.error());
    platform::FrameOptions options;
    options.argv = std::move(argv);
    options.executable = "/bin/false";
    options.bridge_key = "test-key";
    options.event_interval = event_interval;
    auto backend = std::make_unique<FakeBackend>();
    // The frame takes the backend over on the next line, so this raw pointer is good only while
    // the frame lives.
    fake = backend.get();
    frame = std::make_shared<platform::Frame>(*test.app, *dispatcher, *context, options, std::move(backend));
    test.app->set_events(frame);
    test.app->set_shell(frame);
    using namespace platform;
    for (auto make :
         {deep_link_service, opener_service, shell_service, fs_service, dialog_service, process_service, store_service,
          credentials_service, app_service, event_service, window_service, webview_service, updater_service_commands})
        frame->add_plugin(make());
    (void)fake->create_window({"main", "corvanta-app://localhost/index.html", "Corvanta"});
}

FrameHarness::~FrameHarness() {
    // Queued work runs first, while the app, dispatcher and frame are all still there. Then the
    // app is given other targets in place of the frame, which as the last member declared is
    // destroyed before the dispatcher and app it was built with.
    fake->drain();
    test.app->set_events(std::make_shared<NullEventSink>());
    test.app->set_shell(nullptr);
}

platform::SchemeResponse FrameHarness::request(const std::string& label, platform::BridgeRequest request) {
    // The callback shares ownership of the slot, so an answer that comes after the timeout still
    // writes to live memory.
    auto answer = std::make_shared<std::optional<platform::SchemeResponse>>();
    frame->on_bridge_request(label, std::move(request),
                             [answer](platform::SchemeResponse r) { *answer = std::move(r); });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*answer && std::chrono::steady_clock::now() < end) {
        // Sleeps only when the queue was empty, to give other threads time to post the work that
        // leads to the answer.
        if (fake->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Status 0 is no HTTP status, so a test can tell a timeout from an answer.
    if (!*answer) return platform::SchemeResponse{0, "", "no answer", {}, nullptr};
    return std::move(**answer);
}

json::Json FrameHarness::call(const std::string& label, const std::string& cmd, const std::string& args_json,
                              const std::string& page_uri, const std::string& key) {
    auto reply = std::make_shared<std::optional<std::string>>();
    // The key, address and command are escaped as JSON strings, but args_json goes in as it stands
    // and must be valid JSON itself: {"name":"x"} ends up as "args":{"name":"x"}.
    std::string body = "{\"key\":" + json::dump(json::Json(key)) + ",\"href\":" + json::dump(json::Json(page_uri)) +
                       ",\"cmd\":" + json::dump(json::Json(cmd)) + ",\"args\":" + args_json + "}";
    frame->on_message(label, body, [reply](const std::string& env) { *reply = env; });
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!*reply && std::chrono::steady_clock::now() < end) {
        if (fake->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!*reply) return json::Json{{"err", "no reply"}};
    // A timeout and an unreadable envelope both come back as an object with "err", so a caller can
    // look at the result without a separate check.
    auto doc = json::parse_strict(**reply);
    return doc.ok() ? *doc : json::Json{{"err", "bad envelope: " + **reply}};
}

}  // namespace corvanta::testing::frame
