// A new user's first start in the real window, when the desktop lacks a part:
// a keyring without a default collection, no session bus at all, no network
// for the agent's installer, a browser that never brings the sign-in back.
// Each case shows the message the user can act on.
#include <gtest/gtest.h>

#include "support/library_standin.h"
#include "support/token_server.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

bool wait_text(UiSession& ui, const std::string& wanted, std::chrono::milliseconds timeout = 60s) {
    return wait_until([&] { return ui.page_text().find(wanted) != std::string::npos; }, timeout);
}

// Clicks the enabled button whose text is exactly text; whether there was one.
bool click(UiSession& ui, const std::string& text) {
    return ui.execute(
               "const b = [...document.querySelectorAll('button')].find(e => !e.disabled && "
               "e.textContent.trim() === " +
               quoted(text) + "); if (b) b.click(); return !!b;") == Json(true);
}

std::string id_token() {
    Json claims = {{"sub", "user-9"}, {"email", "kim@example.test"}, {"name", "Kim"}};
    return unsigned_token(claims);
}

// A desktop whose agent program is found (no installer runs) and whose
// identity service answers every code with a token set.
struct SignedOutStart {
    TokenServer service{token_endpoint("access-9", id_token(), "refresh-9")};
    Desktop desktop;

    SignedOutStart() { offline_with_agent(desktop, service.base_url(), service.base_url()); }
};

void shot(Desktop& desktop, const std::string& name) {
    fs::create_directories(ui_artifacts_dir() / "first-start");
    window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "first-start" / (name + ".png"));
}

}  // namespace

// The keyring daemon runs, but no default keyring was ever made: the sign-in
// that comes back cannot be kept, and the user reads what to do instead of
// the service's object path.
TEST(FirstStart, AKeyringWithoutADefaultCollectionSaysWhatToDo) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    SignedOutStart s;
    auto daemon = s.desktop.run("gnome-keyring-daemon", {"--start", "--components=secrets"});
    ASSERT_EQ(daemon.status, 0) << daemon.out;
    UiSession ui(s.desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_TRUE(wait_text(ui, "Log In / Sign Up")) << ui.page_text();
    Json login = ui.invoke("start_login");
    ASSERT_TRUE(login.contains("ok")) << login.dump();
    ASSERT_EQ(s.desktop.run_to_end({"corvanta://auth/callback?code=code-9"}), 0) << s.desktop.log();
    const std::string message =
        "Failed to store credentials: no keyring is available: create a default keyring (for example \"Login\" in "
        "Passwords and Keys) and unlock it";
    ASSERT_TRUE(wait_text(ui, message)) << ui.page_text() << "\n" << s.desktop.log();
    shot(s.desktop, "no-default-keyring");
    const std::string text = ui.page_text();
    EXPECT_EQ(text.find("/org/freedesktop"), std::string::npos) << text;
    EXPECT_NE(text.find("Log In / Sign Up"), std::string::npos) << text;
    // The service's own text is kept in the log for whoever looks into it.
    EXPECT_NE(s.desktop.log().find("/org/freedesktop/secrets/collection/login"), std::string::npos) << s.desktop.log();
}

// Started with no session bus: no keyring daemon is started behind the
// user's back (its prompt would cover the window); the start says once why no
// stored sign-in could be read, and a sign-in says why it cannot be kept.
TEST(FirstStart, WithoutASessionBusTheSignInSaysWhy) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    SignedOutStart s;
    s.desktop.set_env("DBUS_SESSION_BUS_ADDRESS", "");
    fs::create_directories(s.desktop.root() / "runtime");
    s.desktop.set_env("XDG_RUNTIME_DIR", (s.desktop.root() / "runtime").string());
    UiSession ui(s.desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    const std::string no_bus =
        "no keyring is available: there is no session bus. Start Corvanta in your desktop session (or under "
        "dbus-run-session) with gnome-keyring running and unlocked";
    const std::string read_failure = "Failed to read the stored sign-in: " + no_bus;
    ASSERT_TRUE(wait_text(ui, read_failure + ". Sign in again.")) << ui.page_text() << "\n" << s.desktop.log();
    // A later read fails the same way; the screen and the log say it once.
    EXPECT_EQ(ui.invoke("plugin:credentials|get"), Json({{"err", read_failure}}));
    EXPECT_EQ(count(ui.page_text(), read_failure), 1u) << ui.page_text();
    EXPECT_EQ(count(s.desktop.log(), read_failure), 1u) << s.desktop.log();
    shot(s.desktop, "no-session-bus");
    EXPECT_EQ(ui.invoke("plugin:credentials|set", {{"value", "{}"}}),
              Json({{"err", "Failed to store credentials: " + no_bus}}));
}

// The login page went to a browser that never came back: after a short wait
// the button can be used again, without a restart.
TEST(FirstStart, TheLoginButtonComesBackWhenTheBrowserDoesNot) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    SignedOutStart s;
    auto keyring = s.desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    UiSession ui(s.desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_TRUE(wait_text(ui, "Log In / Sign Up")) << ui.page_text();
    ASSERT_TRUE(click(ui, "Log In / Sign Up"));
    ASSERT_TRUE(wait_until([&] { return s.desktop.opened().size() == 1; }, 30s)) << s.desktop.log();
    ASSERT_TRUE(wait_text(ui, "Opening login page...", 10s)) << ui.page_text();
    ASSERT_TRUE(wait_until([&] { return click(ui, "Log In / Sign Up"); }, 60s)) << ui.page_text();
    EXPECT_TRUE(wait_until([&] { return s.desktop.opened().size() == 2; }, 30s)) << s.desktop.log();
}

// Offline, the agent's installer cannot download: the overlay says so, keeps
// the manual command readable, and Retry runs the installation again.
TEST(FirstStart, AnInstallerWithoutNetworkOffersRetry) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    // Nothing leaves the machine, and no agent program is found.
    desktop.set_env("https_proxy", "http://127.0.0.1:9");
    desktop.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_TRUE(wait_text(ui, "Installation Failed")) << ui.page_text() << "\n" << desktop.log();
    EXPECT_TRUE(wait_text(ui, "Failed to run installation command: download of ", 5s)) << ui.page_text();
    const std::string command = "curl -fsSL https://claude.ai/install.sh | bash";
    // Every word of the command stays on one line of the overlay.
    Json split = ui.execute(
        "const el = [...document.querySelectorAll('[data-testid=install-overlay] code')]"
        ".find(e => e.textContent === " +
        quoted(command) +
        "); if (!el) return null;"
        "const t = el.firstChild; const split = [];"
        "for (const m of t.data.matchAll(/\\S+/g)) { const r = document.createRange();"
        "r.setStart(t, m.index); r.setEnd(t, m.index + m[0].length);"
        "if (new Set([...r.getClientRects()].filter(b => b.width > 0).map(b => Math.round(b.top))).size > 1) "
        "split.push(m[0]); }"
        "return split;");
    EXPECT_EQ(split, Json::array()) << ui.page_text();
    shot(desktop, "installer-offline");
    const auto installs = [&] { return count(desktop.log(), "Installing Claude Code"); };
    const std::size_t before = installs();
    ASSERT_TRUE(click(ui, "Retry")) << ui.page_text();
    EXPECT_TRUE(wait_until([&] { return installs() > before; }, 30s)) << desktop.log();
    EXPECT_TRUE(wait_text(ui, "Installation Failed")) << ui.page_text();
}

// Nothing but this repository: the stand-ins' sign-in page takes a name, its
// redirect link comes back through a second launch, and the user is signed in
// on My Tools under that name, with the library answering.
TEST(LocalServices, TheStandInSignInPageLeadsToMyTools) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    // As `scripts/run.sh --local-services` starts them.
    NodeService services(desktop, fs::path(CORVANTA_SOURCE_DIR) / "scripts" / "local_services.mjs", {},
                         "local-services");
    const std::string identity = services.info().value("identity", ""), api = services.info().value("api", "");
    ASSERT_TRUE(!identity.empty() && !api.empty()) << services.output();
    offline_with_agent(desktop, identity, api);

    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_TRUE(wait_text(ui, "Log In / Sign Up")) << ui.page_text();
    ASSERT_TRUE(click(ui, "Log In / Sign Up"));
    ASSERT_TRUE(wait_until([&] { return !desktop.opened().empty(); }, 30s)) << desktop.log();
    const std::string authorize = desktop.opened().front();
    ASSERT_EQ(authorize.rfind(identity + "/oauth2/authorize?", 0), 0u) << authorize;

    // The browser's part: the page, the name, the redirect.
    httplib::Client browser(identity);
    auto form = browser.Get(authorize.substr(identity.size()));
    ASSERT_TRUE(form && form->status == 200) << (form ? form->body : "no answer");
    ASSERT_NE(form->body.find("stand-in"), std::string::npos) << form->body;
    const std::string marker = "name=\"code_challenge\" value=\"";
    const auto at = form->body.find(marker);
    ASSERT_NE(at, std::string::npos) << form->body;
    const std::string challenge =
        form->body.substr(at + marker.size(), form->body.find('"', at + marker.size()) - at - marker.size());
    auto signed_in = browser.Post("/login", httplib::Params{{"name", "Grace Hopper"}, {"code_challenge", challenge}});
    ASSERT_TRUE(signed_in && signed_in->status == 302) << (signed_in ? signed_in->body : "no answer");
    const std::string link = signed_in->get_header_value("Location");
    ASSERT_EQ(link.rfind("corvanta://auth/callback?code=", 0), 0u) << link;

    ASSERT_EQ(desktop.run_to_end({link}), 0) << desktop.log();
    ASSERT_TRUE(wait_text(ui, "My Tools")) << ui.page_text() << "\n" << desktop.log();
    // Signed in under the name given on the page (the first-run consent
    // prompt answered first).
    ASSERT_TRUE(wait_until([&] { return click(ui, "No Thanks"); }, 30s)) << ui.page_text();
    EXPECT_TRUE(wait_text(ui, "Grace")) << ui.page_text();
    shot(desktop, "local-services-my-tools");
}
