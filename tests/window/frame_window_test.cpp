// The real executable in a desktop session (dbus-run-session + xvfb-run):
// the embedded page, the page bridge, grants per window, events to both
// windows, the single-instance hand-over of links, and WebKitWebDriver.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/frame_harness.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

TEST(FrameWindow, StartsWithSetupRecordsAndShowsTheEmbeddedPage) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    desktop.set_env("UPDATE_ENDPOINT", "https://updates.example.test/latest.json");
    ASSERT_GT(desktop.start(), 0);
    ASSERT_TRUE(wait_until([&] { return desktop.log().find("Update endpoint: ") != std::string::npos; }, 60s))
        << desktop.log();
    std::string log = desktop.log();
    auto a = log.find("[corvanta_lib][INFO] Starting Corvanta in Production environment\n");
    auto b = log.find("[corvanta_lib][INFO] API base URL: ");
    auto c = log.find("[corvanta_lib][INFO] Update endpoint: https://updates.example.test/latest.json\n");
    ASSERT_NE(a, std::string::npos) << log;
    ASSERT_NE(b, std::string::npos) << log;
    ASSERT_NE(c, std::string::npos) << log;
    EXPECT_LT(a, b);
    EXPECT_LT(b, c);

    // The page draws its logo and texts: far more than the few colours of a
    // blank window.
    auto shot = desktop.root() / "main.png";
    int colours = 0;
    EXPECT_TRUE(wait_until([&] { return (colours = screenshot_colours(shot)) > 40; }, 60s))
        << "colours on screen: " << colours;
    EXPECT_TRUE(desktop.running());
}

TEST(FrameWindow, BridgeGrantsEventsAndSecondLaunch) {
    PageServer pages;
    Desktop desktop;
    ASSERT_GT(start_on_page(desktop, pages, "/bridge"), 0);

    auto bridge = pages.wait_result("main-bridge", 90s);
    ASSERT_TRUE(bridge) << desktop.log();
    const Json& m = *bridge;
    EXPECT_EQ(m["os"], "linux");
    EXPECT_TRUE(m["own"]["ok"].is_string()) << m.dump();
    EXPECT_EQ(m["missingArg"]["errType"], "string") << "errors reach the page as plain texts";
    EXPECT_NE(m["missingArg"]["err"].get<std::string>().find("log"), std::string::npos) << m.dump();
    EXPECT_NE(m["missingArg"]["err"].get<std::string>().find("log_to_terminal"), std::string::npos) << m.dump();
    EXPECT_EQ(m["unknown"]["err"], "Command no_such_command not found");
    EXPECT_EQ(m["aclRefused"]["err"], "Command plugin:log|log not allowed by ACL");
    EXPECT_EQ(m["updater"]["err"], "plugin:updater|check is not supported by this application")
        << "granted to main, so not refused by the grants";
    EXPECT_EQ(m["unsupported"]["err"], "plugin:menu|new is not supported by this application");
    EXPECT_EQ(m["version"]["ok"], "0.3.0");
    EXPECT_EQ(m["name"]["ok"], "Corvanta");
    // A same-origin child frame reaches no command: not on its own, not with a
    // key read from the shim's source, not through the page's shim.
    const Json& iframe = m["iframe"];
    EXPECT_EQ(iframe.dump().find("https://"), std::string::npos) << iframe.dump();
    for (const char* way : {"direct", "stolen"}) {
        const std::string text = iframe[way].dump();
        EXPECT_TRUE(text.find("accepted only") != std::string::npos || iframe[way] == "no-handler")
            << way << ": " << text;
    }
    EXPECT_EQ(iframe["keysFound"], 0) << iframe.dump();
    EXPECT_EQ(iframe["viaParent"]["err"], "Calls are accepted only from the application's own top-level page")
        << iframe.dump();
    EXPECT_EQ(m["sourceKeys"], 0) << "the bridge key stands in no function's source";
    EXPECT_TRUE(m["afterFrames"]["ok"].is_string()) << m["afterFrames"].dump();

    auto ready = pages.wait_result("main-ready", 60s);
    auto settings = pages.wait_result("settings-ready", 60s);
    ASSERT_TRUE(ready && settings) << desktop.log();
    EXPECT_EQ((*ready)["first"]["ok"], nullptr) << ready->dump();
    EXPECT_EQ((*ready)["second"]["ok"], nullptr) << ready->dump();
    EXPECT_EQ((*ready)["windows"]["ok"], Json::array({"main", "settings"})) << "one settings window";
    EXPECT_EQ((*settings)["updater"]["err"], "Command plugin:updater|check not allowed by ACL");
    EXPECT_TRUE((*settings)["own"]["ok"].is_string());
    EXPECT_EQ((*settings)["title"]["ok"], "Corvanta Settings");
    EXPECT_EQ(count(desktop.log(), "Opening settings window"), 2u);

    // A second launch hands over its links; only exact "corvanta://" ones count.
    const std::string callback = "corvanta://auth/callback?code=SIGNINCODE7f3a9&state=st4te";
    const std::string error_link = "corvanta://error?tool=Box%20Maker&error=Name%20missing";
    auto second = desktop.run_to_end({callback, "CORVANTA://x", "corvanta:/x", "xcorvanta://x", error_link});
    ASSERT_EQ(second, 0) << desktop.log();
    EXPECT_TRUE(desktop.running());
    ASSERT_EQ(desktop.run_to_end({"corvanta://done"}), 0);

    auto main_events = pages.wait_result("main-events", 60s);
    auto settings_events = pages.wait_result("settings-events", 60s);
    ASSERT_TRUE(main_events && settings_events) << desktop.log();
    Json links = Json::array({callback, error_link, "corvanta://done"});
    EXPECT_EQ((*main_events)["links"], links);
    EXPECT_EQ((*settings_events)["links"], links);
    Json seq = Json::array();
    for (int i = 0; i < 50; ++i) seq.push_back(i);
    seq.push_back("end");
    EXPECT_EQ((*main_events)["seq"], seq);
    EXPECT_EQ((*settings_events)["seq"], seq);

    std::string log = desktop.log();
    EXPECT_EQ(count(log, "Single instance received deep link: "), 3u) << log;
    EXPECT_NE(log.find("Single instance received deep link: corvanta://auth/callback?code=[REDACTED]&state=[REDACTED]"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("Single instance received deep link: corvanta://error?tool=[REDACTED]&error=[REDACTED]"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("SIGNINCODE7f3a9"), std::string::npos) << "the sign-in code reached the log";
    EXPECT_EQ(log.find("xcorvanta"), std::string::npos);

    // Leaving the app origin goes to the system browser, never into the window.
    ASSERT_TRUE(wait_until(
        [&] {
            auto o = desktop.opened();
            return std::find(o.begin(), o.end(), "https://example.com/navigated") != o.end() &&
                   std::find(o.begin(), o.end(), "https://example.com/new-window") != o.end();
        },
        30s));
    auto opened = desktop.opened();
    EXPECT_EQ(std::find(opened.begin(), opened.end(), "https://example.com/scripted"), opened.end());
    for (const auto& o : opened) EXPECT_EQ(o.find("localhost"), std::string::npos) << "a frame went to the browser";
    EXPECT_TRUE(wait_until(
        [&] { return desktop.log().find("Refused to load https://example.com/scripted") != std::string::npos; }, 30s));
    EXPECT_NE(desktop.log().find("Refused to load http://localhost:"), std::string::npos) << "the foreign frame";
    auto after = pages.wait_result("main-after-nav", 30s);
    ASSERT_TRUE(after);
    EXPECT_EQ((*after)["href"].get<std::string>().rfind(pages.origin(), 0), 0u) << after->dump();
    EXPECT_TRUE(desktop.running());
}

// The answer to a listen settles in the page after events the core sent just
// after it; such events still reach the listener, once each.
TEST(FrameWindow, EventsSentRightAfterAListenReachIt) {
    PageServer pages;
    Desktop desktop;
    ASSERT_GT(start_on_page(desktop, pages, "/early-events/"), 0);
    auto result = pages.wait_result("early-events", 120s);
    ASSERT_TRUE(result) << desktop.log();
    EXPECT_EQ((*result)["missed"], Json::array()) << result->dump();
}

TEST(FrameWindow, WebDriverStartsTheAppAndEvaluatesInTheMainWindow) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    int port = free_loopback_port();
    pid_t driver = desktop.spawn("WebKitWebDriver", {"--port=" + std::to_string(port)}, desktop.root() / "driver.out");
    ASSERT_GT(driver, 0);
    struct Reap {
        pid_t pid;
        ~Reap() { end_child(pid); }
    } reap{driver};

    httplib::Client client("127.0.0.1", port);
    // Each request waits for the driver's answer (starting the app, the page
    // drawing): under load that takes long, so only the test's own limit
    // bounds it, as it bounds the driver's own script wait.
    client.set_connection_timeout(5);
    client.set_read_timeout(240);
    ASSERT_TRUE(wait_until([&] { return static_cast<bool>(client.Get("/status")); }, 240s))
        << corvanta::testing::read_file(desktop.root() / "driver.out");

    Json caps = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "Corvanta"},
            {"timeouts", {{"script", 240000}, {"pageLoad", 240000}}},
            {"webkitgtk:browserOptions", {{"binary", binary_path()}, {"args", Json::array({"--automation"})}}}}}}}};
    auto created = client.Post("/session", caps.dump(), "application/json");
    ASSERT_TRUE(created);
    auto session = json::parse_strict(created->body);
    ASSERT_TRUE(session.ok() && (*session)["value"].contains("sessionId")) << created->body;
    std::string id = (*session)["value"]["sessionId"];

    auto execute = [&](const std::string& kind, const std::string& script) -> Json {
        Json body = {{"script", script}, {"args", Json::array()}};
        auto r = client.Post("/session/" + id + "/execute/" + kind, body.dump(), "application/json");
        if (!r) return Json("no answer");
        auto doc = json::parse_strict(r->body);
        return doc.ok() ? (*doc)["value"] : Json(r->body);
    };
    // The embedded page has drawn its first screen and reaches the core.
    Json status = execute("async", R"JS(
        const done = arguments[arguments.length - 1];
        const check = () => {
          if (!document.querySelector("#root button")) return setTimeout(check, 100);
          window.__corvanta.invoke("get_api_base_url").then(
            (url) => done(typeof url === "string" && url ? "ok" : "empty"), (e) => done(String(e)));
        };
        check();)JS");
    EXPECT_EQ(status, "ok");
    EXPECT_EQ(execute("sync", "return document.title;"), "Corvanta");
    EXPECT_EQ(execute("async", "window.__corvanta.invoke('plugin:window|title').then(arguments[0]);"), "Corvanta");

    // The driver's Close Window reaches the web view as its close request,
    // which closes the window: no window is left.
    auto closed = client.Delete("/session/" + id + "/window");
    ASSERT_TRUE(closed) << "the window did not close";
    auto remaining = json::parse_strict(closed->body);
    ASSERT_TRUE(remaining.ok()) << closed->body;
    EXPECT_EQ((*remaining)["value"], Json::array()) << closed->body;
    client.Delete("/session/" + id);
}

namespace {

// Finds a window by its title and sends it keys (no window manager runs, so
// the test gives it the input focus itself).
bool answer_dialog(Desktop& desktop, const std::string& title, const std::vector<std::string>& keys) {
    std::string id;
    bool found = wait_until(
        [&] {
            auto r = desktop.run("xdotool", {"search", "--name", "^" + title + "$"}, {}, 10s);
            if (r.status != 0 || r.out.empty()) return false;
            id = r.out.substr(0, r.out.find('\n'));
            return true;
        },
        60s);
    if (!found) return false;
    // The dialog maps a moment after its window exists; focus it until X agrees.
    if (!wait_until([&] { return desktop.run("xdotool", {"windowfocus", "--sync", id}, {}, 5s).status == 0; }, 20s))
        return false;
    std::this_thread::sleep_for(400ms);
    for (const auto& k : keys) {
        auto r = k.rfind("type:", 0) == 0 ? desktop.run("xdotool", {"type", "--delay", "20", k.substr(5)}, {}, 20s)
                                          : desktop.run("xdotool", {"key", "--clearmodifiers", k}, {}, 10s);
        if (r.status != 0) return false;
        // Pacing for the dialog's own widgets (the outcome is checked by the caller).
        std::this_thread::sleep_for(400ms);
    }
    return true;
}

}  // namespace

TEST(FrameWindow, CredentialsDialogsAndRestart) {
    PageServer pages;
    Desktop desktop;
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    auto image = desktop.root() / "tmp" / "picked.png";
    fs::copy_file(fs::path(CORVANTA_SOURCE_DIR) / "app-config" / "icons" / "32x32.png", image);
    ASSERT_GT(start_on_page(desktop, pages, "/services"), 0);
    pid_t pid = desktop.pid();

    auto cred = pages.wait_result("credentials", 90s);
    ASSERT_TRUE(cred) << desktop.log();
    EXPECT_EQ((*cred)["set"], Json({{"ok", nullptr}})) << cred->dump();
    EXPECT_EQ((*cred)["same"], true) << cred->dump();
    EXPECT_EQ((*cred)["del"], Json({{"ok", nullptr}}));
    EXPECT_EQ((*cred)["after"], Json({{"ok", nullptr}}));
    ASSERT_EQ((*cred)["parts"].size(), 3u);

    ASSERT_TRUE(answer_dialog(desktop, "Corvanta Question", {"Return"}));
    auto ask = pages.wait_result("ask", 60s);
    ASSERT_TRUE(ask);
    EXPECT_EQ(*ask, Json({{"ok", true}}));

    // Typing into the chooser can lose keys on a loaded machine: try again
    // while the dialog is still open.
    std::optional<Json> open;
    for (int attempt = 0; attempt < 4 && !open; ++attempt) {
        ASSERT_TRUE(
            answer_dialog(desktop, "Pick Test Image", {"ctrl+l", "ctrl+a", "type:" + image.string(), "Return"}));
        open = pages.wait_result("open", 15s);
    }
    ASSERT_TRUE(open);
    EXPECT_EQ((*open)["open"], Json({{"ok", image.string()}}));
    EXPECT_EQ((*open)["size"], 32) << "the picked image is shown through the asset scheme";

    // Restart: the same process starts again and is still the single instance.
    auto after = pages.wait_result("after-restart", 90s);
    ASSERT_TRUE(after) << desktop.log();
    EXPECT_EQ((*after)["marker"], "kept") << "local storage survives a restart";
    EXPECT_EQ(desktop.pid(), pid);
    EXPECT_TRUE(desktop.running());
    EXPECT_EQ(count(desktop.log(), "Starting Corvanta in Production environment"), 2u) << desktop.log();
    ASSERT_EQ(desktop.run_to_end({"corvanta://after-restart"}), 0);
    auto link = pages.wait_result("after-link", 60s);
    ASSERT_TRUE(link);
    EXPECT_EQ((*link)["link"], "corvanta://after-restart");
    EXPECT_TRUE(desktop.running());

    // Nothing of the token set reached a file of the data folder or the log.
    for (const auto& e : fs::recursive_directory_iterator(desktop.data_dir())) {
        if (!e.is_regular_file()) continue;
        std::string content = corvanta::testing::read_file(e.path());
        for (const auto& part : (*cred)["parts"])
            EXPECT_EQ(content.find(part.get<std::string>()), std::string::npos) << part << " in " << e.path();
    }
}

TEST(FrameWindow, WithoutASessionBusTheLockFileKeepsASecondPrimaryAway) {
    PageServer pages;
    Desktop desktop;
    desktop.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desktop.root() / "no-bus").string());
    ASSERT_GT(start_on_page(desktop, pages, "/bridge"), 0);
    ASSERT_TRUE(wait_until([&] { return desktop.log().find("Update endpoint: ") != std::string::npos; }, 60s))
        << desktop.log();
    EXPECT_EQ(desktop.run_to_end({"corvanta://x"}), 1);
    EXPECT_TRUE(desktop.running());
    EXPECT_EQ(count(desktop.log(), "Starting Corvanta in"), 1u);
}

TEST(FrameWindow, WithoutADisplayTheStartFailsWithStatus101) {
    Desktop desktop;
    desktop.set_env("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (desktop.root() / "no-bus").string());
    desktop.set_env("DISPLAY", "");
    EXPECT_EQ(desktop.run_to_end({}), 101);
}

TEST(FrameWindow, DesktopEntryRegistersTheUrlScheme) {
    Desktop desktop;
    auto script = fs::path(CORVANTA_SOURCE_DIR) / "scripts" / "install_desktop_entry.sh";
    auto odd = desktop.root() / "my $apps" / "corvanta";
    fs::create_directories(odd.parent_path());
    fs::copy_file(binary_path(), odd);
    auto r = desktop.run("bash", {script.string(), odd.string()}, {}, 60s);
    ASSERT_EQ(r.status, 0) << r.out;
    auto entry = corvanta::testing::read_file(desktop.root() / "xdg-data" / "applications" / "com.corvanta.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/corvanta;\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Exec=\"" + (desktop.root() / "my \\\\$apps" / "corvanta").string() + "\" %u\n"),
              std::string::npos)
        << entry;
    auto query = desktop.run("xdg-mime", {"query", "default", "x-scheme-handler/corvanta"}, {}, 30s);
    EXPECT_EQ(query.out, "com.corvanta.desktop\n");

    // A path with % cannot be named: GLib looks the program up before it
    // expands %%, so the entry would never run. It is refused and the entry
    // before it stays.
    auto percent = desktop.root() / "100%u" / "corvanta";
    fs::create_directories(percent.parent_path());
    fs::copy_file(binary_path(), percent);
    r = desktop.run("bash", {script.string(), percent.string()}, {}, 60s);
    EXPECT_NE(r.status, 0) << r.out;
    EXPECT_EQ(corvanta::testing::read_file(desktop.root() / "xdg-data" / "applications" / "com.corvanta.desktop"),
              entry);
}

// The page first reloads while hundreds of answers are in flight (they are
// dropped with the old document), then ends the process through the service.
TEST(FrameWindow, AnswersToAGoneDocumentAreDroppedAndExitEndsTheProcess) {
    PageServer pages;
    Desktop desktop;
    desktop.set_env("CORVANTA_DEV_URL", pages.origin() + "/exit");
    EXPECT_EQ(desktop.run_to_end({}, 90s), 7) << desktop.log();
    auto exiting = pages.wait_result("exiting", 1s);
    ASSERT_TRUE(exiting);
    EXPECT_TRUE((*exiting)["alive"]["ok"].is_string()) << exiting->dump();
}
