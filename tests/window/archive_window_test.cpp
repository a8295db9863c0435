// Tool archives between the page and the core in the real window: raw bytes
// on the bridge's binary path both ways, byte for byte, and the refusals of
// that path as the page (or a frame inside it) meets them.
#include <gtest/gtest.h>

#include <fstream>
#include <iostream>
#include <optional>
#include <random>

#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

std::string file_bytes(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_bytes(const fs::path& p, const std::string& data) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << data;
}

// Runs an async script body (it may await; `done` ends it) in the page.
Json run(UiSession& ui, const std::string& body) {
    return ui.execute_async("const done = arguments[arguments.length - 1]; (async () => {" + body +
                            "})().then(done, e => done({thrown: String(e)}));");
}

}  // namespace

// Each test's desktop; open() unlocks its keyring and opens the window, whose
// page then has the bridge's binary path.
class ArchiveWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    }

    void open() {
        auto keyring = desktop.unlock_keyring();
        ASSERT_EQ(keyring.status, 0) << keyring.out;
        session.emplace(desktop);
        ASSERT_FALSE(session->failed()) << session->error();
        ASSERT_EQ(session->wait_for("window.__corvanta && typeof window.__corvanta.invokeBinary === 'function'", 60s),
                  true)
            << desktop.log();
    }

    Desktop desktop;
    std::optional<UiSession> session;
};

TEST_F(ArchiveWindow, ArchivesCrossAsRawBytesByteForByte) {
    ASSERT_NO_FATAL_FAILURE(open());
    UiSession& ui = *session;

    Json tool = ui.invoke("create_tool_workspace", {{"softwareType", "blender"}});
    ASSERT_TRUE(tool.contains("ok")) << tool.dump();
    const std::string id = tool["ok"]["id"].get<std::string>();
    Json where = ui.invoke("get_workspace_path", {{"workspaceId", id}});
    ASSERT_TRUE(where.contains("ok")) << where.dump();
    const fs::path folder = where["ok"].get<std::string>();
    // Every byte value, an empty file and some megabytes that do not compress.
    std::string every;
    for (int i = 0; i < 256 * 64; ++i) every += static_cast<char>(i % 256);
    std::string big(6 * 1024 * 1024, '\0');
    std::mt19937 rng(11);
    for (auto& c : big) c = static_cast<char>(rng());
    write_bytes(folder / "every.bin", every);
    write_bytes(folder / "empty.txt", "");
    write_bytes(folder / "assets" / "big.bin", big);

    // Packed and sent to the page raw; the same archive as the message
    // path's base64 form, and holding every byte value.
    Json packed = run(ui, "const id = " + json::dump(Json(id)) +
                              ";"
                              "const raw = await window.__corvanta.invokeBinary('zip_tool_files', {toolId: id});"
                              "const wire = await window.__corvanta.invoke('zip_tool_files', {toolId: id});"
                              "const b = atob(wire.$bytes); let same = b.length === raw.length;"
                              "for (let i = 0; same && i < b.length; i++) same = b.charCodeAt(i) === raw[i];"
                              "const seen = new Set(raw); window.__zip = raw;"
                              "done({raw: raw instanceof Uint8Array, size: raw.length, same, values: seen.size});");
    ASSERT_TRUE(packed.is_object() && !packed.contains("thrown")) << packed.dump();
    EXPECT_EQ(packed["raw"], true);
    EXPECT_GT(packed["size"].get<int64_t>(), static_cast<int64_t>(big.size()));
    EXPECT_EQ(packed["same"], true);
    EXPECT_EQ(packed["values"], 256);

    // Sent back raw: the clone holds the very files.
    const std::string extract =
        "done(await window.__corvanta.invokeBinary('extract_tool_zip',"
        " {softwareType: 'blender', toolName: 'Clone'}, 'zipData', window.__zip));";
    Json cloned = run(ui, extract);
    // WebKitWebDriver now and then answers this script, in a loaded machine's
    // runs, with its own error and no message, and the page goes on as
    // before: the script is asked once more then, and the answer told. An
    // answer of the page's (an error it threw, a wrong value) is never asked
    // again.
    if (cloned == Json{{"error", "unknown error"}, {"message", ""}, {"stacktrace", ""}}) {
        std::cerr << "WebKitWebDriver answered the extract with " << cloned.dump() << "; the page answers "
                  << ui.execute("return typeof window.__zip;").dump() << "; asking once more\n";
        cloned = run(ui, extract);
    }
    ASSERT_TRUE(cloned.is_string()) << cloned.dump() << desktop.log();
    Json clone_where = ui.invoke("get_workspace_path", {{"workspaceId", cloned}});
    ASSERT_TRUE(clone_where.contains("ok")) << clone_where.dump();
    const fs::path copy = clone_where["ok"].get<std::string>();
    EXPECT_EQ(file_bytes(copy / "every.bin"), every);
    EXPECT_EQ(file_bytes(copy / "assets" / "big.bin"), big);
    EXPECT_TRUE(fs::is_regular_file(copy / "empty.txt"));
    EXPECT_EQ(fs::file_size(copy / "empty.txt"), 0u);

    // An archive without entries, and no bytes at all, are answered on both
    // paths alike.
    Json edge =
        run(ui,
            "const empty = new Uint8Array([80,75,5,6, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0]);"
            "const settle = p => p.then(v => ({ok: typeof v}), e => ({err: e}));"
            "const out = {};"
            "for (const [name, data] of [['empty', empty], ['none', new Uint8Array(0)]]) {"
            "  const args = {softwareType: 'blender', toolName: 'Edge ' + name};"
            "  out[name] = [await settle(window.__corvanta.invokeBinary('extract_tool_zip', args, 'zipData', data)),"
            "    await settle(window.__corvanta.invoke('extract_tool_zip', {...args,"
            "      zipData: {$bytes: btoa(String.fromCharCode(...data))}}))];"
            "}"
            "done(out);");
    ASSERT_TRUE(edge.is_object() && !edge.contains("thrown")) << edge.dump();
    EXPECT_EQ(edge["empty"][0], Json({{"ok", "string"}})) << edge.dump();
    for (const char* name : {"empty", "none"}) EXPECT_EQ(edge[name][0], edge[name][1]) << name << " " << edge.dump();
    EXPECT_TRUE(edge["none"][0].contains("err")) << edge.dump();
}

TEST_F(ArchiveWindow, BinaryPathRefusesWhatTheMessagePathRefuses) {
    ASSERT_NO_FATAL_FAILURE(open());
    UiSession& ui = *session;
    const std::string refused = "Calls are accepted only from the application's own top-level page";

    // Requests the page can make without the shim: the key is not readable.
    Json direct = run(ui,
                      "const own = location.href;"
                      "const send = (init) => fetch('/__bridge/call', init).then(async r => ({status: r.status, body: "
                      "await r.text()}),"
                      "  e => ({failed: String(e)}));"
                      "const head = key => ({'Corvanta-Key': key, 'Corvanta-Href': encodeURIComponent(own),"
                      "  'Corvanta-Command': 'get_api_base_url', 'Corvanta-Args': '%7B%7D'});"
                      "done({"
                      "  wrongKey: await send({method: 'POST', headers: head('0'.repeat(32))}),"
                      "  noKey: await send({method: 'POST', headers: {'Corvanta-Command': 'get_api_base_url', "
                      "'Corvanta-Args': '%7B%7D'}}),"
                      "  get: await send({method: 'GET'}),"
                      "  put: await send({method: 'PUT', headers: head('x')}),"
                      "});");
    ASSERT_TRUE(direct.is_object() && !direct.contains("thrown")) << direct.dump();
    const Json refusal = Json({{"status", 403}, {"body", json::dump(Json({{"err", refused}}))}});
    EXPECT_EQ(direct["wrongKey"], refusal);
    EXPECT_EQ(direct["noKey"], refusal);
    EXPECT_EQ(direct["get"],
              Json({{"status", 405}, {"body", json::dump(Json({{"err", "The bridge takes POST requests only"}}))}}));
    EXPECT_EQ(direct["put"]["status"], 405);

    // Through the shim: commands not allowed are refused with the message
    // path's texts.
    Json calls =
        run(ui,
            "const settle = p => p.then(v => ({ok: v}), e => ({err: e}));"
            "const c = window.__corvanta;"
            "done({"
            "  unknown: [await settle(c.invokeBinary('no_such', {}, 'data', new Uint8Array(3))), await "
            "settle(c.invoke('no_such', {}))],"
            "  acl: [await settle(c.invokeBinary('plugin:log|log', {})), await settle(c.invoke('plugin:log|log', {}))],"
            "  bytesToPlugin: await settle(c.invokeBinary('plugin:app|version', {}, 'data', new Uint8Array(1))),"
            "  fine: await settle(c.invokeBinary('get_api_base_url', {})),"
            "});");
    ASSERT_TRUE(calls.is_object() && !calls.contains("thrown")) << calls.dump();
    EXPECT_EQ(calls["unknown"][0], Json({{"err", "Command no_such not found"}}));
    EXPECT_EQ(calls["unknown"][0], calls["unknown"][1]);
    EXPECT_EQ(calls["acl"][0], Json({{"err", "Command plugin:log|log not allowed by ACL"}}));
    EXPECT_EQ(calls["acl"][0], calls["acl"][1]);
    EXPECT_EQ(calls["bytesToPlugin"],
              Json({{"err", "invalid args for command `plugin:app|version`: it takes no bytes"}}));
    EXPECT_TRUE(calls["fine"].contains("ok")) << calls.dump();

    // A child frame has no shim of its own, the page's shim refuses while a
    // frame is in the page, and a request of the frame's own is refused.
    Json child = run(
        ui,
        "const f = document.createElement('iframe'); document.body.appendChild(f);"
        "await new Promise(r => setTimeout(r, 100));"
        "const w = f.contentWindow;"
        "const viaParent = await window.__corvanta.invokeBinary('get_api_base_url', {}).then(v => ({ok: v}), e => "
        "({err: e}));"
        "const own = await w.fetch('corvanta-app://localhost/__bridge/call', {method: 'POST', headers: {"
        "  'Corvanta-Key': 'guess', 'Corvanta-Href': encodeURIComponent(location.href),"
        "  'Corvanta-Command': 'get_api_base_url', 'Corvanta-Args': '%7B%7D'}}).then(r => r.status, e => String(e));"
        "const shim = typeof w.__corvanta;"
        "f.remove();"
        "done({viaParent, own, shim});");
    ASSERT_TRUE(child.is_object() && !child.contains("thrown")) << child.dump();
    EXPECT_EQ(child["viaParent"], Json({{"err", refused}}));
    EXPECT_EQ(child["own"], 403);
    EXPECT_EQ(child["shim"], "undefined");
}

// A clone killed while it unpacked leaves its staging folder beside the tools
// (the tool folder renamed, part of the archive in it); the next start of the
// application removes it, and only it.
TEST_F(ArchiveWindow, TheNextStartRemovesWhatAKilledCloneLeft) {
    const fs::path workspaces = desktop.data_dir() / "workspaces";
    const std::string killed = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
    const fs::path staging = workspaces / (".extract-" + killed);
    write_bytes(staging / "metadata.json", R"({"name":"Cloned","software_type":"blender"})");
    write_bytes(staging / "tool.py", "import bpy\n");
    write_bytes(staging / "assets" / "part.bin", std::string(8 * 1024 * 1024, 'p'));
    const fs::path tool = workspaces / "blender" / "0b6a3c52-1f7e-4d2a-9b8c-5e4f3a2b1c0d";
    write_bytes(tool / "tool.py", "print('kept')\n");
    write_bytes(workspaces / ".extract-notes" / "kept.txt", "kept");

    ASSERT_GT(desktop.start(), 0);
    EXPECT_TRUE(wait_until([&] { return !fs::exists(staging); }, 60s)) << desktop.log();
    EXPECT_TRUE(wait_until(
        [&] {
            return desktop.log().find("Removed an unfinished clone's folder: " + staging.string()) != std::string::npos;
        },
        30s))
        << desktop.log();
    EXPECT_EQ(file_bytes(tool / "tool.py"), "print('kept')\n");
    EXPECT_EQ(file_bytes(workspaces / ".extract-notes" / "kept.txt"), "kept");
    EXPECT_TRUE(desktop.running());
}
