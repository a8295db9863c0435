// Sign-ins through a browser in the real window: the login button hands the
// sign-in page to the desktop's handler, a stand-in browser follows the
// loopback identity service's redirect by launching the program a second
// time, as a desktop does for a corvanta:// link, and the running instance
// completes the sign-in. The stand-in browser stays in the foreground, as a
// browser started by xdg-open without a detected desktop does, and it waits
// long enough that the page sends nothing for a while (the web engine then
// drops the script context it made for the page's messages).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <fstream>
#include <optional>
#include <sstream>

#include "support/token_server.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

void write_program(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text;
    fs::permissions(p, fs::perms::owner_all);
}

// Clicks the first element matching selector whose text is `text`.
std::string click(const std::string& selector, const std::string& text) {
    return "(() => { const e = [...document.querySelectorAll('" + selector +
           "')].find(e => e.textContent.trim() === '" + text + "'); if (e) e.click(); return !!e; })()";
}

// The identity service: the authorize page redirects to the application with
// a new code each time, the token endpoint exchanges it, the logout page
// redirects to the sign-out link.
TokenServer identity_service(std::atomic<int>& codes) {
    return TokenServer([&codes, tokens = token_endpoint("access-1", ada_id_token(), "refresh-1")](
                           const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/oauth2/authorize") {
            res.status = 302;
            res.set_header("Location", "corvanta://auth/callback?code=browser-code-" + std::to_string(++codes));
            return;
        }
        if (req.path == "/logout") {
            res.status = 302;
            res.set_header("Location", "corvanta://auth/logout");
            return;
        }
        tokens(req, res);
    });
}

// A desktop for the sign-in: the identity service, an agent program that is
// found, an unlocked keyring.
void prepare(Desktop& desktop, const TokenServer& service) {
    // The keyring daemon of an earlier test on this bus keeps its files in
    // that test's home, which is gone: end it (a daemon of this bus session,
    // started by that test), so that the next unlock starts one here.
    auto owner = desktop.run(
        "gdbus", {"call", "--session", "--dest", "org.freedesktop.DBus", "--object-path", "/org/freedesktop/DBus",
                  "--method", "org.freedesktop.DBus.GetConnectionUnixProcessID", "org.freedesktop.secrets"});
    if (owner.status == 0) {
        // The answer reads "(uint32 <pid>,)".
        const auto at = owner.out.find("uint32 ");
        const pid_t daemon = at == std::string::npos ? 0 : std::atoi(owner.out.c_str() + at + 7);
        if (daemon > 1) {
            ::kill(daemon, SIGTERM);
            wait_until([&] { return ::kill(daemon, 0) != 0; }, 10s);
        }
    }
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    offline_with_agent(desktop, service.base_url(), service.base_url());
}

// A browser in the foreground: it records its process id and address, shows
// the page for `browse` seconds, follows the redirect by launching the
// program with the link, and stays open for `stay` seconds.
std::string browser_script(Desktop& desktop, int browse, int stay) {
    std::string script = "#!/bin/sh\n";
    script += "echo \"$$ $1\" >> '" + (desktop.root() / "browser.txt").string() + "'\n";
    script += "sleep " + std::to_string(browse) + "\n";
    script += "to=$(curl -s --noproxy '*' -o /dev/null -w '%{redirect_url}' \"$1\")\n";
    script += "case \"$to\" in corvanta://auth/callback*) '" + program_under_test() + "' \"$to\" ;; esac\n";
    script += "sleep " + std::to_string(stay) + "\n";
    return script;
}

// Without a detected desktop xdg-open runs the browser itself, in the
// foreground: the stand-in does the same.
void browser_through_xdg_open(Desktop& desktop, int browse, int stay) {
    write_program(desktop.root() / "bin" / "fake-browser", browser_script(desktop, browse, stay));
    write_program(desktop.root() / "bin" / "xdg-open",
                  "#!/bin/sh\nexec '" + (desktop.root() / "bin" / "fake-browser").string() + "' \"$1\"\n");
}

// The browser as the desktop's default handler of web addresses, which GIO
// starts; xdg-open only records that it was asked.
void browser_as_default_handler(Desktop& desktop, int browse, int stay) {
    write_program(desktop.root() / "bin" / "fake-browser", browser_script(desktop, browse, stay));
    write_program(desktop.root() / "xdg-data" / "applications" / "fake-browser.desktop",
                  "[Desktop Entry]\nType=Application\nName=Fake Browser\nExec=" +
                      (desktop.root() / "bin" / "fake-browser").string() +
                      " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n");
    write_program(desktop.root() / "xdg-config" / "mimeapps.list",
                  "[Default Applications]\nx-scheme-handler/http=fake-browser.desktop\n"
                  "x-scheme-handler/https=fake-browser.desktop\n");
}

std::vector<std::pair<pid_t, std::string>> browsers(Desktop& desktop) {
    std::vector<std::pair<pid_t, std::string>> out;
    std::istringstream in(read_file(desktop.root() / "browser.txt"));
    for (std::string line; std::getline(in, line);) {
        auto blank = line.find(' ');
        if (blank != std::string::npos) out.emplace_back(std::stoi(line.substr(0, blank)), line.substr(blank + 1));
    }
    return out;
}

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Ends the stand-in browsers when a test ends, so that none launches the
// program after its instance is gone (it would become a new one).
struct EndBrowsers {
    Desktop& desktop;
    ~EndBrowsers() {
        for (const auto& [pid, url] : browsers(desktop)) ::kill(pid, SIGKILL);
    }
};

// After a test, its instance is gone before the next one starts: they share
// the session bus, where the application's name would still be taken.
struct AwaitEnd {
    Desktop& desktop;
    ~AwaitEnd() { wait_for_instances_to_end(desktop); }
};

}  // namespace

// Each test's desktop, ready for a sign-in (prepare); start() then starts the
// application. Its stand-in browsers end before its instance does, and the
// instance has ended before the next test starts.
class SignInThroughBrowser : public ::testing::Test {
protected:
    void SetUp() override {
        if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
        prepare(desktop, service);
    }

    ::testing::AssertionResult start() {
        ui.emplace(desktop, program_under_test());
        end_browsers.emplace(desktop);
        if (ui->failed()) return ::testing::AssertionFailure() << ui->error();
        return ::testing::AssertionSuccess();
    }

    // Whether the page comes to show every one of the texts; if not, the
    // page's text and the log say what it showed instead.
    ::testing::AssertionResult shows(const std::vector<std::string>& texts) {
        if (wait_text(*ui, texts, 90s)) return ::testing::AssertionSuccess();
        return ::testing::AssertionFailure() << ui->page_text() << "\n" << desktop.log();
    }

    // Clicks the login screen's button: true when there was one.
    Json click_login() { return ui->wait_for(click("button", "Log In / Sign Up"), 30s); }

    std::atomic<int> codes{0};
    TokenServer service = identity_service(codes);
    Desktop desktop;
    AwaitEnd await_end{desktop};
    std::optional<UiSession> ui;
    std::optional<EndBrowsers> end_browsers;
};

// Each sign-in leaves the page without a message for longer than the web
// engine keeps its script context, while the opener's answer to the page is
// still to come; the application must outlive all three.
TEST_F(SignInThroughBrowser, ThreeSignInsWithAForegroundBrowserWithoutACrash) {
    browser_through_xdg_open(desktop, 12, 15);
    ASSERT_TRUE(start());
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("sign-in " + std::to_string(round));
        ASSERT_TRUE(shows({"Welcome", "Log In / Sign Up"}));
        ASSERT_EQ(click_login(), true);
        ASSERT_TRUE(shows({"My Tools", "Ada"}));
        EXPECT_EQ(count(desktop.log(), "Successfully authenticated user"), std::size_t(round)) << desktop.log();
        // Held replies are answered once the browser is long gone.
        std::this_thread::sleep_for(22s);
        ASSERT_EQ(ui->execute("return 1 + 1;"), 2) << "the application went away\n" << desktop.log();
        ASSERT_EQ(ui->wait_for("(() => { const b = document.querySelector('[aria-label$=\"User menu\"]');"
                               " if (b) b.click(); return !!b; })()",
                               30s),
                  true);
        ASSERT_EQ(ui->wait_for(click("[role=menuitem]", "Logout"), 30s), true);
    }
    ASSERT_TRUE(shows({"Welcome", "Log In / Sign Up"}));
    EXPECT_EQ(count(desktop.log(), "Single instance received deep link: corvanta://auth/callback?code="), 3u)
        << desktop.log();
    EXPECT_EQ(desktop.log().find("did not answer"), std::string::npos) << desktop.log();
    EXPECT_EQ(ui->execute("return document.title;"), "Corvanta");
}

// The browser the sign-in page went to is the user's: it is neither ended
// nor waited for, and the login screen shows no complaint about it.
TEST_F(SignInThroughBrowser, AForegroundBrowserStillRunsAfterThirtySecondsAndTheScreenWaitsQuietly) {
    // The user never finishes in the browser.
    browser_through_xdg_open(desktop, 120, 0);
    ASSERT_TRUE(start());
    ASSERT_TRUE(shows({"Welcome", "Log In / Sign Up"}));
    ASSERT_EQ(click_login(), true);
    ASSERT_TRUE(wait_until([&] { return !browsers(desktop).empty(); }, 30s)) << desktop.log();
    const pid_t browser = browsers(desktop).front().first;
    EXPECT_EQ(browsers(desktop).front().second.rfind(service.base_url() + "/oauth2/authorize?", 0), 0u);
    std::this_thread::sleep_for(30s);
    EXPECT_TRUE(alive(browser)) << "the browser was ended\n" << desktop.log();
    EXPECT_EQ(ui->execute("return document.querySelectorAll('[role=alert]').length;"), 0) << ui->page_text();
    EXPECT_TRUE(wait_text(*ui, {"Welcome", "Log In / Sign Up"}, 10s)) << ui->page_text();
    window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "signin-browser-waiting.png");
}

// Where the desktop names a default browser, the toolkit's launcher starts
// it; xdg-open is not asked. The sign-in then completes through it.
TEST_F(SignInThroughBrowser, TheDesktopsDefaultBrowserIsStartedThroughTheToolkit) {
    browser_as_default_handler(desktop, 1, 5);
    ASSERT_TRUE(start());
    ASSERT_TRUE(shows({"Welcome", "Log In / Sign Up"}));
    ASSERT_EQ(click_login(), true);
    ASSERT_TRUE(shows({"My Tools", "Ada"}));
    ASSERT_EQ(browsers(desktop).size(), 1u);
    EXPECT_EQ(browsers(desktop).front().second.rfind(service.base_url() + "/oauth2/authorize?", 0), 0u);
    EXPECT_EQ(desktop.opened(), std::vector<std::string>{}) << "xdg-open was asked";
}

// A reply that waits longer than the web engine keeps the script context of
// the page's messages (a question to the user here; an agent run, a browser
// in the foreground elsewhere): meanwhile a sign-in comes back through a
// second launch, whose messages get a new context, and the held reply is
// answered afterwards. The application outlives every round.
TEST_F(SignInThroughBrowser, RepliesHeldPastTheEnginesScriptContextAreAnsweredWithoutACrash) {
    ASSERT_TRUE(start());
    ASSERT_TRUE(shows({"Welcome", "Log In / Sign Up"}));
    for (int round = 1; round <= 3; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const std::string title = "Held reply " + std::to_string(round);
        ASSERT_EQ(
            ui->execute("window.__held = null; window.__corvanta.invoke('plugin:dialog|message', {message: 'Wait', "
                        "title: '" +
                        title +
                        "'}).then(v => window.__held = 'ok:' + JSON.stringify(v), e => window.__held = 'err:' + e);"
                        " return true;"),
            true);
        // Nothing from the page for longer than the engine keeps its context.
        std::this_thread::sleep_for(12s);
        ASSERT_TRUE(ui->invoke("start_login").contains("ok"));
        ASSERT_EQ(desktop.run_to_end({"corvanta://auth/callback?code=held-" + std::to_string(round)}), 0)
            << desktop.log();
        ASSERT_TRUE(shows({"My Tools", "Ada"}));
        // The user answers the question now.
        std::string window;
        ASSERT_TRUE(wait_until(
            [&] {
                auto r = desktop.run("xdotool", {"search", "--name", "^" + title + "$"}, {}, 10s);
                window = r.out.substr(0, r.out.find('\n'));
                return r.status == 0 && !window.empty();
            },
            60s));
        ASSERT_TRUE(wait_until(
            [&] {
                return desktop.run("xdotool", {"windowfocus", "--sync", window}, {}, 5s).status == 0;
            },
            20s));
        std::this_thread::sleep_for(400ms);
        desktop.run("xdotool", {"key", "Return"}, {}, 10s);
        EXPECT_EQ(ui->wait_for("window.__held", 60s), "ok:null") << desktop.log();
        ASSERT_EQ(ui->execute("return 1 + 1;"), 2) << "the application went away\n" << desktop.log();
    }
    EXPECT_EQ(count(desktop.log(), "Successfully authenticated user"), 3u) << desktop.log();
}
