// The builder chat in the real window: a request in BYOK mode runs a stand-in
// agent program in the new tool's folder; the run's end saves the tool, which
// My Tools then lists.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <iostream>

#include "support/ui_session.h"

using namespace corvanta;
using namespace corvanta::testing::frame;
using namespace std::chrono_literals;
using json::Json;

namespace {

[[maybe_unused]] const bool session = (ensure_desktop_session(), true);

// The first-run steps are done, the mode is BYOK and the agent is the stand-in.
void seed_store(const Desktop& desktop, const fs::path& agent) {
    fs::create_directories(desktop.data_dir());
    fs::permissions(desktop.data_dir(), fs::perms::owner_all);
    Json store = {{"settings", {{"analytics", false}, {"claudeMode", "byok"}, {"claudeBinaryPath", agent.string()}}}};
    const fs::path file = desktop.data_dir() / ".corvanta-store.json";
    std::ofstream(file) << store.dump();
    fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
}

// Clicks the first button whose text or label is exactly `name`; true when there was one.
std::string click(const std::string& name) {
    return "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === " + Json(name).dump() +
           " || b.getAttribute('aria-label') === " + Json(name).dump() + "); if (b) b.click(); return !!b;";
}

// A loopback model address that nothing answers, a key, the stand-in agent
// and an unlocked keyring.
void prepare(Desktop& desktop, const fs::path& agent) {
    desktop.set_env("API_BASE_URL", "http://127.0.0.1:" + std::to_string(free_loopback_port()));
    desktop.set_env("ANTHROPIC_API_KEY", "test-key-not-used");
    seed_store(desktop, agent);
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
}

// Signed in, then a new Blender chat.
void open_blender_chat(Desktop& desktop, UiSession& ui) {
    ASSERT_NE(ui.wait_for("document.querySelector('#root button')", 60s), nullptr) << desktop.log();
    // Signed in: a stored token set, then the window loads again.
    const std::string tokens = R"({"access_token":"window-access","refresh_token":"r","expires_in":3600})";
    ASSERT_EQ(ui.invoke("plugin:credentials|set", {{"value", tokens}}), Json({{"ok", nullptr}})) << desktop.log();
    ui.execute("location.reload(); return true;");
    // The reloaded page may draw its buttons again between a look and a
    // click, so each click is retried until a button took it.
    ASSERT_EQ(ui.wait_for("(() => {" + click("Generate") + "})()", 30s), true) << desktop.log();
    ASSERT_NE(ui.wait_for("document.querySelector('[data-testid=software-picker]')", 60s), nullptr) << desktop.log();
    ASSERT_EQ(ui.wait_for("(() => {" + click("Blender") + "})()", 30s), true) << desktop.log();
    ASSERT_NE(ui.wait_for("document.querySelector('[data-testid=chat-input]')", 60s), nullptr) << desktop.log();
}

}  // namespace

TEST(UiChatWindow, ABuildRunSavesTheToolAndMyToolsListsIt) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    ASSERT_NO_FATAL_FAILURE(prepare(desktop, fs::path(CORVANTA_FIXTURES_DIR) / "ui_chat" / "fake_agent.sh"));
    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_NO_FATAL_FAILURE(open_blender_chat(desktop, ui));
    ASSERT_NE(ui.wait_for("document.querySelector('[data-testid=chat-title]')?.textContent === 'New Blender Tool'", 30s),
              nullptr)
        << desktop.log();

    // Typed as React sees typing, then sent.
    ui.execute(R"JS(
      const area = document.querySelector('[data-testid=chat-input]');
      Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, 'A grid of cubes');
      area.dispatchEvent(new Event('input', { bubbles: true }));
      return true;)JS");
    ASSERT_NE(ui.wait_for("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Send')?.disabled === false",
                          10s),
              nullptr);
    ASSERT_EQ(ui.execute(click("Send")), true);

    Json saved = ui.wait_for("document.body.innerText.includes('✅ Tool \"Window Cube Grid\" saved successfully')", 90s);
    ASSERT_NE(saved, nullptr) << desktop.log();
    EXPECT_NE(ui.execute("return document.body.innerText;").get<std::string>().find("Run Window Cube Grid from the Corvanta panel."),
              std::string::npos);
    EXPECT_EQ(ui.execute("return document.querySelector('[data-testid=chat-title]').textContent;"), "Window Cube Grid");
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-chat-saved.png"), 20);

    // The core holds the tool with its source and name.
    Json tools = ui.invoke("load_all_tools");
    ASSERT_TRUE(tools.contains("ok")) << tools.dump();
    ASSERT_EQ(tools["ok"].size(), 1u) << tools.dump();
    const std::string id = tools["ok"][0][0].get<std::string>();
    EXPECT_EQ(tools["ok"][0][1]["name"], "Window Cube Grid");
    Json file = ui.invoke("read_workspace_tool", {{"workspaceId", id}, {"softwareType", "blender"}});
    ASSERT_TRUE(file.contains("ok")) << file.dump();
    EXPECT_NE(file["ok"]["code"].get<std::string>().find("primitive_cube_add"), std::string::npos);

    ASSERT_EQ(ui.execute(click("My Tools")), true);
    EXPECT_NE(ui.wait_for("document.querySelector('main')?.innerText.includes('Window Cube Grid')", 30s), nullptr)
        << desktop.log();
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-chat-my-tools.png"), 20);
}

// Agent text of any size or nesting leaves the window answering and the text
// readable: the stand-in answers each request with the hostile text it names.
// The time the page takes to answer once the text is drawn is printed.
TEST(UiChatWindow, HostileMessageTextLeavesTheWindowAnswering) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    Desktop desktop;
    ASSERT_NO_FATAL_FAILURE(prepare(desktop, fs::path(CORVANTA_FIXTURES_DIR) / "ui_chat" / "hostile_agent.py"));
    UiSession ui(desktop);
    ASSERT_FALSE(ui.failed()) << ui.error();
    ASSERT_NO_FATAL_FAILURE(open_blender_chat(desktop, ui));
    // In plan mode the agent's text is a message of the chat.
    ASSERT_EQ(ui.execute("const box = [...document.querySelectorAll('label')].find(l => l.textContent.includes('Plan Mode'))"
                         "?.querySelector('input'); if (box && !box.checked) box.click(); return !!box && box.checked;"),
              true);

    for (const std::string kind : {"quotes", "dashes", "marks", "lists", "plain"}) {
        SCOPED_TRACE(kind);
        ASSERT_NE(ui.wait_for("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Send') !== undefined",
                              60s),
                  nullptr)
            << desktop.log();
        ui.execute("const area = document.querySelector('[data-testid=chat-input]');"
                   "Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, 'Show hostile:" +
                   kind + "');area.dispatchEvent(new Event('input', { bubbles: true }));return true;");
        ASSERT_NE(ui.wait_for("[...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Send')?.disabled === false",
                              30s),
                  nullptr);
        ASSERT_EQ(ui.execute(click("Send")), true);
        // Drawn and readable: the message's own beginning is on the page, as text.
        const std::string shown = "[...document.querySelectorAll('[data-testid=message]')].some(m => m.innerText.includes('BEGIN-" +
                                  kind + "'))";
        ASSERT_EQ(ui.wait_for(shown, 120s), true) << desktop.log();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ui.execute("return 1 + 1;"), 2);
        const auto answered = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::cout << "hostile text " << kind << ": the page answered in " << answered << " ms\n";
        ASSERT_EQ(ui.wait_for("!document.querySelector('[data-testid=thinking-indicator]')", 120s), true) << desktop.log();
    }
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-chat-hostile.png"), 20);
}
