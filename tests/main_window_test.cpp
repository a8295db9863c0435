// The built main window in the real executable, driven by WebKitWebDriver:
// a signed-out start shows the sign-in screen; a sign-in redirect handed over
// by a second launch completes against a loopback identity service and the
// window shows My Tools with the tools the core lists.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/frame_harness.h"
#include "support/token_server.h"
#include "util/crypto.h"

using namespace corvanta;
using namespace corvanta::testing;
using namespace corvanta::testing::frame;
using namespace std::chrono_literals;
using json::Json;

namespace {

// A namespace-scope initialiser runs before main, so the desktop session is prepared before any
// test starts. The comma expression exists only to give the constant a value.
[[maybe_unused]] const bool session = (ensure_desktop_session(), true);

bool dist_built() { return fs::exists(fs::path(CORVANTA_SOURCE_DIR) / "dist" / "index.html"); }

// Binding to port 0 lets the kernel choose a free port, which getsockname then reads back. The
// socket is closed so that the driver can bind the same port itself. Returns 0 when either call
// fails.
int loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

std::string b64url(const std::string& s) {
    return crypto::base64url_encode(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// An identity token the core decodes (it does not check the signature).
std::string id_token() {
    Json claims = {{"sub", "user-7"}, {"email", "ada@example.test"}, {"given_name", "Ada"}, {"family_name", "Lovelace"}};
    // Three parts joined by dots, as a JWT requires. The given name Ada is later looked for in the
    // window.
    return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".c2ln";
}

// The parent folders are made first because an ofstream does not create them and would fail
// silently.
void write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
}

// The folder is workspaces, then host, then id. The script's extension follows the host: Ruby for
// SketchUp, Python otherwise.
void add_tool(const fs::path& data, const std::string& host, const std::string& id, const std::string& name) {
    fs::path dir = data / "workspaces" / host / id;
    Json meta = {{"name", name},
                 {"description", "Made for the window test"},
                 {"software_type", host},
                 {"created_at", "2026-01-02T03:04:05Z"},
                 {"updated_at", "2026-01-02T03:04:05Z"}};
    write(dir / "metadata.json", meta.dump(2));
    write(dir / (host == "sketchup" ? "tool.rb" : "tool.py"), "print('hi')\n");
}

// One WebDriver session of the application started with --automation.
class DriverSession {
public:
    // Does not throw on failure: each early return leaves the session id empty, which ok()
    // reports. The driver is started first, then polled, then asked for a session.
    explicit DriverSession(Desktop& desktop) : port_(loopback_port()), client_("127.0.0.1", port_) {
        driver_ = desktop.spawn("WebKitWebDriver", {"--port=" + std::to_string(port_)}, desktop.root() / "driver.out");
        client_.set_connection_timeout(5);
        client_.set_read_timeout(30);
        // A request converts to false while nothing listens on the port, so this waits until the
        // driver has started serving.
        if (!wait_until([&] { return static_cast<bool>(client_.Get("/status")); }, 30s)) return;
        Json caps = {{"capabilities",
                      {{"alwaysMatch",
                        {{"browserName", "Corvanta"},
                         {"webkitgtk:browserOptions",
                          {{"binary", binary_path()}, {"args", Json::array({"--automation"})}}}}}}}};
        auto created = client_.Post("/session", caps.dump(), "application/json");
        if (!created) return;
        auto doc = json::parse_strict(created->body);
        if (doc.ok() && (*doc)["value"].contains("sessionId")) id_ = (*doc)["value"]["sessionId"];
    }
    // The session is deleted while the driver can still answer, and only then is the driver
    // stopped. Waiting for it afterwards keeps it from staying behind as a zombie.
    ~DriverSession() {
        if (!id_.empty()) client_.Delete("/session/" + id_);
        if (driver_ > 0) {
            ::kill(driver_, SIGTERM);
            int st = 0;
            ::waitpid(driver_, &st, 0);
        }
    }
    bool ok() const { return !id_.empty(); }

    // The kind is "sync" or "async" and completes the request path. An async script reports
    // through a callback that WebDriver appends to the arguments; as none are passed, that is
    // arguments[0]. Failures come back as text or as the driver's error value, so callers check
    // the type.
    Json run(const std::string& kind, const std::string& script) {
        Json body = {{"script", script}, {"args", Json::array()}};
        auto r = client_.Post("/session/" + id_ + "/execute/" + kind, body.dump(), "application/json");
        if (!r) return Json("no answer");
        auto doc = json::parse_strict(r->body);
        return doc.ok() ? (*doc)["value"] : Json(r->body);
    }

    // The body can be null while a page loads, so the script falls back to an empty text. A
    // non-string answer is dumped so that it shows up in a failure message.
    std::string text() {
        Json t = run("sync", "return document.body ? document.body.innerText : '';");
        return t.is_string() ? t.get<std::string>() : t.dump();
    }

    // Waits until the page's text holds every one of the given texts.
    bool wait_text(const std::vector<std::string>& wanted, std::chrono::milliseconds timeout) {
        return wait_until(
            [&] {
                // Read once per attempt, so the wanted texts must all be on the page at the same
                // moment.
                std::string t = text();
                for (const auto& w : wanted)
                    if (t.find(w) == std::string::npos) return false;
                return true;
            },
            timeout);
    }

private:
    // Must stay declared before the client, whose initialiser uses it.
    int port_;
    httplib::Client client_;
    // Negative until the driver is spawned, which keeps the destructor from signalling a process
    // it does not own.
    pid_t driver_ = -1;
    std::string id_;
};

}  // namespace

TEST(MainWindow, SignedOutStartShowsLoginAndASecondLaunchSignsIn) {
    if (!dist_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    // The identity service and the cloud service on loopback.
    TokenServer service([](const httplib::Request& req, httplib::Response& res) {
        // The token request gets a full set of tokens; other paths get an empty JSON object, so
        // one server can play both services.
        if (req.path == "/oauth2/token") {
            Json tokens = {{"access_token", "access-1"},
                           {"id_token", id_token()},
                           {"refresh_token", "refresh-1"},
                           {"expires_in", 3600},
                           {"token_type", "Bearer"}};
            res.set_content(tokens.dump(), "application/json");
            return;
        }
        res.set_content("{}", "application/json");
    });

    Desktop desktop;
    // The daemon reads the password from its standard input and unlocks the keyring with it.
    auto keyring = desktop.run("gnome-keyring-daemon", {"--unlock", "--components=secrets"}, "test-password\n", 30s);
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    // Set before the driver is started, because the application is launched by the driver and
    // takes its environment from there.
    desktop.set_env("COGNITO_DOMAIN", service.base_url());
    desktop.set_env("API_BASE_URL", service.base_url());
    // Nothing leaves the machine: every other HTTPS request meets a closed port.
    desktop.set_env("https_proxy", "http://127.0.0.1:9");
    desktop.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    // An agent program that is found, so no installer runs.
    auto claude = desktop.root() / "bin" / "claude";
    write(claude, "#!/bin/sh\necho '2.0.0 (Claude Code)'\n");
    fs::permissions(claude, fs::perms::owner_all);
    // Both tools are on disk before the window opens, one for each script type.
    add_tool(desktop.data_dir(), "blender", "0b7c2f5e-3a1d-4c8e-9f6a-2b4d6e8f0a1c", "Stair Builder");
    add_tool(desktop.data_dir(), "sketchup", "6e1f3a5c-7b9d-4e2f-8a0c-1d3e5f7a9b2c", "Facade Grid");

    DriverSession driver(desktop);
    ASSERT_TRUE(driver.ok()) << corvanta::testing::read_file(desktop.root() / "driver.out");
    ASSERT_TRUE(driver.wait_text({"Welcome", "Log In / Sign Up"}, 60s)) << driver.text() << "\n" << desktop.log();
    // The tool list must be absent now, or finding it later would prove nothing about the sign-in.
    EXPECT_EQ(driver.text().find("My Tools"), std::string::npos);

    // The sign-in starts (keeping its verifier) as the button would start it.
    Json login = driver.run("async", "window.__corvanta.invoke('start_login').then(arguments[0], e => arguments[0]('ERR ' + e));");
    // A rejected call also resolves, as a string starting with "ERR", so it passes this check and
    // fails the address check below.
    ASSERT_TRUE(login.is_string()) << login.dump();
    // Searching backwards from position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(login.get<std::string>().rfind(service.base_url() + "/oauth2/authorize", 0), 0u) << login.dump();

    // The identity service's redirect arrives with a second launch.
    ASSERT_EQ(desktop.run_to_end({"corvanta://auth/callback?code=code-from-the-service"}), 0) << desktop.log();
    EXPECT_TRUE(driver.wait_text({"My Tools", "Stair Builder", "Facade Grid", "Ada"}, 60s))
        << driver.text() << "\n" << desktop.log();
    // The window text alone does not show where the sign-in came from; the recorded request shows
    // that the code from the link was exchanged.
    bool exchanged = false;
    for (const auto& r : service.requests())
        if (r.path == "/oauth2/token" && r.body.find("code=code-from-the-service") != std::string::npos) exchanged = true;
    EXPECT_TRUE(exchanged);
    // The one-time code never reaches the log.
    EXPECT_EQ(desktop.log().find("code-from-the-service"), std::string::npos);
}
