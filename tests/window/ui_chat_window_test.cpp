// The builder chat in the real window: a request in BYOK mode runs a stand-in
// agent program in the new tool's folder; the run's end saves the tool, which
// My Tools then lists.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <optional>
#include <thread>

#include "support/model_api_standin.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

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
    return "const b = [...document.querySelectorAll('button')].find(b => b.textContent.trim() === " +
           Json(name).dump() + " || b.getAttribute('aria-label') === " + Json(name).dump() +
           "); if (b) b.click(); return !!b;";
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
    ASSERT_TRUE(ui.reload()) << desktop.log();
    // The reloaded page may draw its buttons again between a look and a
    // click, so Generate is clicked again until the picker shows.
    ASSERT_EQ(ui.wait_for("!!document.querySelector('[data-testid=software-picker]') || ((() => {" + click("Generate") +
                              "})() && false)",
                          60s),
              true)
        << desktop.log();
    ASSERT_EQ(ui.wait_for("(() => {" + click("Blender") + "})()", 30s), true) << desktop.log();
    ASSERT_NE(ui.wait_for("document.querySelector('[data-testid=chat-input]')", 60s), nullptr) << desktop.log();
}

// Types `text` as React sees typing and sends it. The chat may draw its input
// anew while the tool's folder is being made, so the text is typed again until
// Send takes it.
void send(UiSession& ui, const std::string& text) {
    ASSERT_EQ(ui.wait_for(R"JS((() => {
      const area = document.querySelector('[data-testid=chat-input]');
      if (!area) return false;
      if (area.value !== )JS" +
                              Json(text).dump() + R"JS() {
        Object.getOwnPropertyDescriptor(HTMLTextAreaElement.prototype, 'value').set.call(area, )JS" +
                              Json(text).dump() + R"JS();
        area.dispatchEvent(new Event('input', { bubbles: true }));
      }
      return [...document.querySelectorAll('button')].find(b => b.textContent.trim() === 'Send')?.disabled === false;
    })())JS",
                          60s),
              true);
    ASSERT_EQ(ui.execute(click("Send")), true);
}

std::optional<fs::path> real_agent() {
    const char* prefix = std::getenv("CORVANTA_CLAUDE_CODE_PREFIX");
    const fs::path p = fs::path(prefix ? prefix : "/var/cache/corvanta-test/claude-code") / "bin" / "claude";
    return ::access(p.c_str(), X_OK) == 0 ? std::optional<fs::path>(p) : std::nullopt;
}

// The application runs the real agent, offline but for loopback.
void use_real_agent(Desktop& desktop, const fs::path& agent) {
    desktop.set_env("API_BASE_URL", "http://127.0.0.1:" + std::to_string(free_loopback_port()));
    desktop.set_env("IS_SANDBOX", "1");
    desktop.set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    // Everything but loopback goes to a closed port.
    desktop.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    desktop.set_env("HTTP_PROXY", "http://127.0.0.1:9");
    desktop.set_env("NO_PROXY", "127.0.0.1,localhost");
    seed_store(desktop, agent);
    auto keyring = desktop.unlock_keyring();
    ASSERT_EQ(keyring.status, 0) << keyring.out;
}

}  // namespace

// Each test's desktop, made ready for a stand-in agent (prepare) or the real
// one (use_real_agent), and the window started on it, in a new Blender chat.
// The real agent's tests talk to the model stand-in of with_model, which
// outlives the window.
class UiChatWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    }

    // The model stand-in answering with this script, and a key the agent sends it.
    void with_model(corvanta::testing::ModelApiStandIn::Script script) {
        api.emplace(std::move(script));
        desktop.set_env("ANTHROPIC_API_KEY", "sk-ant-standin-0000000000");
        desktop.set_env("ANTHROPIC_BASE_URL", api->base_url());
    }

    // The stand-in agent is the fixture program `name` of ui_chat.
    void open_fake_agent_chat(const std::string& name) {
        prepare(desktop, fs::path(CORVANTA_FIXTURES_DIR) / "ui_chat" / name);
        if (HasFatalFailure()) return;
        open_chat();
    }

    void open_real_agent_chat(const fs::path& agent) {
        use_real_agent(desktop, agent);
        if (HasFatalFailure()) return;
        open_chat();
    }

    std::optional<corvanta::testing::ModelApiStandIn> api;
    Desktop desktop;
    std::optional<UiSession> session;

private:
    void open_chat() {
        session.emplace(desktop);
        ASSERT_FALSE(session->failed()) << session->error();
        open_blender_chat(desktop, *session);
    }
};

// The real agent program in the real window, offline against the stand-in
// model API that calls only the tools each request offers: the task list of a
// build run goes to all done and the tool is saved; a plan run shows its plan
// file on the card and "Execute Plan" writes the tool under the generation
// prompt; a refused key leaves the agent's own text in the chat.
TEST_F(UiChatWindow, RealAgentTasksPlansAndAFailedRun) {
    const auto agent = real_agent();
    if (!agent) GTEST_SKIP() << "the agent package is not installed (scripts/test-setup.sh)";
    const std::string plan = "## Cube Maker\n\n1. Adds one cube at the origin.\n2. Names it Cube.";
    with_model(
        {"", "import bpy\n\ndef execute():\n    bpy.ops.mesh.primitive_cube_add()\n", plan,
         R"(Saved. {"tool_metadata": {"name": "Cube Maker", "description": "Adds a cube at the origin", "conclusion": "Run Cube Maker from the Corvanta panel."}})"});
    desktop.set_env("CLAUDE_CODE_MAX_RETRIES", "1");
    ASSERT_NO_FATAL_FAILURE(open_real_agent_chat(*agent));
    UiSession& ui = *session;
    // Every task count and retry line the page shows, however briefly.
    ui.execute(R"JS(
      window.__seen = [];
      new MutationObserver(() => {
        for (const id of ['todo-count', 'retry-text']) {
          const t = document.querySelector('[data-testid=' + id + ']')?.textContent;
          if (t && window.__seen[window.__seen.length - 1] !== t) window.__seen.push(t);
        }
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
      return true;)JS");

    // A build run.
    send(ui, "A cube at the origin");
    ASSERT_NE(ui.wait_for("document.body.innerText.includes('✅ Tool \"Cube Maker\" saved successfully')", 120s),
              nullptr)
        << desktop.log();
    const Json seen = ui.execute("return window.__seen;");
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json("1/2 completed")), seen.end()) << seen.dump();
    EXPECT_NE(std::find(seen.begin(), seen.end(), Json("2/2 completed")), seen.end()) << seen.dump();
    EXPECT_NE(ui.page_text().find("Run Cube Maker from the Corvanta panel."), std::string::npos);
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-real-agent-saved.png"), 20);

    // A plan run, then the plan carried out.
    ASSERT_EQ(ui.execute(R"JS(
      const l = [...document.querySelectorAll('label')].find(l => l.textContent.includes('Plan Mode'));
      const i = l?.control ?? l?.querySelector('input') ?? document.querySelector('input[type=checkbox]');
      if (i && !i.checked) i.click();
      return !!i;)JS"),
              true);
    const std::size_t before_plan = api->requests().size();
    send(ui, "Plan a cube tool");
    ASSERT_NE(
        ui.wait_for("document.querySelector('[data-testid=plan-card]')?.innerText.includes('Names it Cube.')", 120s),
        nullptr)
        << desktop.log();
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-real-agent-plan-card.png"), 20);
    const std::size_t before_execute = api->requests().size();
    EXPECT_GT(before_execute, before_plan);
    // Carrying out the plan changes the tool, so it is saved again.
    api->write_source("import bpy\n\ndef execute():\n    bpy.ops.mesh.primitive_cube_add(size=4)\n");
    ASSERT_EQ(ui.execute(click("Execute Plan")), true);
    ASSERT_NE(ui.wait_for("[...document.querySelectorAll('[data-testid=message]')].filter(m => "
                          "m.innerText.includes('saved successfully')).length === 2",
                          120s),
              nullptr)
        << desktop.log();
    const auto requests = api->requests();
    ASSERT_GT(requests.size(), before_execute);
    for (std::size_t i = before_execute; i < requests.size(); ++i)
        EXPECT_NE(requests[i].system.find("WORKSPACE CONTEXT:"), std::string::npos) << i;
    bool wrote = false;
    for (std::size_t i = before_execute; i < requests.size(); ++i)
        if (requests[i].system.find("You are modifying an existing tool.") != std::string::npos) wrote = true;
    EXPECT_TRUE(wrote);

    // A refused key: the retry is shown, then the agent's own text.
    api->answer_with(401);
    ui.execute("window.__seen = []; return true;");
    send(ui, "Make it bigger");
    ASSERT_NE(ui.wait_for("document.body.innerText.includes('Invalid API key · Fix external API key')", 120s), nullptr)
        << desktop.log();
    const Json retries = ui.execute("return window.__seen;");
    EXPECT_NE(std::find(retries.begin(), retries.end(),
                        Json("🔁 Retrying the request (attempt 1 of 1): 401 authentication_failed")),
              retries.end())
        << retries.dump();
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-real-agent-refused-key.png"), 20);
}

// The real agent program without any login: its own text stays in the chat.
TEST_F(UiChatWindow, RealAgentWithoutLoginSaysSo) {
    const auto agent = real_agent();
    if (!agent) GTEST_SKIP() << "the agent package is not installed (scripts/test-setup.sh)";
    ASSERT_NO_FATAL_FAILURE(open_real_agent_chat(*agent));
    UiSession& ui = *session;
    send(ui, "A cube at the origin");
    ASSERT_NE(ui.wait_for("document.body.innerText.includes('❌ Claude authentication failed') && "
                          "!document.querySelector('[data-testid=thinking-indicator]')",
                          120s),
              nullptr)
        << desktop.log();
    // The agent's cause, and how to sign in here with this installation's
    // login command; never the slash command the agent names.
    const std::string text = ui.page_text();
    EXPECT_NE(text.find("Not logged in"), std::string::npos) << text;
    EXPECT_NE(text.find("Run \"claude auth login\" to use your Claude subscription"), std::string::npos) << text;
    EXPECT_EQ(text.find("/login"), std::string::npos) << text;
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-real-agent-not-logged-in.png"), 20);
}

// The real agent in the real window: a build run that only answers (the
// program's reply to a slash command) shows the answer, says nothing of a
// save and leaves the saved tool's files as they were.
TEST_F(UiChatWindow, RealAgentAnswerOnlyRunSavesNothing) {
    const auto agent = real_agent();
    if (!agent) GTEST_SKIP() << "the agent package is not installed (scripts/test-setup.sh)";
    with_model(
        {"", "import bpy\n\ndef execute():\n    bpy.ops.mesh.primitive_cube_add()\n", "",
         R"(Saved. {"tool_metadata": {"name": "Cube Maker", "description": "Adds a cube at the origin", "conclusion": "Run Cube Maker from the Corvanta panel."}})"});
    ASSERT_NO_FATAL_FAILURE(open_real_agent_chat(*agent));
    UiSession& ui = *session;
    const std::string saved_count =
        "[...document.querySelectorAll('[data-testid=message]')].filter(m => m.innerText.includes('saved "
        "successfully')).length";
    send(ui, "A cube at the origin");
    ASSERT_EQ(ui.wait_for(saved_count + " === 1 && !document.querySelector('[data-testid=thinking-indicator]')", 120s),
              true)
        << desktop.log();
    Json tools = ui.invoke("load_all_tools");
    ASSERT_TRUE(tools.contains("ok") && tools["ok"].size() == 1u) << tools.dump();
    const fs::path folder = desktop.data_dir() / "workspaces" / "blender" / tools["ok"][0][0].get<std::string>();
    const std::string metadata = corvanta::testing::read_file(folder / "metadata.json");
    const std::string source = corvanta::testing::read_file(folder / "tool.py");
    ASSERT_NE(metadata, "");
    const std::size_t requests = api->requests().size();

    send(ui, "/cost");
    ASSERT_EQ(ui.wait_for("[...document.querySelectorAll('[data-role=assistant]')].some(m => "
                          "m.innerText.includes('Estimated cost')) && "
                          "!document.querySelector('[data-testid=thinking-indicator]')",
                          120s),
              true)
        << desktop.log();
    // Whatever the end still does has had its time.
    std::this_thread::sleep_for(2s);
    EXPECT_EQ(ui.execute("return " + saved_count + ";"), 1) << ui.page_text();
    EXPECT_EQ(corvanta::testing::read_file(folder / "metadata.json"), metadata);
    EXPECT_EQ(corvanta::testing::read_file(folder / "tool.py"), source);
    EXPECT_EQ(api->requests().size(), requests);
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-real-agent-answer-only.png"), 20);
}

TEST_F(UiChatWindow, ABuildRunSavesTheToolAndMyToolsListsIt) {
    ASSERT_NO_FATAL_FAILURE(open_fake_agent_chat("fake_agent.sh"));
    UiSession& ui = *session;
    ASSERT_NE(
        ui.wait_for("document.querySelector('[data-testid=chat-title]')?.textContent === 'New Blender Tool'", 30s),
        nullptr)
        << desktop.log();

    ASSERT_NO_FATAL_FAILURE(send(ui, "A grid of cubes"));

    Json saved = ui.wait_for("document.body.innerText.includes('✅ Tool \"Window Cube Grid\" saved successfully')", 90s);
    ASSERT_NE(saved, nullptr) << desktop.log();
    EXPECT_NE(ui.execute("return document.body.innerText;")
                  .get<std::string>()
                  .find("Run Window Cube Grid from the Corvanta panel."),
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
TEST_F(UiChatWindow, HostileMessageTextLeavesTheWindowAnswering) {
    ASSERT_NO_FATAL_FAILURE(open_fake_agent_chat("hostile_agent.py"));
    UiSession& ui = *session;
    // In plan mode the agent's text is a message of the chat.
    ASSERT_EQ(
        ui.execute("const box = [...document.querySelectorAll('label')].find(l => l.textContent.includes('Plan Mode'))"
                   "?.querySelector('input'); if (box && !box.checked) box.click(); return !!box && box.checked;"),
        true);

    for (const std::string kind : {"quotes", "dashes", "marks", "lists", "plain"}) {
        SCOPED_TRACE(kind);
        ASSERT_NO_FATAL_FAILURE(send(ui, "Show hostile:" + kind)) << desktop.log();
        // Drawn and readable: the message's own beginning is on the page, as text.
        const std::string shown =
            "[...document.querySelectorAll('[data-testid=message]')].some(m => m.innerText.includes('BEGIN-" + kind +
            "'))";
        ASSERT_EQ(ui.wait_for(shown, 120s), true) << desktop.log();
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(ui.execute("return 1 + 1;"), 2);
        const auto answered =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        std::cout << "hostile text " << kind << ": the page answered in " << answered << " ms\n";
        ASSERT_EQ(ui.wait_for("!document.querySelector('[data-testid=thinking-indicator]')", 120s), true)
            << desktop.log();
    }
    EXPECT_GT(window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "window-chat-hostile.png"), 20);
}
