// The built front end in the real window: the embedded pages run under the
// app scheme's content security policy, the main page reaches a real core
// command, and the settings window opens from it.
#include <gtest/gtest.h>

#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

TEST(UiWindow, MainPageCallsTheCoreAndOpensTheSettingsWindow) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    desktop.set_env("API_BASE_URL", "https://api.corvanta-window.test");
    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();

    // The React page rendered its signed-out screen, and the core answers
    // through the page bridge.
    Json login = ui.wait_for("[...document.querySelectorAll('#root button')].map(b => b.textContent).join('|')", 60s);
    EXPECT_EQ(login, "Log In / Sign Up") << desktop.log();
    EXPECT_EQ(ui.invoke("get_api_base_url"), Json({{"ok", "https://api.corvanta-window.test"}}));
    EXPECT_EQ(ui.execute("return document.title;"), "Corvanta");
    // Styles came from the embedded style sheet: the button is laid out as
    // the component class set's button, not as the browser's own.
    Json display = ui.execute("return getComputedStyle(document.querySelector('#root button')).display;");
    EXPECT_TRUE(display == "flex" || display == "inline-flex") << display.dump();
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-main.png"), 20);

    EXPECT_EQ(ui.invoke("open_settings_window"), Json({{"ok", nullptr}}));
    Json windows = ui.wait_for(
        "window.__corvanta.invoke('plugin:window|get_all_windows').then(w => window.__windows = w) && "
        "window.__windows && window.__windows.includes('settings') && window.__windows",
        60s);
    EXPECT_EQ(windows, Json::array({"main", "settings"})) << desktop.log();
    EXPECT_EQ(ui.invoke("plugin:window|title", {{"label", "settings"}}), Json({{"ok", "Corvanta Settings"}}));
    // The settings page painted its content.
    int colours = window_screenshot(desktop, "Corvanta Settings", ui_artifacts_dir() / "window-settings.png");
    EXPECT_GT(colours, 20);
    EXPECT_NE(desktop.log().find("Opening settings window"), std::string::npos);
}
