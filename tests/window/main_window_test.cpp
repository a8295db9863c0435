// The built main window in the real executable, driven by WebKitWebDriver:
// a signed-out start shows the sign-in screen; a sign-in redirect handed over
// by a second launch completes against a loopback identity service and the
// window shows My Tools with the tools the core lists.
#include <gtest/gtest.h>

#include "support/token_server.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

void add_tool(const fs::path& data, const std::string& host, const std::string& id, const std::string& name) {
    fs::path dir = data / "workspaces" / host / id;
    Json meta = {{"name", name},
                 {"description", "Made for the window test"},
                 {"software_type", host},
                 {"created_at", "2026-01-02T03:04:05Z"},
                 {"updated_at", "2026-01-02T03:04:05Z"}};
    write_file(dir / "metadata.json", meta.dump(2));
    write_file(dir / (host == "sketchup" ? "tool.rb" : "tool.py"), "print('hi')\n");
}

}  // namespace

TEST(MainWindow, SignedOutStartShowsLoginAndASecondLaunchSignsIn) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    // The identity service and the cloud service on loopback.
    TokenServer service(token_endpoint("access-1", ada_id_token(), "refresh-1"));

    Desktop desktop;
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    // Nothing leaves the machine, and an agent program is found, so no installer runs.
    offline_with_agent(desktop, service.base_url(), service.base_url());
    add_tool(desktop.data_dir(), "blender", "0b7c2f5e-3a1d-4c8e-9f6a-2b4d6e8f0a1c", "Stair Builder");
    add_tool(desktop.data_dir(), "sketchup", "6e1f3a5c-7b9d-4e2f-8a0c-1d3e5f7a9b2c", "Facade Grid");

    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_TRUE(wait_text(ui, {"Welcome", "Log In / Sign Up"}, 60s)) << ui.page_text() << "\n" << desktop.log();
    EXPECT_EQ(ui.page_text().find("My Tools"), std::string::npos);

    // The sign-in starts (keeping its verifier) as the button would start it.
    Json login = ui.invoke("start_login");
    ASSERT_TRUE(login.contains("ok") && login["ok"].is_string()) << login.dump();
    EXPECT_EQ(login["ok"].get<std::string>().rfind(service.base_url() + "/oauth2/authorize", 0), 0u) << login.dump();

    // The identity service's redirect arrives with a second launch.
    ASSERT_EQ(desktop.run_to_end({"corvanta://auth/callback?code=code-from-the-service"}), 0) << desktop.log();
    EXPECT_TRUE(wait_text(ui, {"My Tools", "Stair Builder", "Facade Grid", "Ada"}, 60s)) << ui.page_text() << "\n"
                                                                                         << desktop.log();
    window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-my-tools.png");
    bool exchanged = false;
    for (const auto& r : service.requests())
        if (r.path == "/oauth2/token" && r.body.find("code=code-from-the-service") != std::string::npos)
            exchanged = true;
    EXPECT_TRUE(exchanged);
    // The one-time code never reaches the log.
    EXPECT_EQ(desktop.log().find("code-from-the-service"), std::string::npos);

    // The user menu's Settings opens the settings window.
    const std::string main_handle = ui.current_window();
    ASSERT_EQ(ui.execute("document.querySelector('[aria-label$=\"User menu\"]').click(); return true;"), true);
    ASSERT_EQ(ui.wait_for("(() => { const b = [...document.querySelectorAll('[role=menuitem]')]"
                          ".find(e => e.textContent.trim() === 'Settings'); if (b) b.click(); return !!b; })()",
                          30s),
              true);
    const std::string settings_handle = ui.wait_for_other_window(main_handle, 60s);
    ASSERT_FALSE(settings_handle.empty()) << desktop.log();
    ASSERT_TRUE(ui.switch_to_window(settings_handle));
    EXPECT_EQ(ui.wait_for("document.readyState === 'complete' && document.title", 60s), "Settings - Corvanta");
}
