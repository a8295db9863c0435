// The tool library in the real window: a tool cloned from the loopback
// stand-in of the library service is unpacked by the core, listed in My Tools
// and remembered with the library tool it came from.
#include <gtest/gtest.h>

#include "support/library_standin.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

// A script that clicks the first element matching the selector whose text is
// exactly `text`, inside the element matching `within` when given.
std::string click(const std::string& selector, const std::string& text, const std::string& within = "document") {
    return "const root = " + within +
           "; if (!root) return false;"
           "const el = [...root.querySelectorAll(" +
           Json(selector).dump() +
           ")]"
           ".find(e => e.textContent.trim() === " +
           Json(text).dump() +
           ");"
           "if (!el) return false; el.click(); return true;";
}

const std::string kCard =
    "[...document.querySelectorAll('[data-testid=\"library-card\"]')]"
    ".find(c => c.querySelector('h2')?.textContent === 'Wall Generator')";

}  // namespace

TEST(LibraryWindow, ACloneFromTheLibraryIsListedInMyToolsWithItsSource) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;

    Json seed = {
        {"tools", Json::array({{{"fields",
                                 {{"toolId", "lib-wall"},
                                  {"name", "Wall Generator"},
                                  {"description", "Raises walls along a curve"},
                                  {"softwareType", "blender"},
                                  {"version", "1.3.0"},
                                  {"tier", "public"}}},
                                {"files", {{"tool.py", "print('wall')\n"}}}}})},
        {"tokens", Json::array({{{"email", "ada@example.test"}, {"given_name", "Ada"}, {"family_name", "Lovelace"}}})}};
    LibraryStandin library(desktop, seed);
    ASSERT_TRUE(library.ok()) << read_file(desktop.root() / "library-standin.out");

    desktop.set_env("API_BASE_URL", library.url());
    // Nothing leaves the machine: every other HTTPS request meets a closed port.
    desktop.set_env("https_proxy", "http://127.0.0.1:9");
    desktop.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    // An agent program that is found, so no installer runs.
    auto claude = desktop.root() / "bin" / "claude";
    write_file(claude, "#!/bin/sh\necho '2.0.0 (Claude Code)'\n");
    fs::permissions(claude, fs::perms::owner_all);

    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();

    // Signed in with a token set whose bearer token the stand-in issued.
    Json tokens = {{"access_token", "access-1"},
                   {"refresh_token", "refresh-1"},
                   {"id_token", library.token(0)},
                   {"expires_in", 3600}};
    ASSERT_EQ(ui.wait_for("window.__corvanta && true", 60s), true);
    ASSERT_EQ(ui.invoke("plugin:credentials|set", {{"value", tokens.dump()}}), Json({{"ok", nullptr}}));
    ASSERT_TRUE(ui.reload()) << desktop.log();
    ASSERT_EQ(ui.wait_for("document.body && document.body.innerText.includes('My Tools') && true", 60s), true)
        << ui.execute("return document.body.innerText;").dump() << desktop.log();

    // The first start asks about analytics; the answer does not matter here.
    ui.wait_for("document.body.innerText.includes('No Thanks') && true", 10s);
    ui.execute(click("button", "No Thanks"));
    ASSERT_EQ(ui.execute(click("button, a", "Library")), true);
    ASSERT_EQ(ui.wait_for("!!" + kCard, 60s), true) << ui.execute("return document.body.innerText;").dump();
    // A failed clone's alert is kept for the report instead of blocking the page.
    ui.execute("window.alert = (m) => { window.__lastAlert = String(m); }; return true;");
    ASSERT_EQ(ui.execute(click("button", "Clone", kCard)), true);
    Json cloned = ui.wait_for(kCard + "?.innerText.includes('Cloned!') || window.__lastAlert", 60s);
    ASSERT_EQ(cloned, true) << ui.execute("return document.body.innerText;").dump() << desktop.log();

    // The core unpacked the archive as a new Blender tool named after the library tool.
    Json listed = ui.invoke("load_all_tools");
    ASSERT_TRUE(listed.contains("ok")) << listed.dump();
    std::string id;
    for (const auto& pair : listed["ok"])
        if (pair[1]["name"] == "Wall Generator") id = pair[0];
    ASSERT_FALSE(id.empty()) << listed.dump();
    EXPECT_EQ(read_file(desktop.data_dir() / "workspaces" / "blender" / id / "tool.py"), "print('wall')\n");

    // Its store entry remembers where it came from.
    auto store = json::parse_strict(read_file(desktop.data_dir() / ".corvanta-store.json"));
    ASSERT_TRUE(store.ok());
    EXPECT_EQ((*store)["toolStates"][id]["sourceToolId"], "lib-wall") << store->dump();
    EXPECT_EQ((*store)["toolStates"][id]["clonedVersion"], "1.3.0") << store->dump();

    // My Tools lists it.
    ASSERT_EQ(ui.execute(click("button, a", "My Tools")), true);
    EXPECT_EQ(ui.wait_for("document.body.innerText.includes('Wall Generator') && true", 30s), true)
        << ui.execute("return document.body.innerText;").dump();
    window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-library-clone.png");
}
