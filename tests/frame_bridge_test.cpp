// The frame's logic over a fake backend: grants per window and origin, the
// bridge's envelopes, events in order, the app and asset schemes, the
// settings window, the packaged configuration, links and glob scopes.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "build_settings.h"
#include "logger.h"
#include "platform/acl.h"
#include "platform/deep_link.h"
#include "platform/packaged.h"
#include "platform/services.h"
#include "support/frame_fixture.h"
#include "util/crypto.h"

using namespace corvanta;
using namespace corvanta::platform;
using corvanta::testing::frame::FrameHarness;
using json::Json;

TEST(FrameBridge, GrantsAreCheckedPerWindowAndOrigin) {
    FrameHarness h;
    struct Case {
        const char* label;
        const char* cmd;
        const char* page;
        const char* expect_err;  // nullptr: answered with a value
    };
    const std::string own = "corvanta-app://localhost/index.html";
    const Case cases[] = {
        {"main", "plugin:app|version", "corvanta-app://localhost/index.html", nullptr},
        {"settings", "plugin:app|version", "corvanta-app://localhost/settings.html", nullptr},
        {"settings", "plugin:updater|check", "corvanta-app://localhost/settings.html",
         "Command plugin:updater|check not allowed by ACL"},
        {"main", "plugin:updater|check", "corvanta-app://localhost/index.html",
         "plugin:updater|check is not supported by this application"},
        {"other", "plugin:app|version", "corvanta-app://localhost/index.html",
         "Command plugin:app|version not allowed by ACL"},
        {"other", "echo_name", "corvanta-app://localhost/index.html", nullptr},
        {"main", "plugin:app|version", "https://evil.example/index.html",
         "Command plugin:app|version not allowed by ACL"},
        {"main", "plugin:app|version", "corvanta-app://localhostevil/",
         "Command plugin:app|version not allowed by ACL"},
        {"main", "echo_name", "https://evil.example/",
         "Command echo_name not allowed: the page is not one of the application's own"},
        {"main", "plugin:log|log", "corvanta-app://localhost/index.html", "Command plugin:log|log not allowed by ACL"},
        {"main", "plugin:os|platform", "corvanta-app://localhost/index.html",
         "Command plugin:os|platform not allowed by ACL"},
        {"main", "plugin:window|close", "corvanta-app://localhost/index.html",
         "Command plugin:window|close not allowed by ACL"},
        {"main", "plugin:menu|new", "corvanta-app://localhost/index.html",
         "plugin:menu|new is not supported by this application"},
    };
    for (const auto& c : cases) {
        Json r = h.call(c.label, c.cmd, R"({"name":"x"})", c.page);
        if (c.expect_err)
            EXPECT_EQ(r, Json({{"err", c.expect_err}})) << c.label << " " << c.cmd << " " << c.page;
        else
            EXPECT_TRUE(r.contains("ok")) << c.label << " " << c.cmd << " " << r.dump();
    }
    (void)own;
}

TEST(FrameBridge, EnvelopesForOwnCommands) {
    FrameHarness h;
    EXPECT_EQ(h.call("main", "echo_name", R"({"name":"Zoë"})"), Json({{"ok", "Zoë"}}));
    EXPECT_EQ(h.call("main", "Echo_name", "{}"), Json({{"err", "Command Echo_name not found"}}));
    Json missing = h.call("main", "echo_name", R"({"Name":"x"})");
    ASSERT_TRUE(missing.contains("err"));
    EXPECT_NE(missing["err"].get<std::string>().find("name"), std::string::npos);
    EXPECT_NE(missing["err"].get<std::string>().find("echo_name"), std::string::npos);
    // Byte arrays take the direct path.
    EXPECT_EQ(h.call("main", "count_bytes", R"({"data":[0,1,255,7]})"), Json({{"ok", 4}}));
    EXPECT_TRUE(h.call("main", "count_bytes", R"({"data":[0,256]})").contains("err"));
    // Bytes come back in the binary form, its envelope laid around it in place.
    for (std::size_t size : {0, 1, 2, 3, 4, 1000}) {
        crypto::Bytes data(size);
        for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<std::uint8_t>(i * 89 + 7);
        const std::string b64 = crypto::base64_encode(data);
        EXPECT_EQ(h.call("main", "echo_bytes", R"({"data":{"$bytes":")" + b64 + "\"}}"),
                  Json({{"ok", {{"$bytes", b64}}}}))
            << size;
    }
    // Without the bridge key (any frame but the shim's top-level page).
    EXPECT_EQ(h.call("main", "echo_name", R"({"name":"x"})", "corvanta-app://localhost/index.html", "wrong"),
              Json({{"err", "Calls are accepted only from the application's own top-level page"}}));
    EXPECT_EQ(h.call("main", "plugin:app|name", "[1]"),
              Json({{"err", "invalid args for command `plugin:app|name`: not an object"}}));
}

TEST(FrameBridge, MessageNamesItsOwnDocumentAndCarriesTheKey) {
    FrameHarness h;
    const std::string refused = "Calls are accepted only from the application's own top-level page";
    const struct {
        const char* body;
        Json expected;
    } cases[] = {
        {R"({"key":"test-key","href":"corvanta-app://localhost/index.html","cmd":"echo_name","args":{"name":"x"}})",
         Json({{"ok", "x"}})},
        // The sending document decides, whatever the window shows.
        {R"({"key":"test-key","href":"https://evil.example/","cmd":"echo_name","args":{"name":"x"}})",
         Json({{"err", "Command echo_name not allowed: the page is not one of the application's own"}})},
        {R"({"key":"test-key","cmd":"echo_name","args":{"name":"x"}})", Json({{"err", refused}})},
        {R"({"key":"test-key","href":7,"cmd":"echo_name","args":{}})", Json({{"err", refused}})},
        {R"({"href":"corvanta-app://localhost/index.html","key":"test-key","cmd":"echo_name","args":{}})",
         Json({{"err", refused}})},
        {R"({"key":"test-key","href":"corvanta-app://localhost/index.html","cmd":"echo_name"})",
         Json({{"err", refused}})},
        // An unawaited call is marked right after the href, and only so.
        {R"({"key":"test-key","href":"corvanta-app://localhost/index.html","awaited":false,"cmd":"echo_name","args":{"name":"x"}})",
         Json({{"ok", "x"}})},
        {R"({"key":"test-key","href":"corvanta-app://localhost/index.html","awaited":true,"cmd":"echo_name","args":{"name":"x"}})",
         Json({{"err", refused}})},
        {R"({"key":"test-key","awaited":false,"href":"corvanta-app://localhost/index.html","cmd":"echo_name","args":{"name":"x"}})",
         Json({{"err", refused}})},
        // Escapes in the head read as JSON reads them; a raw control character is no JSON text.
        {R"({"key":"test-key","href":"corvanta-app:\/\/localhost\/index.html","cmd":"echo_n\u0061me","args":{"name":"x"}})",
         Json({{"ok", "x"}})},
        {"{\"key\":\"test-key\",\"href\":\"corvanta-app://localhost/index.html\",\"cmd\":\"echo\tname\",\"args\":{}}",
         Json({{"err", refused}})},
    };
    for (const auto& c : cases) {
        auto reply = std::make_shared<std::optional<std::string>>();
        h.frame->on_message("main", c.body, [reply](const std::string& env) { *reply = env; });
        for (int i = 0; i < 30000 && !*reply; ++i)
            if (h.fake->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(reply->has_value()) << c.body;
        EXPECT_EQ(Json::parse(**reply), c.expected) << c.body;
    }
}

namespace {

// A request of the binary path as the shim of the main page makes it, with
// one header replaced or dropped (an empty value drops it).
BridgeRequest bridge_request(const std::string& cmd, const std::string& args_json,
                             std::optional<std::string> bytes_name, std::string body,
                             std::map<std::string, std::string> change = {}, std::string method = "POST") {
    std::map<std::string, std::string> h = {
        {"Origin", "corvanta-app://localhost"},
        {"Referer", "corvanta-app://localhost/index.html"},
        {"Corvanta-Key", "test-key"},
        {"Corvanta-Href", "corvanta-app%3A%2F%2Flocalhost%2Findex.html"},
        {"Corvanta-Command", cmd},
        {"Corvanta-Args", args_json},
        {"Content-Type", "application/octet-stream"},
    };
    if (bytes_name) h["Corvanta-Bytes"] = *bytes_name;
    for (auto& [k, v] : change) h[k] = v;
    BridgeRequest r;
    r.method = std::move(method);
    for (auto& [k, v] : h)
        if (!v.empty()) r.headers.emplace_back(k, v);
    r.body.assign(body.begin(), body.end());
    return r;
}

}  // namespace

// The binary path answers as the message path does, bytes raw both ways, and
// refuses every caller that the message path would refuse, besides requests
// from another origin and of another method.
TEST(FrameBridge, BinaryPathAnswersAndRefuses) {
    FrameHarness h;
    std::string every;
    for (int i = 0; i < 256 * 4; ++i) every += static_cast<char>(i % 256);
    const std::string refused = R"({"err":"Calls are accepted only from the application's own top-level page"})";
    const struct Case {
        const char* what;
        std::string label;
        BridgeRequest request;
        int status;
        std::string mime;
        std::string body;
    } cases[] = {
        {"every byte", "main", bridge_request("echo_bytes", "%7B%7D", "data", every), 200, "application/octet-stream",
         every},
        {"no bytes", "main", bridge_request("echo_bytes", "%7B%7D", "data", ""), 200, "application/octet-stream", ""},
        {"sync command", "main", bridge_request("count_bytes", "%7B%7D", "data", every), 200, "application/json",
         R"({"ok":1024})"},
        {"JSON arguments only", "main",
         bridge_request("echo_name", "%7B%22name%22%3A%22Zo%C3%AB%22%7D", std::nullopt, ""), 200, "application/json",
         R"({"ok":"Zoë"})"},
        {"header names in any case", "main",
         bridge_request("echo_bytes", "%7B%7D", std::nullopt, "",
                        {{"Corvanta-Key", ""}, {"corvanta-key", "test-key"}, {"corvanta-bytes", "data"}}),
         200, "application/octet-stream", ""},
        {"allowed framework command", "main", bridge_request("plugin:app|version", "%7B%7D", std::nullopt, ""), 200,
         "application/json", "{\"ok\":" + json::dump(Json(h.frame->context().version)) + "}"},
        {"wrong key", "main", bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Corvanta-Key", "test-kez"}}),
         403, "application/json", refused},
        {"no key", "main", bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Corvanta-Key", ""}}), 403,
         "application/json", refused},
        {"another origin", "main",
         bridge_request("echo_bytes", "%7B%7D", "data", every,
                        {{"Origin", "https://evil.example"}, {"Referer", "https://evil.example/"}}),
         403, "application/json", refused},
        {"an opaque child frame", "main", bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Origin", "null"}}),
         403, "application/json", refused},
        {"same origin, named by the address only", "main",
         bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Origin", ""}}), 200, "application/octet-stream",
         every},
        {"the address of another origin", "main",
         bridge_request("echo_bytes", "%7B%7D", "data", every,
                        {{"Origin", ""}, {"Referer", "corvanta-app://localhostevil/index.html"}}),
         403, "application/json", refused},
        {"another origin with our address", "main",
         bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Origin", "https://evil.example"}}), 403,
         "application/json", refused},
        {"neither origin nor address", "main",
         bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Origin", ""}, {"Referer", ""}}), 403,
         "application/json", refused},
        {"no command", "main", bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Corvanta-Command", ""}}), 403,
         "application/json", refused},
        {"another document", "main",
         bridge_request("echo_bytes", "%7B%7D", "data", every, {{"Corvanta-Href", "https%3A%2F%2Fevil.example%2F"}}),
         400, "application/json",
         R"({"err":"Command echo_bytes not allowed: the page is not one of the application's own"})"},
        {"GET", "main", bridge_request("echo_bytes", "%7B%7D", "data", "", {}, "GET"), 405, "application/json",
         R"({"err":"The bridge takes POST requests only"})"},
        {"OPTIONS", "main", bridge_request("echo_bytes", "%7B%7D", "data", "", {}, "OPTIONS"), 405, "application/json",
         R"({"err":"The bridge takes POST requests only"})"},
        {"unknown command", "main", bridge_request("nope", "%7B%7D", "data", every), 400, "application/json",
         R"({"err":"Command nope not found"})"},
        {"framework command not granted", "main", bridge_request("plugin:log|log", "%7B%7D", std::nullopt, ""), 400,
         "application/json", R"({"err":"Command plugin:log|log not allowed by ACL"})"},
        {"no window of the application", "", bridge_request("plugin:app|version", "%7B%7D", std::nullopt, ""), 400,
         "application/json", R"({"err":"Command plugin:app|version not allowed by ACL"})"},
        {"bytes to a framework command", "main", bridge_request("plugin:app|version", "%7B%7D", "data", every), 400,
         "application/json", R"({"err":"invalid args for command `plugin:app|version`: it takes no bytes"})"},
        {"bytes without a name", "main", bridge_request("echo_bytes", "%7B%7D", std::nullopt, every), 400,
         "application/json", R"({"err":"invalid args for command `echo_bytes`: bytes without a name"})"},
        {"bytes named twice", "main", bridge_request("echo_bytes", "%7B%22data%22%3A%5B1%5D%7D", "data", every), 400,
         "application/json", R"({"err":"invalid args `data` for command `echo_bytes`: duplicate field `data`"})"},
    };
    for (const auto& c : cases) {
        SchemeResponse r = h.request(c.label, c.request);
        EXPECT_EQ(r.status, c.status) << c.what;
        EXPECT_EQ(r.mime, c.mime) << c.what;
        EXPECT_EQ(r.body, c.body) << c.what;
    }
}

// A binary answer waits its turn behind the events sent before it.
TEST(FrameBridge, BinaryAnswerFollowsEarlierEvents) {
    FrameHarness h;
    ASSERT_TRUE(h.call("main", "plugin:event|listen", R"({"event":"tick"})").contains("ok"));
    const std::size_t before = h.fake->evaluated().size();
    ASSERT_TRUE(h.frame->emit("tick", Json(1)).ok());
    std::size_t seen_at_answer = 0;
    h.frame->on_bridge_request("main", bridge_request("count_bytes", "%7B%7D", "data", "abc"),
                               [&](SchemeResponse) { seen_at_answer = h.fake->evaluated().size(); });
    h.fake->drain();
    EXPECT_EQ(seen_at_answer, before + 1);
}

TEST(FrameBridge, KeyStandsInNoFunctionOfTheShim) {
    const std::string key = "0123456789abcdef0123456789abcdef";
    const std::string script = corvanta::platform::page_shim_script("linux", "asset://localhost", key);
    const auto at = script.find(key);
    ASSERT_NE(at, std::string::npos);
    EXPECT_EQ(script.find(key, at + 1), std::string::npos);
    // Only the outer call's argument: after the last closing brace.
    EXPECT_GT(at, script.rfind('}'));
}

// A page's reply holds web objects that only the main thread may release; the
// task that answered can outlive its answer on its own thread.
// Whether the page waits for the answer (the queue) or not (at once), an
// answer given on a worker's thread is used, and its reply released, on the
// main thread.
TEST(FrameBridge, RepliesAreReleasedOnTheMainThread) {
    for (const char* mark : {"", R"(,"awaited":false)"}) {
        SCOPED_TRACE(mark);
        FrameHarness h;
        std::promise<void> finish;
        std::shared_future<void> go = finish.get_future().share();
        std::thread worker;
        Plugin probe{"resources", {}, {}};
        probe.commands["close"] = [&worker, go](Frame&, PluginCall call) {
            worker = std::thread([call = std::move(call), go] {
                call.respond(reply_null());
                go.wait();
            });
        };
        h.frame->add_plugin(std::move(probe));

        struct Tracer {
            std::atomic<std::thread::id>* released;
            ~Tracer() { released->store(std::this_thread::get_id()); }
        };
        std::atomic<std::thread::id> released{};
        auto answer = std::make_shared<std::optional<std::string>>();
        auto used_on = std::make_shared<std::thread::id>();
        {
            auto tracer = std::make_shared<Tracer>(Tracer{&released});
            h.frame->on_message("main",
                                std::string(R"({"key":"test-key","href":"corvanta-app://localhost/index.html")") +
                                    mark + R"(,"cmd":"plugin:resources|close","args":{}})",
                                [tracer, answer, used_on](const std::string& env) {
                                    *answer = env;
                                    *used_on = std::this_thread::get_id();
                                });
        }
        for (int i = 0; i < 30000 && !*answer; ++i)
            if (h.fake->drain() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // The answer was used on this (the main) thread, so the reply is gone
        // before the task that gave it ends.
        std::thread::id before_task_ended = released.load();
        finish.set_value();
        if (worker.joinable()) worker.join();
        EXPECT_EQ(answer->value_or(""), R"({"ok":null})");
        EXPECT_EQ(*used_on, std::this_thread::get_id());
        EXPECT_EQ(before_task_ended, std::this_thread::get_id());
        EXPECT_EQ(released.load(), std::this_thread::get_id());
    }
}

namespace {

const std::string kBatchHead = "window.__corvanta&&window.__corvanta.__batch(";

// The answer of a command the frame answers at once (an unlisten of nothing),
// and how many scripts the windows had been sent when it came.
struct HeldAnswer {
    std::optional<std::string> text;
    std::size_t scripts_then = 0;
};
void call_answering_at_once(FrameHarness& h, HeldAnswer& held) {
    h.frame->on_message(
        "main",
        R"({"key":"test-key","href":"corvanta-app://localhost/index.html","cmd":"plugin:event|unlisten","args":{"event":"x","eventId":99}})",
        [&h, &held](const std::string& a) {
            held.text = a;
            held.scripts_then = h.fake->evaluated().size();
        });
}

// The (event, listener ids, payload) of every delivery evaluated in a window,
// in the order the window received them.
std::vector<Json> deliveries(corvanta::testing::frame::FakeBackend& fake, const std::string& label) {
    std::vector<Json> out;
    for (const auto& [l, script] : fake.evaluated()) {
        if (l != label || script.rfind(kBatchHead, 0) != 0) continue;
        auto doc = json::parse_strict(script.substr(kBatchHead.size(), script.size() - kBatchHead.size() - 2));
        EXPECT_TRUE(doc.ok() && doc->is_array()) << script.substr(0, 200);
        if (!doc.ok()) continue;
        for (auto& d : *doc) out.push_back(std::move(d));
    }
    return out;
}

// The main window listening to claude:stream, one event (0) sent at once
// after a quiet spell and three more (1 to 3) waiting for the interval; the
// number of scripts the windows had been sent before the first.
std::size_t three_events_waiting(FrameHarness& h) {
    EXPECT_TRUE(h.call("main", "plugin:event|listen", R"({"event":"claude:stream"})").contains("ok"));
    const std::size_t start = h.fake->evaluated().size();
    (void)h.frame->emit("claude:stream", Json(0));
    h.fake->drain();
    EXPECT_EQ(h.fake->evaluated().size(), start + 1) << "the first event after a quiet spell waited";
    for (int i = 1; i <= 3; ++i) (void)h.frame->emit("claude:stream", Json(i));
    h.fake->drain();
    EXPECT_EQ(h.fake->evaluated().size(), start + 1) << "events just after a flush went before the interval";
    return start;
}

}  // namespace

TEST(FrameBridge, EventsReachEveryListeningWindowInOrder) {
    FrameHarness h;
    (void)h.fake->create_window({"settings", "corvanta-app://localhost/settings.html", "Corvanta Settings"});
    Json main_id = h.call("main", "plugin:event|listen", R"({"event":"claude:stream"})");
    Json settings_id = h.call("settings", "plugin:event|listen", R"({"event":"claude:stream"})");
    ASSERT_TRUE(main_id.contains("ok") && settings_id.contains("ok"));

    // Four core threads emit at once; each thread's events keep their order.
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&h, t] {
            for (int i = 0; i < 250; ++i) (void)h.frame->emit("claude:stream", Json{{"t", t}, {"i", i}});
        });
    for (auto& th : threads) th.join();
    (void)h.frame->emit("other-event", Json(1));  // nobody listens
    h.fake->drain();
    for (const char* label : {"main", "settings"}) {
        auto got = deliveries(*h.fake, label);
        ASSERT_EQ(got.size(), 1000u) << label;
        int last[4] = {-1, -1, -1, -1};
        for (const auto& d : got) {
            EXPECT_EQ(d[0], "claude:stream");
            int t = d[2]["t"], i = d[2]["i"];
            EXPECT_EQ(i, last[t] + 1) << label;
            last[t] = i;
        }
    }
    // To one window only; a page that loads a new document has no listeners.
    (void)h.frame->emit_to("settings", "claude:stream", Json("only-settings"));
    h.frame->on_new_document("main");
    (void)h.frame->emit("claude:stream", Json("after-reload"));
    h.fake->drain();
    auto main_got = deliveries(*h.fake, "main");
    auto settings_got = deliveries(*h.fake, "settings");
    EXPECT_EQ(main_got.size(), 1000u);
    ASSERT_EQ(settings_got.size(), 1002u);
    EXPECT_EQ(settings_got[1000][2], "only-settings");
    EXPECT_EQ(settings_got[1001][2], "after-reload");

    // A page's own emit goes through the same queue; unlisten stops delivery.
    EXPECT_EQ(h.call_json("settings", "plugin:event|unlisten",
                          Json{{"event", "claude:stream"}, {"eventId", settings_id["ok"]}}),
              Json({{"ok", nullptr}}));
    EXPECT_EQ(h.call("main", "plugin:event|listen", R"({"event":"loader:status-changed"})").contains("ok"), true);
    EXPECT_EQ(h.call("settings", "plugin:event|emit", R"({"event":"loader:status-changed"})"), Json({{"ok", nullptr}}));
    EXPECT_EQ(h.call("settings", "plugin:event|emit", R"({"event":"bad name!"})").contains("err"), true);
    h.fake->drain();
    auto last = deliveries(*h.fake, "main").back();
    EXPECT_EQ(last[0], "loader:status-changed");
    EXPECT_EQ(last[2], nullptr);
    EXPECT_EQ(deliveries(*h.fake, "settings").size(), 1002u);
}

// Log records are made into "log://log" events only while a page listens;
// the count of listeners follows listening, unlistening, a new document and a
// closed window, so a page that listens again gets the records again.
TEST(FrameBridge, LogRecordsReachOnlyAListeningPage) {
    FrameHarness h;
    platform::log_service().setup(*h.frame);
    struct Unset {
        ~Unset() { logger::set_forwarder(nullptr); }
    } unset;
    (void)h.fake->create_window({"settings", "corvanta-app://localhost/settings.html", "Corvanta Settings"});
    auto logged = [&](const std::string& label) {
        std::vector<std::string> out;
        for (const auto& d : deliveries(*h.fake, label))
            if (d[0] == "log://log") out.push_back(d[2]["message"].get<std::string>());
        return out;
    };
    auto listen = [&](const std::string& label) {
        Json id = h.call(label, "plugin:event|listen", R"({"event":"log://log"})");
        EXPECT_TRUE(id.contains("ok")) << id.dump();
        return id["ok"];
    };

    logger::write(logger::Level::Info, "t", "nobody");
    h.fake->drain();
    EXPECT_FALSE(h.frame->listened("log://log"));
    Json main_id = listen("main");
    Json settings_id = listen("settings");
    EXPECT_TRUE(h.frame->listened("log://log"));
    logger::write(logger::Level::Warn, "t", "both");
    h.fake->drain();
    EXPECT_EQ(h.call_json("main", "plugin:event|unlisten", Json{{"event", "log://log"}, {"eventId", main_id}}),
              Json({{"ok", nullptr}}));
    logger::write(logger::Level::Info, "t", "settings only");
    h.fake->drain();
    h.frame->on_new_document("settings");
    EXPECT_FALSE(h.frame->listened("log://log"));
    logger::write(logger::Level::Info, "t", "after the reload");
    h.fake->drain();
    (void)listen("settings");
    (void)listen("main");
    logger::write(logger::Level::Error, "t", "again");
    h.fake->drain();
    h.frame->on_window_closed("settings");
    EXPECT_TRUE(h.frame->listened("log://log"));
    h.frame->on_new_document("main");
    EXPECT_FALSE(h.frame->listened("log://log"));
    h.fake->drain();
    EXPECT_EQ(logged("main"), (std::vector<std::string>{"[t] both", "[t] again"}));
    EXPECT_EQ(logged("settings"), (std::vector<std::string>{"[t] both", "[t] settings only", "[t] again"}));
}

// A flood from several threads: everything pending for a window when the
// loop turns goes in one evaluation, nothing is lost, each sender's order and
// the order across windows hold, and a reply never overtakes an event sent
// before it.
TEST(FrameBridge, BatchedEventsKeepTheirOrderUnderAFlood) {
    FrameHarness h;
    (void)h.fake->create_window({"settings", "corvanta-app://localhost/settings.html", "Corvanta Settings"});
    ASSERT_TRUE(h.call("main", "plugin:event|listen", R"({"event":"claude:stream"})").contains("ok"));
    ASSERT_TRUE(h.call("settings", "plugin:event|listen", R"({"event":"claude:stream"})").contains("ok"));
    ASSERT_TRUE(h.call("settings", "plugin:event|listen", R"({"event":"log://log"})").contains("ok"));
    const std::size_t scripts_before = h.fake->evaluated().size();

    constexpr int kThreads = 4, kEach = 25000;  // 100,000 lines
    std::atomic<int> finished{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&h, &finished, t] {
            for (int i = 0; i < kEach; ++i) {
                (void)h.frame->emit("claude:stream", Json{{"t", t}, {"i", i}});
                if (i % 1000 == 0) (void)h.frame->emit_to("settings", "log://log", Json{{"t", t}, {"i", i}});
            }
            ++finished;
        });
    // The loop turns while the flood goes on.
    while (finished < kThreads) {
        h.fake->drain();
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    for (auto& th : threads) th.join();
    // An event, then a call whose answer is given at once: the event is
    // evaluated before the answer is handed over.
    (void)h.frame->emit("claude:stream", Json("last"));
    std::size_t scripts_at_answer = 0;
    h.frame->on_message(
        "main",
        R"({"key":"test-key","href":"corvanta-app://localhost/index.html","cmd":"plugin:event|unlisten","args":{"event":"x","eventId":99}})",
        [&](const std::string&) { scripts_at_answer = h.fake->evaluated().size(); });
    h.fake->drain();

    auto main_got = deliveries(*h.fake, "main");
    auto settings_got = deliveries(*h.fake, "settings");
    ASSERT_EQ(main_got.size(), std::size_t{kThreads * kEach + 1});
    ASSERT_EQ(settings_got.size(), std::size_t{kThreads * kEach + 1 + kThreads * (kEach / 1000)});
    EXPECT_EQ(main_got.back()[2], "last");
    EXPECT_EQ(scripts_at_answer, h.fake->evaluated().size()) << "the answer came before the event";
    // Far fewer evaluations than events: they were batched.
    EXPECT_LT(h.fake->evaluated().size() - scripts_before, std::size_t{kThreads * kEach / 10});

    // Per sender in order; both windows saw the stream in the same order.
    std::vector<Json> settings_stream;
    int last_log[kThreads] = {-1000, -1000, -1000, -1000};
    int last_seen[kThreads] = {-1, -1, -1, -1};
    for (const auto& d : settings_got) {
        if (d[0] == "log://log") {
            int t = d[2]["t"], i = d[2]["i"];
            EXPECT_EQ(i, last_log[t] + 1000);
            // The log record was sent after line i of its thread and before line i+1.
            EXPECT_EQ(last_seen[t], i);
            last_log[t] = i;
            continue;
        }
        settings_stream.push_back(d[2]);
        if (d[2].is_object()) last_seen[d[2]["t"].get<int>()] = d[2]["i"];
    }
    std::vector<Json> main_stream;
    int last[kThreads] = {-1, -1, -1, -1};
    for (const auto& d : main_got) {
        EXPECT_EQ(d[0], "claude:stream");
        main_stream.push_back(d[2]);
        if (!d[2].is_object()) continue;
        int t = d[2]["t"], i = d[2]["i"];
        ASSERT_EQ(i, last[t] + 1);
        last[t] = i;
    }
    EXPECT_TRUE(main_stream == settings_stream) << "the windows saw different orders";
}

TEST(FrameBridge, AppSchemeServesPackagedFilesWithPolicy) {
    FrameHarness h;
    if (!h.frame->context().asset("/index.html")) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    auto index = h.frame->serve_app("/");
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.mime, "text/html; charset=utf-8");
    EXPECT_NE(index.body.find("<title>Corvanta</title>"), std::string::npos);
    bool csp = false;
    for (const auto& [k, v] : index.headers)
        if (k == "Content-Security-Policy") {
            csp = true;
            EXPECT_NE(v.find("default-src 'self'"), std::string::npos);
            EXPECT_NE(v.find("script-src 'self'"), std::string::npos);
            EXPECT_NE(v.find("frame-src 'none'"), std::string::npos);
        }
    EXPECT_TRUE(csp);
    EXPECT_EQ(h.frame->serve_app("/settings.html?x=1").status, 200);
    EXPECT_EQ(h.frame->serve_app("/nope.js").status, 404);
    EXPECT_EQ(h.frame->serve_app("/../etc/passwd").status, 404);
    int scripts = 0;
    for (const auto& [path, file] : h.frame->context().assets) {
        if (path.size() > 3 && path.substr(path.size() - 3) == ".js") {
            ++scripts;
            EXPECT_EQ(h.frame->serve_app(path).mime, "text/javascript; charset=utf-8") << path;
        }
    }
    EXPECT_GE(scripts, 2);
}

TEST(FrameBridge, AssetSchemeServesOnlyPickedImages) {
    FrameHarness h;
    auto img = h.test.dir / "shot.png";
    auto other = h.test.dir / "other.png";
    auto text = h.test.dir / "notes.txt";
    corvanta::testing::write_file(img, "\x89PNG fake");
    corvanta::testing::write_file(other, "\x89PNG other");
    corvanta::testing::write_file(text, "secret notes");
    EXPECT_EQ(h.frame->serve_asset("/" + img.string()).status, 403) << "not picked yet";
    h.fake->file_answer = std::vector<std::string>{img.string(), text.string()};
    Json picked = h.call("main", "plugin:dialog|open",
                         R"({"options":{"multiple":true,"filters":[{"name":"Images","extensions":["png","jpg"]}]}})");
    EXPECT_EQ(picked, Json({{"ok", Json::array({img.string(), text.string()})}}));
    ASSERT_EQ(h.fake->file_specs.size(), 1u);
    EXPECT_TRUE(h.fake->file_specs[0].multiple);
    ASSERT_EQ(h.fake->file_specs[0].filters.size(), 1u);
    EXPECT_EQ(h.fake->file_specs[0].filters[0].name, "Images");

    auto served = h.frame->serve_asset("/" + img.string());
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.mime, "image/png");
    EXPECT_EQ(served.body, "\x89PNG fake");
    // Percent-encoded as convertFileSrc writes it.
    std::string encoded;
    for (char ch : img.string()) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
    EXPECT_EQ(h.frame->serve_asset("/" + encoded).status, 200);
    EXPECT_EQ(h.frame->serve_asset("/" + text.string()).status, 403) << "picked, but not an image";
    EXPECT_EQ(h.frame->serve_asset("/" + other.string()).status, 403);
    EXPECT_EQ(h.frame->serve_asset("/" + (h.test.dir / "x" / ".." / "other.png").string()).status, 403);
    // A picked image removed afterwards is refused, never a crash.
    fs::remove(img);
    EXPECT_NE(h.frame->serve_asset("/" + img.string()).status, 200);
}

TEST(FrameBridge, SettingsWindowIsLookedUpOrCreatedOnTheMainThread) {
    FrameHarness h;
    auto first = std::async(std::launch::async, [&] { return h.frame->open_settings_window(); });
    while (first.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) h.fake->drain();
    ASSERT_TRUE(first.get().ok());
    auto second = std::async(std::launch::async, [&] { return h.frame->open_settings_window(); });
    while (second.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) h.fake->drain();
    ASSERT_TRUE(second.get().ok());
    ASSERT_EQ(h.fake->windows.size(), 2u);
    const auto& s = h.fake->windows[1];
    EXPECT_EQ(s.label, "settings");
    EXPECT_EQ(s.url, "corvanta-app://localhost/settings.html");
    EXPECT_EQ(s.title, "Corvanta Settings");
    EXPECT_EQ(std::tie(s.width, s.height, s.min_width, s.min_height), std::make_tuple(600, 700, 500, 600));
    EXPECT_EQ(h.fake->focused, std::vector<std::string>{"settings"});
}

TEST(FrameConfig, PackagedContextHoldsTheShippedSettings) {
    auto ctx = build_embedded_context();
    ASSERT_TRUE(ctx.ok()) << ctx.error();
    const auto& c = **ctx;
    EXPECT_EQ(c.product_name, "Corvanta");
    EXPECT_EQ(c.identifier, "com.corvanta");
    EXPECT_EQ(c.version, build::kVersion);
    EXPECT_EQ(c.version, "0.3.0");
    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Corvanta");
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(800, 600, 800, 600));
    EXPECT_EQ(c.deep_link_schemes, std::vector<std::string>{"corvanta"});
    EXPECT_EQ(c.dev_url, "http://localhost:5173");
    ASSERT_EQ(c.updater_endpoints.size(), 1u);
    EXPECT_EQ(c.updater_endpoints[0].rfind("https://", 0), 0u);
    EXPECT_FALSE(c.opener_literal_leading_dot);
    EXPECT_FALSE(c.csp.empty());
    // Shared set for both windows, update set for main alone.
    for (const char* key : {"plugin:store|get", "plugin:store|update", "plugin:event|listen", "plugin:dialog|open",
                            "plugin:opener|open_url", "plugin:credentials|get", "plugin:deep-link|get_current"}) {
        EXPECT_TRUE(c.acl.check(key, "main", true).ok()) << key;
        EXPECT_TRUE(c.acl.check(key, "settings", true).ok()) << key;
        EXPECT_FALSE(c.acl.check(key, "settings", false).ok()) << key;
    }
    for (const char* key : {"plugin:updater|check", "plugin:updater|download", "plugin:updater|download_and_install",
                            "plugin:updater|install"}) {
        EXPECT_TRUE(c.acl.check(key, "main", true).ok()) << key;
        EXPECT_EQ(c.acl.check(key, "settings", true).error(), std::string("Command ") + key + " not allowed by ACL");
    }
    EXPECT_EQ(c.acl.scopes("plugin:opener|open_path", "main").size(), 3u);
    EXPECT_TRUE(c.acl.scopes("plugin:opener|open_path", "other").empty());
    auto icon = embedded::window_icon();
    EXPECT_EQ(icon.substr(1, 3), "PNG");
}

TEST(FrameConfig, BrokenPermissionSetsAreRejected) {
    const char* broken[] = {
        R"({"windows":["main"]})",
        R"({"windows":["main"],"permissions":["store|get"]})",
        R"({"windows":["main"],"permissions":["plugin:a|b"],"scopes":{"plugin:c|d":[]}})",
        R"({"windows":["main"],"windows":["x"],"permissions":[]})",
    };
    for (const char* text : broken) EXPECT_FALSE(Acl::from_capabilities({text}).ok()) << text;
}

TEST(FrameLinks, OnlyExactSchemePrefixIsALink) {
    EXPECT_TRUE(is_deep_link("corvanta://"));
    EXPECT_TRUE(is_deep_link("corvanta://auth/callback?code=1"));
    for (const char* no :
         {"CORVANTA://x", "corvanta:/x", "xcorvanta://x", "Corvanta://x", " corvanta://x", "corvanta:"})
        EXPECT_FALSE(is_deep_link(no)) << no;
    EXPECT_EQ(deep_links_of({"corvanta://a", "corvanta://b", "--x", "corvanta://c"}),
              (std::vector<std::string>{"corvanta://b", "corvanta://c"}));
}

TEST(FrameLinks, LogTextKeepsSchemeHostAndPathOnly) {
    struct Case {
        const char* in;
        const char* out;
    };
    const Case cases[] = {
        {"corvanta://auth/callback?code=abc123&state=s", "corvanta://auth/callback?code=[REDACTED]&state=[REDACTED]"},
        {"corvanta://error?tool=Box&error=Oops#frag", "corvanta://error?tool=[REDACTED]&error=[REDACTED]"},
        {"corvanta://auth/logout", "corvanta://auth/logout"},
        {"corvanta://x#code=secret", "corvanta://x"},
        {"corvanta://x?flag&&code=", "corvanta://x?flag&code=[REDACTED]"},
    };
    for (const auto& c : cases) EXPECT_EQ(loggable_link(c.in), c.out) << c.in;
}

TEST(FrameScopes, PathAndUrlGlobs) {
    struct PathCase {
        const char* pattern;
        const char* path;
        bool literal_dot;
        bool match;
    };
    const PathCase paths[] = {
        {"/data/com.corvanta/**", "/data/com.corvanta/x.json", false, true},
        {"/data/com.corvanta/**", "/data/com.corvanta/.corvanta-store.json", false, true},
        {"/data/com.corvanta/**", "/data/com.corvanta/.hidden/a", true, false},
        {"/data/com.corvanta/**", "/data/com.corvanta/a/b/c", false, true},
        {"/data/com.corvanta/**", "/data/com.corvanta2/x", false, false},
        {"/data/com.corvanta/**", "/data/other/x", false, false},
        {"/Users/*/Library/Application Support/com.corvanta/**",
         "/Users/ann/Library/Application Support/com.corvanta/f", false, true},
        {"/Users/*/Library/Application Support/com.corvanta/**",
         "/Users/a/b/Library/Application Support/com.corvanta/f", false, false},
        {"C:\\Users\\*\\AppData\\Roaming\\com.corvanta\\**", "C:\\Users\\ann\\AppData\\Roaming\\com.corvanta\\x", false,
         true},
        {"/a/*.png", "/a/b.png", false, true},
        {"/a/*.png", "/a/b/c.png", false, false},
    };
    for (const auto& c : paths)
        EXPECT_EQ(path_glob_match(c.pattern, c.path, c.literal_dot), c.match) << c.pattern << " ~ " << c.path;
    struct UrlCase {
        const char* pattern;
        const char* url;
        bool match;
    };
    const UrlCase urls[] = {
        {"https://*", "https://example.com/a?b", true},
        {"https://*", "http://example.com", false},
        {"mailto:*", "mailto:help@corvanta.app", true},
        {"https://*.auth.*.amazoncognito.com/*", "https://x.auth.us-east-1.amazoncognito.com/login", true},
        {"https://*", "javascript:alert(1)", false},
        {"http://*", "file:///etc/passwd", false},
    };
    for (const auto& c : urls) EXPECT_EQ(url_glob_match(c.pattern, c.url), c.match) << c.pattern << " ~ " << c.url;
}

TEST(FrameConfig, DevelopmentSourceMustBeLoopback) {
    for (const char* good :
         {"http://127.0.0.1:5173", "http://localhost:5173", "http://[::1]:8080", "http://127.0.0.1:41234/bridge"})
        EXPECT_TRUE(is_loopback_dev_url(good)) << good;
    for (const char* bad : {"http://localhost:5173@evil.example/", "https://localhost:5173", "http://evil.example:5173",
                            "http://127.0.0.1.evil.example:80", "http://localhost", "http://localhost:/x",
                            "http://localhost:5173\\@evil", "http://127.0.0.1:123456", "file:///tmp/x"})
        EXPECT_FALSE(is_loopback_dev_url(bad)) << bad;
}

// While the pages still run the last batch, what comes meanwhile waits and
// then goes in one evaluation per window, in order, with a reply after the
// events sent before it; a page that never finishes holds the others back
// only for a short while, and nothing is lost.
TEST(FrameBridge, EventsWaitForThePagesToFinishTheLastBatch) {
    FrameHarness h;
    (void)h.fake->create_window({"settings", "corvanta-app://localhost/settings.html", "Corvanta Settings"});
    ASSERT_TRUE(h.call("main", "plugin:event|listen", R"({"event":"claude:stream"})").contains("ok"));
    ASSERT_TRUE(h.call("settings", "plugin:event|listen", R"({"event":"claude:stream"})").contains("ok"));
    h.fake->hold_evaluations = true;
    auto scripts = [&] { return h.fake->evaluated().size(); };

    (void)h.frame->emit("claude:stream", Json(0));
    h.fake->drain();
    const std::size_t first = scripts();
    for (int i = 1; i <= 50; ++i) (void)h.frame->emit("claude:stream", Json(i));
    HeldAnswer quick;
    call_answering_at_once(h, quick);
    const auto& answer = quick.text;
    const std::size_t& scripts_at_answer = quick.scripts_then;
    for (int i = 51; i <= 100; ++i) (void)h.frame->emit("claude:stream", Json(i));
    h.fake->drain();
    EXPECT_EQ(scripts(), first) << "sent while the pages were still busy";
    EXPECT_FALSE(answer) << "the answer overtook events sent before it";

    // Both pages finish: 1-50 to each window, the answer, then 51-100.
    EXPECT_EQ(h.fake->finish_evaluations(), 2u);
    h.fake->drain();
    EXPECT_EQ(answer.value_or(""), R"({"ok":null})");
    EXPECT_EQ(scripts_at_answer, first + 2);
    EXPECT_EQ(scripts(), first + 4);

    // The pages stop finishing: they are waited for no longer than a short
    // while, then the next flush goes ahead anyway.
    EXPECT_EQ(h.fake->finish_evaluations(), 4u);
    (void)h.frame->emit("claude:stream", Json(101));
    h.fake->drain();
    (void)h.frame->emit("claude:stream", Json(102));
    h.fake->drain();
    h.fake->run_later();
    const std::size_t held = scripts();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    h.fake->run_later();
    EXPECT_EQ(scripts(), held + 2) << "a page that never finishes held the others back";
    h.fake->hold_evaluations = false;
    (void)h.frame->emit("claude:stream", Json(103));
    h.fake->drain();
    h.fake->finish_evaluations();  // late ends of given-up evaluations change nothing
    (void)h.frame->emit("claude:stream", Json(104));
    h.fake->drain();

    for (const char* label : {"main", "settings"}) {
        auto got = deliveries(*h.fake, label);
        ASSERT_EQ(got.size(), 105u) << label;
        for (int i = 0; i <= 104; ++i) EXPECT_EQ(got[i][2], Json(i)) << label;
    }

    // However much waits, one evaluation stays a few kilobytes; a larger
    // event goes alone.
    const std::size_t before = scripts();
    h.fake->hold_evaluations = true;
    (void)h.frame->emit("claude:stream", Json("first"));
    h.fake->drain();
    for (int i = 0; i < 300; ++i) (void)h.frame->emit("claude:stream", Json(std::string(100, 'x')));
    (void)h.frame->emit("claude:stream", Json(std::string(10000, 'y')));
    (void)h.frame->emit("claude:stream", Json("after"));
    h.fake->drain();
    h.fake->finish_evaluations();
    h.fake->drain();
    const auto all = h.fake->evaluated();
    std::size_t large = 0;
    for (std::size_t i = before; i < all.size(); ++i) {
        if (all[i].second.size() <= 3200) continue;
        ++large;
        EXPECT_NE(all[i].second.find(std::string(10000, 'y')), std::string::npos);
        EXPECT_EQ(all[i].second.find("xxx"), std::string::npos) << "the large event did not go alone";
    }
    EXPECT_EQ(large, 2u);  // to each window once
    EXPECT_GT(all.size() - before, 20u);
    EXPECT_EQ(deliveries(*h.fake, "main").size(), 105u + 303u);
    EXPECT_EQ(deliveries(*h.fake, "main").back()[2], "after");
}

// Events that follow a flush closely wait for the interval and then go in one
// evaluation; the first after a quiet spell goes at once; a reply never waits,
// and takes the waiting events with it, before it, in order.
TEST(FrameBridge, EventsCloseToAFlushGoTogetherAndRepliesDoNotWait) {
    FrameHarness h({"corvanta"}, std::chrono::minutes(10));
    auto scripts = [&] { return h.fake->evaluated().size(); };
    const std::size_t start = three_events_waiting(h);
    h.fake->run_later();
    EXPECT_EQ(scripts(), start + 2) << "the waiting events did not go in one evaluation";

    (void)h.frame->emit("claude:stream", Json(4));
    HeldAnswer quick;
    call_answering_at_once(h, quick);
    const auto& answer = quick.text;
    const std::size_t& scripts_at_answer = quick.scripts_then;
    h.fake->drain();
    EXPECT_EQ(answer.value_or(""), R"({"ok":null})") << "the reply waited for the interval";
    EXPECT_EQ(scripts_at_answer, start + 3) << "the waiting event did not go before the reply";
    h.fake->run_later();  // the flush that was waiting finds nothing left to send
    EXPECT_EQ(scripts(), start + 3);

    auto got = deliveries(*h.fake, "main");
    ASSERT_EQ(got.size(), 5u);
    for (int i = 0; i <= 4; ++i) EXPECT_EQ(got[i][2], Json(i));
}

// The answer of a call the page does not wait for goes at once and alone:
// the events waiting for the interval stay waiting, and go together when it
// has passed. A failure is answered the same way.
TEST(FrameBridge, UnawaitedAnswersGoAtOnceAndTakeNoEventsAlong) {
    FrameHarness h({"corvanta"}, std::chrono::minutes(10));
    auto scripts = [&] { return h.fake->evaluated().size(); };
    const std::size_t start = three_events_waiting(h);

    const std::string head = R"({"key":"test-key","href":"corvanta-app://localhost/index.html","awaited":false,)";
    const struct {
        std::string body;
        std::string answer;
    } cases[] = {
        {head + R"("cmd":"plugin:event|unlisten","args":{"event":"x","eventId":99}})", R"({"ok":null})"},
        {head + R"("cmd":"plugin:nothing|here","args":{}})",
         R"({"err":"Command plugin:nothing|here not allowed by ACL"})"},
    };
    for (const auto& c : cases) {
        HeldAnswer held;
        h.frame->on_message("main", c.body, [&](const std::string& a) {
            held.text = a;
            held.scripts_then = scripts();
        });
        h.fake->drain();
        EXPECT_EQ(held.text.value_or("(none)"), c.answer) << c.body;
        EXPECT_EQ(held.scripts_then, start + 1) << "the answer took the waiting events along: " << c.body;
        EXPECT_EQ(scripts(), start + 1) << c.body;
    }
    h.fake->run_later();
    EXPECT_EQ(scripts(), start + 2) << "the waiting events did not go together after the interval";
    auto got = deliveries(*h.fake, "main");
    ASSERT_EQ(got.size(), 4u);
    for (int i = 0; i <= 3; ++i) EXPECT_EQ(got[i][2], Json(i));
}

// A large body that the backend left on disk reaches the command as the same
// bytes, and an answer held in a file goes back as that file, not in memory.
TEST(FrameBridge, BodiesAndAnswersInFiles) {
    FrameHarness h;
    h.dispatcher->add_async("answer_in_file", [](App&, Args& args) -> Reply {
        // Reversed, after F when the bytes came in a file, M from memory.
        Bytes data;
        if (auto file = args.take_file("data")) {
            data.resize(static_cast<std::size_t>(file->size));
            if (files::read_at(file->fd.get(), data.data(), data.size(), 0) != static_cast<long long>(data.size()))
                return err("unreadable");
            data.push_back('F');
        } else {
            auto bytes = args.bytes("data");
            if (!bytes.ok()) return bytes.take_error();
            data = std::move(*bytes);
            data.push_back('M');
        }
        std::reverse(data.begin(), data.end());
        auto out = files::unnamed_temp_file(std::filesystem::temp_directory_path());
        if (!out.ok()) return out.take_error();
        (void)files::write_all(out->get(), std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        return reply_binary_file(files::FileBytes{std::move(*out), data.size()});
    });
    std::string every;
    for (int i = 0; i < 256 * 16; ++i) every += static_cast<char>(i % 251);
    auto on_disk = [&](BridgeRequest r) {
        auto file = files::unnamed_temp_file(std::filesystem::temp_directory_path());
        EXPECT_TRUE(file.ok());
        EXPECT_EQ(files::write_all(file->get(), every), 0);
        r.body.clear();
        r.body_file = std::make_shared<files::FileBytes>(files::FileBytes{std::move(*file), every.size()});
        return r;
    };
    auto read_answer = [](const SchemeResponse& r) {
        std::string out(r.body_file ? static_cast<std::size_t>(r.body_file->size) : 0, '\0');
        if (r.body_file) {
            EXPECT_EQ(files::read_at(r.body_file->fd.get(), out.data(), out.size(), 0), (long long)out.size());
        }
        return out;
    };

    // Read whole by a command that takes bytes.
    SchemeResponse echoed = h.request("main", on_disk(bridge_request("echo_bytes", "%7B%7D", "data", "")));
    EXPECT_EQ(echoed.status, 200);
    EXPECT_EQ(echoed.body, every);
    EXPECT_FALSE(echoed.body_file);

    // Taken as a file, and answered with one.
    SchemeResponse answered = h.request("main", on_disk(bridge_request("answer_in_file", "%7B%7D", "data", "")));
    EXPECT_EQ(answered.status, 200);
    EXPECT_EQ(answered.mime, "application/octet-stream");
    EXPECT_TRUE(answered.body.empty());
    EXPECT_EQ(read_answer(answered), "F" + std::string(every.rbegin(), every.rend()));

    // The message path reads the answer's file into its base64 form.
    EXPECT_EQ(h.call("main", "answer_in_file", R"({"data":[1,2,3]})"), Json({{"ok", {{"$bytes", "TQMCAQ=="}}}}));

    // A body on disk without a name is refused as one in memory is.
    SchemeResponse nameless = h.request("main", on_disk(bridge_request("echo_bytes", "%7B%7D", std::nullopt, "")));
    EXPECT_EQ(nameless.status, 400);
    EXPECT_EQ(nameless.body, R"({"err":"invalid args for command `echo_bytes`: bytes without a name"})");
}
