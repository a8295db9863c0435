// One user's journey through the real application, in the light and in the
// dark theme: sign-in through the callback link of a second launch, the
// first-run steps, the profile, a Blender tool built by a stand-in agent
// program, backups (create, change, restore), a plan run and its execution,
// publishing to the library stand-in and cloning back, the Blender loader
// installed and removed, and an update found, verified, installed and
// restarted into. Every service is a loopback stand-in started here; every
// screen is kept as a screenshot under build/ui-artifacts/journey/, its
// contrast measured and the accessibility engine run on it. Each
// theme runs in its own process and desktop session, as CTest runs them.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <thread>

#include "support/library_standin.h"
#include "support/loopback_server.h"
#include "support/minisign.h"
#include "support/ui_session.h"
#include "support/window_support.h"
#include "updater_service.h"

using namespace corvanta::testing::window_names;

namespace {

const fs::path kAgent = fs::path(CORVANTA_FIXTURES_DIR) / "journey" / "fake_agent.sh";

// Clicks the first element matching selector whose text, title or label is
// exactly text, inside the element `within` evaluates to; whether there was one.
std::string click(const std::string& text, const std::string& selector = "button",
                  const std::string& within = "document") {
    return "const root = " + within +
           "; if (!root) return false;"
           "const el = [...root.querySelectorAll(" +
           quoted(selector) +
           ")].find(e => !e.disabled && ("
           "e.textContent.trim() === " +
           quoted(text) + " || e.title === " + quoted(text) + " || e.getAttribute('aria-label') === " + quoted(text) +
           "));"
           "if (!el) return false; el.click(); return true;";
}

// Sets the value of a form field as typing or choosing would, so React sees it.
std::string fill(const std::string& selector, const std::string& value) {
    return "const el = document.querySelector(" + quoted(selector) +
           "); if (!el) return false;"
           "const proto = el instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype"
           " : el instanceof HTMLSelectElement ? HTMLSelectElement.prototype : HTMLInputElement.prototype;"
           "Object.getOwnPropertyDescriptor(proto, 'value').set.call(el, " +
           quoted(value) +
           ");"
           "el.dispatchEvent(new Event(el instanceof HTMLSelectElement ? 'change' : 'input', {bubbles: true}));"
           "return true;";
}

std::string has_text(const std::string& text) {
    return "(document.body && document.body.innerText.includes(" + quoted(text) + "))";
}

std::string tail(const std::string& text, std::size_t lines) {
    if (text.empty()) return text;
    std::size_t pos = text.size();
    for (std::size_t n = 0; n <= lines && pos != std::string::npos && pos > 0; ++n) pos = text.rfind('\n', pos - 1);
    return pos == std::string::npos ? text : text.substr(pos + 1);
}

// An application folder as the installer lays it out: the journey build of
// the executable (it trusts the build's release key and asks the loopback
// update host) with the keeper of its agent runs, prompts/, loaders/ and, when marked, the installation marker.
void lay_out_application(const fs::path& dir, bool marked) {
    fs::create_directories(dir);
    fs::copy_file(fs::path(CORVANTA_BINARY_DIR) / "corvanta_journey", dir / "corvanta");
    fs::copy_file(fs::path(CORVANTA_BINARY_DIR) / "corvanta-keeper", dir / "corvanta-keeper");
    for (const char* folder : {"prompts", "loaders"})
        fs::copy(fs::path(CORVANTA_SOURCE_DIR) / folder, dir / folder, fs::copy_options::recursive);
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it)
        if (it->path().filename() == "__pycache__") {
            fs::remove_all(it->path());
            it.disable_recursion_pending();
        }
    if (marked) write_file(dir / updates::kInstallMarker, "installed for the journey\n");
}

// The update host at the address the journey build asks, offering version
// 0.4.0 as a package signed with the build's release key. The address is
// fixed per build folder: wait while another run of this test holds it.
class UpdateHost {
public:
    explicit UpdateHost(const Desktop& desktop) {
        const fs::path work = desktop.root();
        const fs::path release = work / "release";
        lay_out_application(release, false);
        const fs::path package = work / kPackage;
        process_ok_ =
            desktop
                .run("tar",
                     {"--create", "--gzip", "--file=" + package.string(), "--directory=" + release.string(), "."}, {},
                     60s)
                .status == 0;
        MinisignKey key;
        key.secret_file = fs::path(CORVANTA_JOURNEY_DIR) / "release.key";
        key.public_file = fs::path(CORVANTA_JOURNEY_DIR) / "release.pub";
        const std::string signature =
            process_ok_ ? minisign_sign(key, package, false, std::string("version:0.4.0 file:") + kPackage) : "";
        const std::string base = "http://127.0.0.1:" + std::to_string(CORVANTA_JOURNEY_PORT);
        Json manifest = {
            {"version", "0.4.0"},
            {"notes", "Faster tools"},
            {"date", "2026-12-01T00:00:00Z"},
            {"platforms", {{updates::current_target(), {{"url", base + "/" + kPackage}, {"signature", signature}}}}}};
        const std::string manifest_text = manifest.dump();
        const std::string bytes = read_file(package);
        server_.Get("/latest.json", [manifest_text](const httplib::Request&, httplib::Response& res) {
            res.set_content(manifest_text, "application/json");
        });
        // Sent in pieces with pauses, so that the download lasts long enough
        // for the page to draw a percentage however loaded the machine is.
        server_.Get(std::string("/") + kPackage, [bytes](const httplib::Request&, httplib::Response& res) {
            res.set_content_provider(bytes.size(), "application/gzip",
                                     [bytes](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                                         if (offset > 0) std::this_thread::sleep_for(std::chrono::milliseconds(150));
                                         const std::size_t piece = std::min(length, bytes.size() / 10 + 1);
                                         return sink.write(bytes.data() + offset, piece);
                                     });
        });
        // The port is held alone (no SO_REUSEPORT), so that two runs never share it.
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        });
        bound_ = wait_until([&] { return server_.bind_to_port("127.0.0.1", CORVANTA_JOURNEY_PORT); },
                            std::chrono::seconds(120));
        if (bound_) thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    ~UpdateHost() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    bool ok() const { return process_ok_ && bound_; }

    static constexpr const char* kPackage = "corvanta-0.4.0.tar.gz";

private:
    httplib::Server server_;
    std::thread thread_;
    bool process_ok_ = false;
    bool bound_ = false;
};

// The identity service and the cloud API on one loopback address: the token
// exchange and the profile are answered here, the library routes go on to
// the library stand-in.
class CloudService {
public:
    explicit CloudService(const LibraryStandin& library) : library_(library.url()), token_(library.token(0)) {
        auto handler = [this](const httplib::Request& req, httplib::Response& res) { answer(req, res); };
        host_.server.Get(".*", handler);
        host_.server.Post(".*", handler);
        host_.server.Put(".*", handler);
        host_.server.Delete(".*", handler);
        host_.server.Options(".*", handler);
        host_.start();
    }

    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(host_.port()); }
    // The names the profile was saved with.
    std::string profile() const {
        std::lock_guard lock(mutex_);
        return profile_;
    }
    // The library requests that could not be passed on, one a line.
    std::string failed() const {
        std::lock_guard lock(mutex_);
        return failed_;
    }

private:
    void answer(const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/oauth2/token") {
            res.set_content(token_set(token_, token_, "journey-refresh"), "application/json");
            return;
        }
        if (req.path == "/user/profile" && req.method == "PUT") {
            auto body = json::parse_strict(req.body);
            Json in = body.ok() && body->is_object() ? *body : Json::object();
            const std::string given = in.value("givenName", ""), family = in.value("familyName", "");
            {
                std::lock_guard lock(mutex_);
                profile_ = given + " " + family;
            }
            Json out = {{"success", true},
                        {"message", "Profile updated"},
                        {"user", {{"id", "journey-user"}, {"givenName", given}, {"familyName", family}}}};
            res.set_content(out.dump(), "application/json");
            return;
        }
        // The library routes, their answers and CORS headers as the stand-in gives them.
        httplib::Client client(library_);
        client.set_read_timeout(30);
        httplib::Request forward;
        forward.method = req.method;
        forward.path = req.target;
        for (const auto& [name, value] : req.headers)
            if (name != "Host" && name != "Content-Length" && name != "REMOTE_ADDR" && name != "REMOTE_PORT" &&
                name != "LOCAL_ADDR" && name != "LOCAL_PORT")
                forward.headers.emplace(name, value);
        forward.body = req.body;
        auto r = client.send(forward);
        if (!r) {
            // Kept for a failure message: without CORS headers the page sees only "Load failed".
            std::lock_guard lock(mutex_);
            failed_ += req.method + " " + req.target + ": " + httplib::to_string(r.error()) + "\n";
            res.status = 502;
            return;
        }
        res.status = r->status;
        for (const auto& [name, value] : r->headers)
            if (name.rfind("Access-Control-", 0) == 0) res.set_header(name, value);
        res.set_content(r->body, r->get_header_value("Content-Type"));
    }

    std::string library_;
    std::string token_;
    LoopbackServer host_;
    mutable std::mutex mutex_;
    std::string profile_;
    std::string failed_;
};

class JourneyWindow : public ::testing::TestWithParam<std::string> {
protected:
    bool dark() const { return GetParam() == "dark"; }

    // The page text, the log's end, the driver's and the application's output
    // and what the services said, for a failure message.
    std::string why() {
        std::string text;
        if (ui) text = ui->page_text();
        return "\n--- page ---\n" + text + "\n--- log ---\n" + tail(desktop.log(), 40) +
               (ui ? "\n--- driver and application output ---\n" + tail(ui->output(), 40) : "") +
               (services ? "\n--- services ---\n" + services() : "");
    }
    bool wait(const std::string& expression, std::chrono::milliseconds timeout = 60s) {
        return !ui->wait_for(expression, timeout).is_null();
    }
    bool run(const std::string& script) { return ui->execute(script) == Json(true); }
    // Keeps a screenshot of the window titled title as <theme>-<nn>-<name>.png,
    // once two grabs in a row show the same pixels (the page has painted).
    void shot(const std::string& name, const std::string& title = "Corvanta") {
        ++shots_;
        auto dir = ui_artifacts_dir() / "journey";
        fs::create_directories(dir);
        const fs::path png =
            dir / (GetParam() + "-" + (shots_ < 10 ? "0" : "") + std::to_string(shots_) + "-" + name + ".png");
        auto pixels = [&] { return desktop.run("identify", {"-format", "%#", png.string()}, {}, 20s).out; };
        std::string last;
        for (int i = 0; i < 10; ++i) {
            if (window_screenshot(desktop, title, png, 30s) <= 20) {
                ADD_FAILURE() << "no screenshot of " << title << " for " << name;
                return;
            }
            std::string now = pixels();
            if (now == last) break;
            last = now;
            std::this_thread::sleep_for(200ms);
        }
        check_contrast(png);
        check_accessibility(name);
    }
    // The accessibility engine on the screen as shown: no violation of any
    // impact (serious and critical ones, colour contrast, and the moderate
    // rules of headings and landmarks alike). The counts of every screen are
    // kept beside the screenshots.
    void check_accessibility(const std::string& name) {
        // Rules that the design cannot meet, each with why: none.
        static const std::vector<std::string> unmet = {};
        Json found = ui->axe_violations();
        if (!found.is_array()) {
            ADD_FAILURE() << "no accessibility check of " << name << ": " << found.dump();
            return;
        }
        std::map<std::string, int> by_impact;
        std::string listed, failing;
        for (const auto& v : found) {
            const std::string id = v.value("id", ""), impact = v.value("impact", "");
            ++by_impact[impact];
            listed += " " + id + "(" + impact + ")";
            if (std::find(unmet.begin(), unmet.end(), id) != unmet.end()) continue;
            failing += "\n  " + id + " (" + impact + ") at " + v["nodes"].dump();
        }
        std::ofstream counts(ui_artifacts_dir() / "journey" / (GetParam() + "-axe-counts.txt"), std::ios::app);
        counts << name << "\tcritical " << by_impact["critical"] << "\tserious " << by_impact["serious"]
               << "\tmoderate " << by_impact["moderate"] << "\tminor " << by_impact["minor"] << "\t" << listed << "\n";
        EXPECT_TRUE(failing.empty()) << name << ":" << failing;
    }
    // Measures every text, status dot and pressed toggle of the screenshot
    // against WCAG AA, and finds colour glyphs drawn as empty boxes.
    void check_contrast(const fs::path& png) {
        static const std::string collect = read_file(fs::path(CORVANTA_FIXTURES_DIR) / "contrast" / "collect.js");
        Json items = ui->execute(collect);
        if (!items.is_string()) {
            ADD_FAILURE() << "no contrast items for " << png << ": " << items.dump();
            return;
        }
        fs::path listed = png;
        listed.replace_extension(".json");
        write_file(listed, items.get<std::string>());
        auto checked =
            desktop.run("python3",
                        {(fs::path(CORVANTA_SOURCE_DIR) / "tests" / "support" / "contrast_check.py").string(),
                         png.string(), listed.string()},
                        {}, 120s);
        EXPECT_EQ(checked.status, 0) << png.filename().string() << ":\n" << checked.out;
    }
    Json tools() {
        Json listed = ui->invoke("load_all_tools");
        return listed.contains("ok") ? listed["ok"] : Json::array();
    }
    std::string tool_code(const std::string& id) {
        Json file = ui->invoke("read_workspace_tool", {{"workspaceId", id}, {"softwareType", "blender"}});
        return file.contains("ok") ? file["ok"].value("code", "") : file.dump();
    }
    // Types a request into the chat, sends it and waits for the run to save the tool.
    void build(const std::string& request) {
        const std::size_t before = saved_messages();
        ASSERT_NO_FATAL_FAILURE(send(request));
        ASSERT_TRUE(wait_until([&] { return saved_messages() > before; }, 90s)) << why();
    }
    void send(const std::string& request) {
        ASSERT_TRUE(run(fill("[data-testid=chat-input]", request))) << why();
        ASSERT_TRUE(wait(
            "[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Send')?.disabled === false",
            10s))
            << why();
        ASSERT_TRUE(run(click("Send"))) << why();
    }
    std::size_t saved_messages() {
        Json n = ui->execute(
            "return [...document.querySelectorAll('[data-testid=message]')]"
            ".filter(m => m.innerText.includes('✅ Tool \"Journey Cubes\" saved successfully')).length;");
        return n.is_number() ? n.get<std::size_t>() : 0;
    }

    Desktop desktop;
    std::unique_ptr<UiSession> ui;
    int shots_ = 0;
    // The loopback services' own account, once the test has them.
    std::function<std::string()> services;
};

TEST_P(JourneyWindow, FromSignInToARestartIntoAnUpdate) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    // The user's library token: a super administrator without a name yet.
    Json seed = {{"tokens", Json::array({{{"email", "grace@example.test"}, {"custom:isSuperAdmin", "true"}}})}};
    LibraryStandin library(desktop, seed);
    ASSERT_TRUE(library.ok()) << read_file(desktop.root() / "library-standin.out");
    CloudService cloud(library);
    services = [&] {
        return "not passed on to the library:\n" + cloud.failed() + "library stand-in's output:\n" +
               tail(read_file(desktop.root() / "library-standin.out"), 20);
    };
    desktop.set_env("COGNITO_DOMAIN", cloud.base_url());
    desktop.set_env("API_BASE_URL", cloud.base_url());
    // Nothing leaves the machine: every other HTTPS request meets a closed port.
    desktop.set_env("https_proxy", "http://127.0.0.1:9");
    desktop.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    desktop.set_env("ANTHROPIC_API_KEY", "journey-key-not-used");
    fs::copy_file(kAgent, desktop.root() / "bin" / "claude");
    // Blender 4.2 is present, without the loader.
    const fs::path blender = desktop.root() / "xdg-config" / "blender" / "4.2";
    fs::create_directories(blender);
    // The Blender on PATH is that 4.2, not whatever this machine has installed.
    write_file(desktop.root() / "bin" / "blender", "#!/bin/sh\necho 'Blender 4.2.0'\n");
    fs::permissions(desktop.root() / "bin" / "blender", fs::perms::owner_all);
    if (dark()) {
        desktop.set_env("GTK_THEME", "Adwaita:dark");
        write_file(desktop.root() / "xdg-config" / "gtk-3.0" / "settings.ini",
                   "[Settings]\ngtk-application-prefer-dark-theme=1\n");
    }

    // Started from an installed application folder, so that it may update itself.
    const fs::path app = desktop.root() / "apps" / "corvanta";
    lay_out_application(app, true);
    write_file(app / "only-in-this-version.txt", "0.3.0\n");

    fs::create_directories(ui_artifacts_dir() / "journey");
    fs::remove(ui_artifacts_dir() / "journey" / (GetParam() + "-axe-counts.txt"));
    ui = std::make_unique<UiSession>(desktop, (app / "corvanta").string());
    ASSERT_FALSE(ui->failed()) << ui->error();

    // ---- signed out: the sign-in screen; the button opens the hosted sign-in page.
    ASSERT_TRUE(wait(has_text("Welcome") + " && " + has_text("Log In / Sign Up"))) << why();
    EXPECT_EQ(ui->execute("return matchMedia('(prefers-color-scheme: dark)').matches;"), Json(dark()));
    shot("sign-in");
    ASSERT_TRUE(run(click("Log In / Sign Up"))) << why();
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& o : desktop.opened())
                if (o.rfind(cloud.base_url() + "/oauth2/authorize", 0) == 0) return true;
            return false;
        },
        30s))
        << why();
    // The identity service's redirect arrives with a second launch.
    ASSERT_EQ(desktop.run_to_end({"corvanta://auth/callback?code=journey-code"}), 0) << why();

    // ---- first run: the profile (no name yet), then the analytics question.
    ASSERT_TRUE(wait(has_text("Complete Your Profile"))) << why();
    shot("profile");
    ASSERT_TRUE(run(fill("input[placeholder='Enter your first name']", "Grace"))) << why();
    ASSERT_TRUE(run(fill("input[placeholder='Enter your last name']", "Hopper"))) << why();
    ASSERT_TRUE(run(click("Continue"))) << why();
    ASSERT_TRUE(wait("!" + has_text("Complete Your Profile"))) << why();
    EXPECT_EQ(cloud.profile(), "Grace Hopper");
    ASSERT_TRUE(wait(has_text("Help Improve Corvanta"))) << why();
    shot("consent");
    ASSERT_TRUE(run(click("No Thanks"))) << why();
    ASSERT_TRUE(wait("!" + has_text("Help Improve Corvanta"))) << why();
    // The first run chose the managed mode.
    EXPECT_EQ(ui->invoke("get_current_claude_mode"), Json({{"ok", "managed"}}));
    ASSERT_TRUE(wait(has_text("My Tools") + " && " + has_text("Grace"))) << why();
    shot("my-tools-empty");

    // ---- settings: the user's own key (BYOK) for the agent.
    const std::string main_handle = ui->current_window();
    ASSERT_TRUE(run("document.querySelector('[aria-label$=\"User menu\"]').click(); return true;")) << why();
    ASSERT_TRUE(
        wait("(() => { const b = [...document.querySelectorAll('[role=menuitem]')]"
             ".find(e => e.textContent.trim() === 'Settings'); if (b) b.click(); return !!b; })()",
             30s))
        << why();
    std::string settings_handle;
    ASSERT_TRUE(wait_until(
        [&] {
            for (const auto& h : ui->window_handles())
                if (h != main_handle) settings_handle = h;
            return !settings_handle.empty();
        },
        60s))
        << why();
    ASSERT_TRUE(ui->switch_to_window(settings_handle));
    ASSERT_TRUE(wait("document.querySelector('[data-testid=mode-managed] input')?.checked")) << why();
    ASSERT_TRUE(run("document.querySelector('[data-testid=mode-byok] input').click(); return true;"));
    ASSERT_TRUE(wait("document.querySelector('[data-testid=mode-byok] input').checked && !" + has_text("Saving...")))
        << why();
    shot("settings-byok", "Corvanta Settings");
    ASSERT_TRUE(ui->switch_to_window(main_handle));
    EXPECT_TRUE(wait_until([&] { return ui->invoke("get_current_claude_mode") == Json({{"ok", "byok"}}); }, 30s));

    // ---- a Blender tool built in the chat.
    ASSERT_TRUE(run(click("Generate"))) << why();
    ASSERT_TRUE(wait("document.querySelector('[data-testid=software-picker]')")) << why();
    shot("software-picker");
    ASSERT_TRUE(run(click("Blender"))) << why();
    ASSERT_TRUE(wait("document.querySelector('[data-testid=chat-title]')?.textContent === 'New Blender Tool'"))
        << why();
    ASSERT_NO_FATAL_FAILURE(build("A grid of cubes"));
    shot("chat-saved");
    Json listed = tools();
    ASSERT_EQ(listed.size(), 1u) << listed.dump();
    const std::string id = listed[0][0];
    const std::string first_code = tool_code(id);
    ASSERT_NE(first_code.find("primitive_cube_add(location=(x * 3, y * 3, 0))"), std::string::npos) << first_code;

    // ---- My Tools lists it; its menu opens it again in the chat.
    ASSERT_TRUE(run(click("My Tools"))) << why();
    ASSERT_TRUE(wait("document.querySelector('main')?.innerText.includes('Journey Cubes')", 30s)) << why();
    shot("my-tools");
    // The tool's menu and its delete dialog; Escape cancels it and gives the
    // focus back to the menu's button.
    const std::string actions = "document.querySelector('[aria-label=\"Tool actions\"]')";
    const std::string delete_dialog = "document.querySelector('[role=dialog][aria-label=\"Delete Tool\"]')";
    ASSERT_TRUE(run(actions + ".click(); return true;")) << why();
    ASSERT_TRUE(wait(
        "[...document.querySelectorAll('li > button')].some(b => b.textContent.trim() === 'Delete' && b.offsetParent)"))
        << why();
    shot("tool-actions");
    ASSERT_TRUE(run(click("Delete", "li > button"))) << why();
    ASSERT_TRUE(wait(delete_dialog)) << why();
    shot("delete-tool");
    ASSERT_TRUE(
        run("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}));"
            "return true;"))
        << why();
    ASSERT_TRUE(wait("!" + delete_dialog)) << why();
    EXPECT_TRUE(wait("document.activeElement?.getAttribute('aria-label') === 'Tool actions'", 10s))
        << ui->execute("return document.activeElement?.outerHTML.slice(0, 200);").dump();
    ASSERT_TRUE(run(actions + ".click(); return true;")) << why();
    ASSERT_TRUE(run(click("Edit Tool"))) << why();
    ASSERT_TRUE(wait("document.querySelector('[data-testid=chat-title]')?.textContent === 'Journey Cubes'")) << why();

    // ---- backups: enabled (the tool as made is the first), one created
    // after a change, then restored after another change.
    ASSERT_TRUE(run(click("Show Backup History"))) << why();
    ASSERT_TRUE(wait(has_text("Enable Version Backups"))) << why();
    shot("backups-off");
    ASSERT_TRUE(run(click("Enable Backups"))) << why();
    ASSERT_TRUE(wait("document.querySelectorAll('[data-testid=backup-entry]').length === 1 && " +
                     has_text("All changes saved")))
        << why();
    shot("backups-on");
    const std::string can_back_up =
        "[...document.querySelectorAll('[data-testid=backups-panel] button')]"
        ".some(b => b.textContent.trim() === 'Create Backup' && !b.disabled)";
    ASSERT_NO_FATAL_FAILURE(build("Make the cubes bigger"));
    const std::string bigger = tool_code(id);
    EXPECT_NE(bigger.find("size=4"), std::string::npos) << bigger;
    ASSERT_TRUE(wait(can_back_up, 30s)) << why();
    ASSERT_TRUE(run(click("Create Backup", "[data-testid=backups-panel] button"))) << why();
    ASSERT_TRUE(wait("document.querySelector('#backup-description')")) << why();
    ASSERT_TRUE(run(fill("#backup-description", "Bigger cubes"))) << why();
    shot("backup-create");
    ASSERT_TRUE(run(click("Create backup"))) << why();
    ASSERT_TRUE(wait("document.querySelectorAll('[data-testid=backup-entry]').length === 2 && " +
                     has_text("All changes saved")))
        << why();
    shot("backup-created");

    ASSERT_NO_FATAL_FAILURE(build("Make the cubes smaller"));
    EXPECT_NE(tool_code(id).find("size=1"), std::string::npos);
    ASSERT_TRUE(wait(can_back_up, 30s)) << why();
    shot("tool-changed");
    const std::string entry =
        "[...document.querySelectorAll('[data-testid=backup-entry]')]"
        ".find(e => e.innerText.includes('Bigger cubes'))";
    ASSERT_TRUE(run(click("Restore this version", "button", entry))) << why();
    ASSERT_TRUE(wait(has_text("Are you sure you want to restore \"Bigger cubes\"?"))) << why();
    shot("restore-confirm");
    ASSERT_TRUE(run(click("Restore", "[aria-label='Restore Backup'] button"))) << why();
    ASSERT_TRUE(wait_until([&] { return tool_code(id) == bigger; }, 60s)) << tool_code(id) << why();
    // The restore clears the chat.
    ASSERT_TRUE(wait("!document.querySelector('[data-testid=restoring]') && " + has_text("Start a conversation")))
        << why();
    shot("restored");

    // ---- a plan run: the plan card, then its execution.
    ASSERT_TRUE(run(click("Close Backups"))) << why();
    ASSERT_TRUE(run("document.querySelector('input[aria-label=\"Plan Mode\"]').click(); return true;")) << why();
    ASSERT_TRUE(wait("document.querySelector('[data-testid=builder-chat]')?.dataset.mode === 'plan'", 10s)) << why();
    ASSERT_NO_FATAL_FAILURE(send("Stack them"));
    ASSERT_TRUE(
        wait("document.querySelector('[data-testid=plan-card]')?.innerText.includes('Stack every cube two high')", 90s))
        << why();
    shot("plan-card");
    ASSERT_TRUE(run(click("Execute Plan", "[data-testid=plan-card] button"))) << why();
    ASSERT_TRUE(wait_until([&] { return tool_code(id).find("z * 2") != std::string::npos; }, 90s)) << why();
    ASSERT_TRUE(wait("!" + has_text("Executing..."), 60s)) << why();
    shot("plan-executed");

    // ---- published to the library, then cloned back.
    ASSERT_TRUE(run(click("Library"))) << why();
    ASSERT_TRUE(wait("document.querySelector('[data-testid=library-view]')?.dataset.claims === 'read'")) << why();
    ASSERT_TRUE(run(click("Upload Tool"))) << why();
    const std::string upload = "document.querySelector('[role=dialog][aria-label=\"Upload tool\"]')";
    ASSERT_TRUE(wait(upload + "?.querySelector('select')")) << why();
    ASSERT_TRUE(run(fill("[role=dialog][aria-label='Upload tool'] select", id))) << why();
    ASSERT_TRUE(
        wait(upload + ".querySelector('input[placeholder=\"e.g., Wall Generator\"]')?.value === 'Journey Cubes'", 10s))
        << why();
    ASSERT_TRUE(run(fill("[role=dialog][aria-label='Upload tool'] input[placeholder='e.g., 1.0.0']", "1.0.0")))
        << why();
    shot("library-upload");
    ASSERT_TRUE(run(click("Upload Tool", "button", upload))) << why();
    const std::string card =
        "[...document.querySelectorAll('[data-testid=library-card]')]"
        ".find(c => c.querySelector('h2')?.textContent === 'Journey Cubes')";
    ASSERT_TRUE(wait("!" + upload + " && !!" + card, 60s)) << why();
    shot("library-published");
    ASSERT_TRUE(run(click("Clone", "button", card))) << why();
    ASSERT_TRUE(wait(card + "?.innerText.includes('Cloned!')", 60s)) << why();
    shot("library-cloned");
    listed = tools();
    ASSERT_EQ(listed.size(), 2u) << listed.dump();
    std::string clone;
    for (const auto& pair : listed)
        if (pair[0] != id) clone = pair[0];
    EXPECT_EQ(tool_code(clone), tool_code(id)) << "the clone holds the published source";
    ASSERT_TRUE(run(click("My Tools"))) << why();
    ASSERT_TRUE(wait("document.querySelector('main')?.innerText.split('Journey Cubes').length - 1 === 2", 30s))
        << why();
    shot("my-tools-with-clone");

    // ---- the Blender loader installed into this user's Blender, then removed.
    ASSERT_TRUE(ui->switch_to_window(settings_handle));
    const std::string blender_row = "document.querySelector('[data-testid=loader-blender]')";
    const std::string blender_status = blender_row + "?.querySelector('[data-testid=loader-status]')?.textContent";
    ASSERT_TRUE(wait(blender_status + " === 'Not installed'")) << why();
    ASSERT_TRUE(run(click("Install", "button", blender_row))) << why();
    ASSERT_TRUE(wait(blender_status + " === '✓ Installed'")) << why();
    ui->execute(blender_row + ".scrollIntoView(); return true;");
    const fs::path loader = blender / "extensions" / "user_default" / "corvanta_loader";
    EXPECT_TRUE(fs::exists(loader / "blender_manifest.toml"));
    EXPECT_EQ(read_file(loader / "__init__.py"),
              read_file(fs::path(CORVANTA_SOURCE_DIR) / "loaders" / "blender" / "__init__.py"));
    shot("loader-installed", "Corvanta Settings");
    ASSERT_TRUE(run(click("Uninstall", "button", blender_row))) << why();
    ASSERT_TRUE(wait(blender_status + " === 'Not installed'")) << why();
    EXPECT_FALSE(fs::exists(loader));
    shot("loader-removed", "Corvanta Settings");

    // ---- an update: found, verified and installed, then the restart into it.
    UpdateHost host(desktop);
    ASSERT_TRUE(host.ok()) << "the update host could not be made or bound";
    ASSERT_TRUE(run(click("Check for updates"))) << why();
    ASSERT_TRUE(wait(has_text("v0.4.0 available"))) << why();
    ui->execute("document.querySelector('[aria-label=\"Check for updates\"]').scrollIntoView(); return true;");
    shot("update-available", "Corvanta Settings");
    // What the page hears of the download, and what it shows of it.
    ASSERT_TRUE(
        run("window.__percents = []; window.__shown = [];"
            "window.__corvanta.listen('updater:download-progress', e => window.__percents.push(e.payload.percent));"
            "new MutationObserver(() => { const t = document.querySelector('[data-testid=update-progress]')?.innerText;"
            " if (t && window.__shown.at(-1) !== t) window.__shown.push(t); })"
            ".observe(document.body, {subtree: true, childList: true, characterData: true}); return true;"))
        << why();
    ASSERT_TRUE(run(click("Download and install update"))) << why();
    ASSERT_TRUE(wait("document.querySelector('button[title=\"Restart to apply update\"]')", 120s)) << why();
    {
        Json percents = ui->execute("return window.__percents;");
        Json shown = ui->execute("return window.__shown;");
        ASSERT_TRUE(percents.is_array() && !percents.empty()) << percents.dump();
        double last = -1;
        for (const auto& p : percents) {
            EXPECT_GT(p.get<double>(), last) << percents.dump();
            last = p.get<double>();
        }
        EXPECT_EQ(last, 100.0) << percents.dump();
        // The percentage rose on screen: at least one figure below 100 before the installation step.
        bool rising = false;
        for (const auto& t : shown)
            if (t.get<std::string>().find("Downloading update: ") != std::string::npos) rising = true;
        EXPECT_TRUE(rising) << shown.dump();
    }
    shot("update-installed", "Corvanta Settings");
    EXPECT_FALSE(fs::exists(app / "only-in-this-version.txt")) << "the folder was replaced by the package";
    EXPECT_TRUE(fs::exists(app / updates::kInstallMarker));
    EXPECT_EQ(read_file(app / "corvanta"), read_file(fs::path(CORVANTA_BINARY_DIR) / "corvanta_journey"));
    auto pid = desktop.run("xdotool", {"search", "--name", "^Corvanta Settings$", "getwindowpid"}, {}, 10s);
    const pid_t app_pid = std::atoi(pid.out.c_str());
    ASSERT_GT(app_pid, 0) << pid.out;
    const std::size_t starts = count(desktop.log(), "Starting Corvanta in");
    // Clicked after the script returns: the restart ends this page and its session.
    ASSERT_TRUE(
        run("const b = document.querySelector('button[title=\"Restart to apply update\"]');"
            "if (!b) return false; setTimeout(() => b.click(), 100); return true;"))
        << why();
    // The same process runs the installed package from the start again.
    EXPECT_TRUE(wait_until([&] { return count(desktop.log(), "Starting Corvanta in") > starts; }, 60s)) << why();
    EXPECT_NE(desktop.log().find("Restarting the application"), std::string::npos);
    EXPECT_EQ(::kill(app_pid, 0), 0) << "the restarted application runs";
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(app_pid) + "/exe"), app / "corvanta");
    ui.reset();
    end_child(app_pid);
}

INSTANTIATE_TEST_SUITE_P(Themes, JourneyWindow, ::testing::Values("light", "dark"),
                         [](const auto& info) { return info.param; });

}  // namespace
