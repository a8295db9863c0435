// The settings window in the real application: opened from the main window,
// it shows the agent installations and loader states that the core finds on
// this machine, and a mode chosen there reaches the main window.
#include <gtest/gtest.h>

#include "support/support.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

// A stand-in agent program that answers --version like the real one.
void fake_agent(const fs::path& path, const std::string& version) {
    fs::create_directories(path.parent_path());
    corvanta::testing::write_file(path, "#!/bin/sh\necho '" + version + " (Claude Code)'\n");
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
}

}  // namespace

TEST(SettingsWindow, ShowsWhatTheCoreFindsAndTellsTheMainWindowOfAModeChange) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    // Two agent installations: one on PATH, one in the user's own bin folder.
    const fs::path on_path = desktop.root() / "bin" / "claude";
    const fs::path in_home = desktop.root() / "home" / ".local" / "bin" / "claude";
    fake_agent(on_path, "2.1.0");
    fake_agent(in_home, "2.0.5");
    // Blender 4.2 with the current loader, SketchUp 2024 without one.
    const fs::path data = desktop.root() / "xdg-data";
    const fs::path manifest =
        desktop.root() / "xdg-config" / "blender/4.2/extensions/user_default/corvanta_loader/blender_manifest.toml";
    fs::create_directories(manifest.parent_path());
    corvanta::testing::write_file(manifest, "id = \"corvanta_loader\"\nversion = \"0.3.0\"\n");
    // The Blender on PATH is that 4.2, not whatever this machine has installed.
    const fs::path blender = desktop.root() / "bin" / "blender";
    corvanta::testing::write_file(blender, "#!/bin/sh\necho 'Blender 4.2.0'\n");
    fs::permissions(blender, fs::perms::owner_all);
    fs::create_directories(data / "SketchUp" / "SketchUp 2024");

    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_TRUE(ui.wait_for("document.readyState === 'complete' && !!window.__corvanta", 60s).is_boolean());
    const std::string main_handle = ui.current_window();
    ASSERT_FALSE(main_handle.empty());
    // The main page records every mode announcement it receives.
    ASSERT_EQ(ui.execute_async("const done = arguments[arguments.length - 1]; window.__modes = [];"
                               "window.__corvanta.listen('claude:mode-changed', e => window.__modes.push(e.payload))"
                               ".then(() => done(true), e => done(String(e)));"),
              true);

    ASSERT_EQ(ui.invoke("open_settings_window"), Json({{"ok", nullptr}})) << desktop.log();
    const std::string settings_handle = ui.wait_for_other_window(main_handle, 60s);
    ASSERT_FALSE(settings_handle.empty()) << desktop.log();
    ASSERT_TRUE(ui.switch_to_window(settings_handle));
    EXPECT_EQ(ui.wait_for("document.readyState === 'complete' && document.title", 60s), "Settings - Corvanta");

    // The picker lists both installations and selects the one the core uses,
    // the first found on PATH.
    EXPECT_EQ(ui.wait_for("document.querySelector('select')?.value", 60s), on_path.string()) << desktop.log();
    EXPECT_EQ(ui.execute("return [...document.querySelectorAll('select option')].map(o => o.textContent);"),
              Json::array({"Choose Claude installation", on_path.string() + " (2.1.0) • which",
                           in_home.string() + " (2.0.5) • local-bin"}));
    EXPECT_EQ(ui.execute("return document.querySelector('select').parentElement.textContent.includes("
                         "'Path: ' + " +
                         quoted(on_path.string()) + ");"),
              true);

    // The loader rows as the core's scan reports them.
    const std::string rows =
        "['blender', 'sketchup', 'rhino', 'revit'].map(h => document.querySelector("
        "'[data-testid=loader-' + h + '] [data-testid=loader-status]')?.textContent)";
    EXPECT_EQ(ui.wait_for(rows + ".every(t => t && t !== '—') && " + rows, 60s),
              Json::array({"✓ Installed", "Not installed", "Not detected", "Not detected"}));
    EXPECT_GT(window_screenshot(desktop, "Corvanta Settings", ui_artifacts_dir() / "window-settings-opened.png"), 20);

    // BYOK chosen here: stored by the core, read back, announced to the main window.
    EXPECT_EQ(ui.wait_for("document.querySelector('[data-testid=mode-managed] input')?.checked", 60s), true);
    ASSERT_EQ(ui.execute("document.querySelector('[data-testid=mode-byok] input').click(); return true;"), true);
    EXPECT_EQ(ui.wait_for("document.body.textContent.includes('Setup Required') && "
                          "!document.body.textContent.includes('Saving...') && "
                          "document.querySelector('[data-testid=mode-byok] input').checked",
                          60s),
              true);
    EXPECT_EQ(ui.execute("return document.querySelector('[role=alert]')?.textContent ?? null;"), Json());
    EXPECT_GT(window_screenshot(desktop, "Corvanta Settings", ui_artifacts_dir() / "window-settings-byok.png"), 20);

    ASSERT_TRUE(ui.switch_to_window(main_handle));
    EXPECT_EQ(ui.wait_for("window.__modes.length > 0 && window.__modes", 30s), Json::array({"byok"}));
    EXPECT_EQ(ui.invoke("get_current_claude_mode"), Json({{"ok", "byok"}}));
}
