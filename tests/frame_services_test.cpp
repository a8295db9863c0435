// The framework's services as the pages call them, over the fake backend:
// the key-value store, the opener and its scopes, the refused shell and file
// access, dialogs, links of the start, process exit.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <optional>
#include <thread>
#include <vector>

#include "store.h"
#include "support/frame_fixture.h"

using namespace corvanta;
using corvanta::testing::ScopedEnv;
using corvanta::testing::frame::FrameHarness;
using json::Json;

namespace {

// Builds the whole expected answer, so EXPECT_EQ checks the shape as well as the value:
// ok(nullptr) is {"ok": null}, a success with nothing to return, and differs from an answer that
// has no "ok" at all.
Json ok(Json v) { return Json{{"ok", std::move(v)}}; }
// The text is compared in full, so rewording a refusal in the services means changing the tests
// that expect it.
Json fail(const std::string& text) { return Json{{"err", text}}; }

}  // namespace

// The name check comes before any handle is given out. One handle then serves every window that
// loads the same file, so a handle seen in "main" must equal the one given to "settings".
TEST(FrameStore, PagesNameBareFileNamesInTheDataFolder) {
    FrameHarness h;
    // Covers climbing out, an absolute path, a subfolder, the empty name, the two dot names, a
    // backslash and a control character. The refusal echoes the name unchanged, so for "x\n" the
    // expected text contains the line break too.
    for (const char* bad : {"../x", "/etc/passwd", "a/b.json", "", ".", "..", "..\\x", "x\n"}) {
        Json r = h.call_json("main", "plugin:store|load", Json{{"path", bad}});
        EXPECT_EQ(
            r, fail(std::string("Invalid store path: ") + bad + " (only a file name in the data folder is accepted)"))
            << bad;
    }
    // With no path at all only the presence of an error is checked, not its wording.
    EXPECT_EQ(h.call("main", "plugin:store|load", "{}").contains("err"), true);
    Json rid = h.call("main", "plugin:store|load", R"({"path":".corvanta-store.json"})");
    ASSERT_TRUE(rid.contains("ok")) << rid.dump();
    // The two whole answers are compared, so the handle's value does not matter, only that both
    // windows get the same one.
    EXPECT_EQ(h.call("settings", "plugin:store|load", R"({"path":".corvanta-store.json"})"), rid)
        << "one handle per file";
    EXPECT_EQ(h.call("main", "plugin:store|get_store", R"({"path":".corvanta-store.json"})"), rid);
    // get_store only finds a file that is already loaded. A valid name that nobody loaded answers
    // null, not an error, whereas a bad name is refused as it is in load.
    EXPECT_EQ(h.call("main", "plugin:store|get_store", R"({"path":"never.json"})"), ok(nullptr));
    EXPECT_EQ(h.call("main", "plugin:store|get", R"({"rid":999,"key":"a"})"),
              fail("The store handle 999 is not loaded"));
}

// A page's store names a store file: never a folder, nor a file or folder of
// the application's own, which a store that cannot parse it would move aside
// (every tool would vanish with the workspaces).
TEST(FrameStore, PagesNeverNameAFolderOrAFileOfTheApplication) {
    FrameHarness h;
    const auto& paths = h.test.app->paths();
    const auto data = paths.data_dir;
    // These files are written before the first call, with contents that are mostly not valid JSON.
    // A load that wrongly reached one of them would have to fail at parsing, and any move or
    // rewrite would show in the checks at the end.
    corvanta::testing::write_file(paths.workspaces_root() / "blender" / "t1" / "tool.py", "print(1)");
    corvanta::testing::write_file(data / "logs" / "corvanta.log", "[x] record\n");
    corvanta::testing::write_file(data / "webview" / "storage" / "local", "kept");
    corvanta::testing::write_file(data / ".instance.lock", "");
    corvanta::testing::write_file(data / "claude-probes.json", "{\"probes\": ");
    corvanta::testing::write_file(data / ".corvanta-store.json.tmp-abc123", "{");
    corvanta::testing::write_file(data / "notes" / "a.txt", "mine");
    struct Case {
        const char* name;
        const char* why;
    };
    // The reason depends on who owns the name. "notes" is not one of the application's names, so
    // it passes that check and is refused only for being a folder.
    for (const Case& c : std::initializer_list<Case>{
             {"workspaces", "a file or folder of the application's own"},
             {"logs", "a file or folder of the application's own"},
             {"webview", "a file or folder of the application's own"},
             {".instance.lock", "a file or folder of the application's own"},
             {"claude-probes.json", "a file or folder of the application's own"},
             {".corvanta-store.json.tmp-abc123", "a file or folder of the application's own"},
             {"notes", "not a file: only a store file is accepted"},
         }) {
        // Both commands must apply the same check: get_store answers with the refusal here, not
        // with the null it gives for a valid name that is not loaded.
        for (const char* cmd : {"plugin:store|load", "plugin:store|get_store"}) {
            Json r = h.call_json("main", cmd, Json{{"path", c.name}});
            EXPECT_EQ(r, fail(std::string("Invalid store path: ") + c.name + " (" + c.why + ")"))
                << cmd << " " << c.name;
        }
    }
    // An error answer alone does not prove that nothing was touched, so the contents are read back
    // and the data folder is searched for names holding ".corrupt-".
    EXPECT_EQ(corvanta::testing::read_file(paths.workspaces_root() / "blender" / "t1" / "tool.py"), "print(1)");
    EXPECT_EQ(corvanta::testing::read_file(data / "logs" / "corvanta.log"), "[x] record\n");
    EXPECT_EQ(corvanta::testing::read_file(data / "webview" / "storage" / "local"), "kept");
    EXPECT_EQ(corvanta::testing::read_file(data / "claude-probes.json"), "{\"probes\": ");
    EXPECT_EQ(corvanta::testing::read_file(data / "notes" / "a.txt"), "mine");
    for (auto& e : std::filesystem::directory_iterator(data))
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
    // A store file of the page's own, new or existing, still loads.
    EXPECT_TRUE(h.call("main", "plugin:store|load", R"({"path":"page-settings.json"})").contains("ok"));
    EXPECT_TRUE(h.call("main", "plugin:store|load", R"({"path":".corvanta-store.json"})").contains("ok"));
}

// A handle names the store file of the application's own data folder, not
// whichever folder first loaded a file of that name.
TEST(FrameStore, HandlesBelongToTheirDataFolder) {
    // Both rounds use the same file name in a fresh harness and store their own number. If handles
    // were found by file name alone, round 1 could reach the store of round 0 and read 0 instead
    // of 1.
    for (int round = 0; round < 2; ++round) {
        FrameHarness h;
        auto store = h.test.app->store();
        ASSERT_TRUE(store.ok());
        (*store)->set("round", Json(round));
        Json rid = h.call("main", "plugin:store|load", R"({"path":".corvanta-store.json"})")["ok"];
        EXPECT_EQ(h.call_json("main", "plugin:store|get", Json{{"rid", rid}, {"key", "round"}}),
                  ok(Json::array({round, true})))
            << "round " << round;
    }
}

// The steps build on each other: each expected value includes what earlier calls left in the
// store, so moving or removing a step changes the results further down.
TEST(FrameStore, PageAndCoreShareOneStoreAndTheFileFollowsEverySave) {
    FrameHarness h;
    auto store = h.test.app->store();
    ASSERT_TRUE(store.ok());
    ASSERT_TRUE((*store)
                    ->update("settings",
                             [](Json& v) -> Status {
                                 // The callback edits the value in place, and the
                                 // default-constructed Status it returns counts as success.
                                 v = Json{{"claudeMode", "byok"}};
                                 return {};
                             })
                    .ok());
    Json rid = h.call("main", "plugin:store|load", R"({"path":".corvanta-store.json"})")["ok"];
    // Takes its argument by value and adds the handle to that copy, so each call sends its own
    // fields plus "rid". args({}) sends the handle alone.
    auto args = [&](Json extra) {
        extra["rid"] = rid;
        return extra;
    };
    // get answers a pair of value and presence. The second element is what tells a missing key,
    // [null, false], from a key whose stored value is null.
    EXPECT_EQ(h.call_json("main", "plugin:store|get", args({{"key", "settings"}})),
              ok(Json::array({Json{{"claudeMode", "byok"}}, true})));
    EXPECT_EQ(h.call_json("main", "plugin:store|get", args({{"key", "missing"}})), ok(Json::array({nullptr, false})));
    EXPECT_EQ(h.call_json("main", "plugin:store|set", args({{"key", "ui"}, {"value", {{"theme", "dark"}}}})),
              ok(nullptr));
    EXPECT_EQ(h.call_json("main", "plugin:store|has", args({{"key", "ui"}})), ok(true));
    // "settings" was written by the core and "ui" by the page. Both appear, which shows that the
    // handle works on the core's store and not on a copy.
    EXPECT_EQ(h.call_json("main", "plugin:store|keys", args({})), ok(Json::array({"settings", "ui"})));
    EXPECT_EQ(h.call_json("main", "plugin:store|length", args({})), ok(2));
    EXPECT_EQ(h.call_json("main", "plugin:store|entries", args({}))["ok"][1], Json::array({"ui", {{"theme", "dark"}}}));

    // Compares the parsed file with the store in memory. A file that does not parse gives false,
    // because ok() is tested before the result is dereferenced.
    auto file_equals_store = [&] {
        auto on_disk = json::parse_strict(corvanta::testing::read_file(h.test.app->paths().store_file()));
        return on_disk.ok() && *on_disk == (*store)->snapshot();
    };
    EXPECT_EQ(h.call_json("main", "plugin:store|save", args({})), ok(nullptr));
    EXPECT_TRUE(file_equals_store());
    struct stat st {};
    ASSERT_EQ(::stat(h.test.app->paths().store_file().c_str(), &st), 0);
    // The mask drops the file-type bits, leaving the permissions: read and write for the owner,
    // nothing for group or others.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(h.call_json("main", "plugin:store|delete", args({{"key", "ui"}})), ok(true));
    EXPECT_EQ(h.call_json("main", "plugin:store|save", args({})), ok(nullptr));
    EXPECT_TRUE(file_equals_store());
    EXPECT_EQ((*store)->has("ui"), false) << "the core sees the page's change";
    // The atomic update saves at once.
    EXPECT_EQ(h.call_json("main", "plugin:store|update",
                          args({{"key", "toolStates"}, {"entry", "t1"}, {"merge", {{"isEnabled", false}}}})),
              ok(nullptr));
    EXPECT_TRUE(file_equals_store());
    // This merge names only clonedVersion. The isEnabled written by the merge before it must
    // survive, so the entry ends up with both fields.
    EXPECT_EQ(h.call_json("main", "plugin:store|update",
                          args({{"key", "toolStates"}, {"entry", "t1"}, {"merge", {{"clonedVersion", "2"}}}})),
              ok(nullptr));
    EXPECT_EQ((*store)->get("toolStates"), Json({{"t1", {{"clonedVersion", "2"}, {"isEnabled", false}}}}));
    EXPECT_EQ(
        h.call_json("main", "plugin:store|update", args({{"key", "toolStates"}, {"entry", "t1"}, {"delete", true}})),
        ok(nullptr));
    // Deleting the last entry leaves an empty object under the key; the key itself is not removed.
    EXPECT_EQ((*store)->get("toolStates"), Json::object());
    EXPECT_TRUE(file_equals_store());
    // A flag flipped in one operation: absent counts as on; the rest of the
    // entry stays; the answer is the new value.
    auto toggle = [&](const char* entry) {
        return h.call_json("main", "plugin:store|update",
                           args({{"key", "toolStates"}, {"entry", entry}, {"toggle", "isEnabled"}}));
    };
    // t1 was deleted just above, so its flag is absent and counts as on. The first toggle
    // therefore answers false, and the second turns it back to true.
    EXPECT_EQ(toggle("t1"), ok(false));
    EXPECT_TRUE(file_equals_store());
    EXPECT_EQ(toggle("t1"), ok(true));
    // The stored flag is the text "no", which is not a boolean. It also counts as on, so the
    // toggle answers false and replaces the text with a real boolean, while sourceToolId is kept.
    ASSERT_TRUE((*store)->merge_entry("toolStates", "t2", Json{{"isEnabled", "no"}, {"sourceToolId", "lib-1"}}).ok());
    EXPECT_EQ(toggle("t2"), ok(false));
    EXPECT_EQ((*store)->get("toolStates"),
              Json({{"t1", {{"isEnabled", true}}}, {"t2", {{"isEnabled", false}, {"sourceToolId", "lib-1"}}}}));
    // One update carries one operation: toggle and delete together are refused rather than one of
    // them winning.
    EXPECT_TRUE(h.call_json("main", "plugin:store|update",
                            args({{"key", "toolStates"}, {"entry", "t1"}, {"toggle", "isEnabled"}, {"delete", true}}))
                    .contains("err"));
    // toggle must give the name of a field as text, so a number is an error.
    EXPECT_TRUE(
        h.call_json("main", "plugin:store|update", args({{"key", "toolStates"}, {"entry", "t1"}, {"toggle", 3}}))
            .contains("err"));
    // A default given only where the entry has no value: a value already
    // there stays and is the answer.
    auto give_default = [&](const char* entry, const Json& value) {
        return h.call_json("main", "plugin:store|update",
                           args({{"key", "settings"}, {"entry", entry}, {"default", value}}));
    };
    // An empty optional means the field is not in the entry at all, which is a different case from
    // a field holding null.
    struct DefaultCase {
        const char* name;
        std::optional<Json> stored;
        Json answer;
    };
    // Missing, null and empty text all count as having no value and take "managed". The boolean
    // false is a value even though it is not text, so it stays and is the answer.
    for (const auto& c : std::vector<DefaultCase>{{"missing", std::nullopt, "managed"},
                                                  {"null", Json(nullptr), "managed"},
                                                  {"empty text", Json(""), "managed"},
                                                  {"chosen", Json("byok"), "byok"},
                                                  {"another type", Json(false), false}}) {
        ASSERT_TRUE((*store)
                        ->update("settings",
                                 [&](Json& m) -> Status {
                                     // Replaces the whole object, so the result of the previous
                                     // case cannot leak into this one. The analytics field is
                                     // there to show that giving a default leaves its neighbours
                                     // alone.
                                     m = Json{{"analytics", true}};
                                     if (c.stored) m["claudeMode"] = *c.stored;
                                     return {};
                                 })
                        .ok());
        EXPECT_EQ(give_default("claudeMode", "managed"), ok(c.answer)) << c.name;
        EXPECT_EQ((*store)->get("settings"), Json({{"analytics", true}, {"claudeMode", c.answer}})) << c.name;
        EXPECT_TRUE(file_equals_store()) << c.name;
    }
    EXPECT_TRUE(
        h.call_json("main", "plugin:store|update",
                    args({{"key", "settings"}, {"entry", "claudeMode"}, {"default", "managed"}, {"delete", true}}))
            .contains("err"));
    ASSERT_TRUE((*store)->delete_entry("toolStates", "t1").ok());
    ASSERT_TRUE((*store)->delete_entry("toolStates", "t2").ok());
    // An update that names an entry but no operation is an error, not a silent success.
    EXPECT_TRUE(
        h.call_json("main", "plugin:store|update", args({{"key", "toolStates"}, {"entry", "t1"}})).contains("err"));
    // What is merged must be an object, since a bare number has no fields to add.
    EXPECT_TRUE(h.call_json("main", "plugin:store|update", args({{"key", "toolStates"}, {"entry", "t1"}, {"merge", 5}}))
                    .contains("err"));
}

// Both sides change different entries under the same key. An update that read the key, changed it
// and wrote it back without holding off the other side would drop fields the other had just added.
TEST(FrameStore, InterleavedPageAndCoreUpdatesLoseNothing) {
    FrameHarness h;
    auto store = h.test.app->store();
    ASSERT_TRUE(store.ok());
    Json rid = h.call("main", "plugin:store|load", R"({"path":".corvanta-store.json"})")["ok"];
    constexpr int kRounds = 1000;
    std::thread core([&] {
        // Each round adds a new field name, c0 to c999, so a lost write stays missing and is not
        // covered by a later one. A failed ASSERT here ends only this thread's function, not the
        // test.
        for (int i = 0; i < kRounds; ++i)
            ASSERT_TRUE((*store)->merge_entry("toolStates", "core-tool", Json{{"c" + std::to_string(i), i}}).ok());
    });
    for (int i = 0; i < kRounds; ++i) {
        Json r = h.call_json("main", "plugin:store|update",
                             Json{{"rid", rid},
                                  {"key", "toolStates"},
                                  {"entry", "page-tool"},
                                  {"merge", {{"p" + std::to_string(i), i}}}});
        ASSERT_EQ(r, ok(nullptr)) << i;
    }
    // The core's writes must be finished before the store and the file are compared, or the two
    // could be read at different moments.
    core.join();
    auto states = (*store)->get("toolStates");
    ASSERT_TRUE(states);
    // The page's names are p0 to p999, all distinct, so a size of 1000 means that every merge
    // survived.
    EXPECT_EQ((*states)["page-tool"].size(), std::size_t(kRounds));
    EXPECT_EQ((*states)["core-tool"].size(), std::size_t(kRounds));
    auto on_disk = json::parse_strict(corvanta::testing::read_file(h.test.app->paths().store_file()));
    ASSERT_TRUE(on_disk.ok());
    EXPECT_EQ(*on_disk, (*store)->snapshot());
}

// Puts a script named xdg-open first in PATH. It notes its arguments instead of opening anything,
// so a test can check exactly what would have reached the system and in which order.
class FrameOpener : public ::testing::Test {
protected:
    void SetUp() override {
        bin = h.test.dir / "bin";
        fs::create_directories(bin);
        record = h.test.dir / "opened.txt";
        // The quoted "$@" writes each argument on a line of its own, and >> appends, so successive
        // calls add up in one file.
        corvanta::testing::write_file(bin / "xdg-open",
                                      "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" + record.string() + "'\n");
        // A newly written file is not executable, and without the execute bit the script could not
        // be started as a program.
        fs::permissions(bin / "xdg-open", fs::perms::owner_all);
        const char* path = std::getenv("PATH");
        // The former PATH is kept behind the script's folder, because scripts in these tests still
        // need ordinary programs such as sleep. The fallback covers an environment without PATH,
        // where getenv returns null.
        env = std::make_unique<ScopedEnv>("PATH", (bin.string() + ":" + (path ? path : "/usr/bin:/bin")).c_str());
        fs::create_directories(h.test.app->paths().data_dir / "workspaces");
        corvanta::testing::write_file(h.test.app->paths().store_file(), "{}");
    }
    // Returns one element per recorded argument, in call order. Calls that were refused leave no
    // line, so comparing the full list also proves that they never reached the script.
    std::vector<std::string> opened() {
        std::vector<std::string> out;
        std::istringstream in(corvanta::testing::read_file(record));
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    // Members are destroyed in reverse order, so env goes before the harness whose folder its PATH
    // value points into.
    FrameHarness h;
    fs::path bin, record;
    std::unique_ptr<ScopedEnv> env;
};

TEST_F(FrameOpener, UrlsWithinTheScopesReachTheSystemHandler) {
    for (const char* url : {"https://corvanta.app/help", "http://example.com/x?y=1", "mailto:help@corvanta.app",
                            "tel:+4930123", "https://corvanta-auth.auth.us-east-1.amazoncognito.com/login?x=1"})
        EXPECT_EQ(h.call_json("main", "plugin:opener|open_url", Json{{"url", url}}), ok(nullptr)) << url;
    // The application's own scheme is refused like file and javascript. "-x" matters because a
    // program given it as an argument could take it for an option.
    for (const char* url :
         {"javascript:alert(1)", "file:///etc/passwd", "corvanta://auth/callback", "ftp://x/y", "-x", ""})
        EXPECT_EQ(h.call_json("settings", "plugin:opener|open_url", Json{{"url", url}}),
                  fail(std::string("Not allowed to open url ") + url))
            << url;
    // shell|open carries the URL in a field named "path", yet it follows the same URL scopes and
    // gives the same refusal text as the opener.
    EXPECT_EQ(h.call_json("main", "plugin:shell|open", Json{{"path", "https://corvanta.app/terms"}}), ok(nullptr));
    EXPECT_EQ(h.call_json("main", "plugin:shell|open", Json{{"path", "file:///etc/passwd"}}),
              fail("Not allowed to open url file:///etc/passwd"));
    EXPECT_EQ(opened(),
              (std::vector<std::string>{
                  "https://corvanta.app/help", "http://example.com/x?y=1", "mailto:help@corvanta.app", "tel:+4930123",
                  "https://corvanta-auth.auth.us-east-1.amazoncognito.com/login?x=1", "https://corvanta.app/terms"}));
}

TEST_F(FrameOpener, PathsOnlyInsideTheDataFolderAfterCanonicalising) {
    const auto& data = h.test.app->paths().data_dir;
    // The expected paths are built from the canonical folder, since the handler is given the
    // resolved path and the data folder may itself be reached through a link.
    auto canonical_data = fs::canonical(data).string();
    EXPECT_EQ(h.call_json("main", "plugin:opener|open_path", Json{{"path", (data / ".corvanta-store.json").string()}}),
              ok(nullptr));
    EXPECT_EQ(h.call_json("main", "plugin:opener|open_path", Json{{"path", (data / "workspaces").string()}}),
              ok(nullptr));
    // Outside, through "..", through a link, relative, and the folder beside it.
    fs::create_directory_symlink("/etc", data / "escape");
    fs::create_directories(data.parent_path() / "data-other");
    // Each path fails in its own way: escape/passwd lies under the data folder by its text but
    // resolves to /etc/passwd, and data-other would pass a plain comparison of leading characters
    // if the data folder is named "data".
    const std::string outside[] = {
        "/etc/passwd",
        (data / ".." / "home").string(),
        (data / "escape" / "passwd").string(),
        "data/.corvanta-store.json",
        (data.parent_path() / "data-other").string(),
    };
    for (const auto& p : outside)
        EXPECT_EQ(h.call_json("main", "plugin:opener|open_path", Json{{"path", p}}),
                  fail("Not allowed to open path " + p))
            << p;
    // Revealing an item opens the folder that holds it. For workspaces that is the data folder
    // itself, which is why the last recorded line is canonical_data with nothing after it.
    EXPECT_EQ(h.call_json("main", "plugin:opener|reveal_item_in_dir", Json{{"path", (data / "workspaces").string()}}),
              ok(nullptr));
    EXPECT_EQ(h.call_json("main", "plugin:opener|reveal_item_in_dir", Json{{"path", "/etc/passwd"}}),
              fail("Not allowed to open path /etc/passwd"));
    EXPECT_EQ(opened(), (std::vector<std::string>{canonical_data + "/.corvanta-store.json",
                                                  canonical_data + "/workspaces", canonical_data}));
}

// Without a detected desktop xdg-open runs the browser itself, in the
// foreground: the call is answered while it runs, and it is never ended.
TEST_F(FrameOpener, AHandlerRunningInTheForegroundIsAnsweredWhileItRunsAndNeverEnded) {
    const fs::path pid_file = h.test.dir / "browser.pid";
    // $$ is the script's own process id. It is written before the sleep, so the test can find the
    // process while it is still running.
    corvanta::testing::write_file(bin / "xdg-open", "#!/bin/sh\necho $$ > '" + pid_file.string() + "'\nsleep 60\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    const std::string url = "https://corvanta-auth.auth.us-east-1.amazoncognito.com/oauth2/authorize?x=1";
    Json answer = h.call_json("main", "plugin:opener|open_url", Json{{"url", url}});
    ASSERT_TRUE(fs::exists(pid_file));
    const pid_t browser = std::stoi(corvanta::testing::read_file(pid_file));
    // Signal 0 delivers nothing and only reports whether the process exists. It is sampled right
    // after the answer, before other checks can take up time.
    const bool running_at_answer = ::kill(browser, 0) == 0;
    EXPECT_EQ(answer, ok(nullptr));
    EXPECT_TRUE(running_at_answer) << "answered only once the handler had ended";
    // Leaves time for a delayed ending to show: a handler stopped shortly after the answer would
    // pass the first check but not the next one.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(::kill(browser, 0), 0) << "the handler's program was ended";
    ::kill(browser, SIGKILL);
}

TEST_F(FrameOpener, TheDesktopsDefaultHandlerComesFirstAndXdgOpenOnlyWithoutOne) {
    // A handler that fails at once is reported.
    corvanta::testing::write_file(bin / "xdg-open", "#!/bin/sh\nexit 3\n");
    fs::permissions(bin / "xdg-open", fs::perms::owner_all);
    // The fake's default handler gives no success at this point, so the call falls through to
    // xdg-open, and that script's exit status 3 becomes the error.
    EXPECT_EQ(h.call_json("main", "plugin:opener|open_url", Json{{"url", "https://corvanta.app/a"}}),
              fail("Failed to open https://corvanta.app/a: the system handler failed"));
    // With a default handler xdg-open is not asked.
    h.fake->handler_result = {};
    // The script still exits with 3, so a success here can only come from the default handler.
    EXPECT_EQ(h.call_json("main", "plugin:opener|open_url", Json{{"url", "https://corvanta.app/b"}}), ok(nullptr));
    // Both URLs are listed, including the one that failed, which shows that the default handler is
    // asked first each time.
    EXPECT_EQ(h.fake->handled, (std::vector<std::string>{"https://corvanta.app/a", "https://corvanta.app/b"}));
}

TEST(FrameRefusals, ShellRunsNoProgramAndFileAccessAllowsNoPath) {
    FrameHarness h;
    // The refusal names the program but not its arguments, and a full path is treated like a bare
    // name.
    EXPECT_EQ(h.call("main", "plugin:shell|execute", R"({"program":"sh","args":["-c","id"]})"),
              fail("program not allowed on the configured shell scope: sh"));
    EXPECT_EQ(h.call("settings", "plugin:shell|spawn", R"({"program":"/usr/bin/python3","args":[]})"),
              fail("program not allowed on the configured shell scope: /usr/bin/python3"));
    EXPECT_EQ(h.call("main", "plugin:shell|kill", R"({"pid":1})"),
              fail("kill is not allowed: no program runs on the configured shell scope"));
    // These commands are known but have an empty scope, so the refusal names the path. copy_file
    // below gets a different answer that names the command instead.
    for (const char* c : {"read_file", "read_text_file", "write_file", "exists", "mkdir", "remove", "read_dir"}) {
        EXPECT_EQ(h.call_json("main", std::string("plugin:fs|") + c, Json{{"path", "/etc/passwd"}}),
                  fail("forbidden path: /etc/passwd (the file-access scope allows no path)"))
            << c;
    }
    EXPECT_EQ(h.call("main", "plugin:fs|copy_file", R"({"fromPath":"/a","toPath":"/b"})"),
              fail("Command plugin:fs|copy_file not allowed by ACL"));
}

TEST(FrameServices, DialogsAnswerThePage) {
    FrameHarness h;
    h.fake->message_answer = true;
    EXPECT_EQ(
        h.call("main", "plugin:dialog|ask",
               R"({"message":"Restart the application to apply the update?","title":"Update Complete","kind":"info"})"),
        ok(true));
    ASSERT_EQ(h.fake->message_specs.size(), 1u);
    EXPECT_EQ(h.fake->message_specs[0].title, "Update Complete");
    // ask must show yes and no buttons; its boolean answer is the fake's message_answer passed
    // through.
    EXPECT_EQ(h.fake->message_specs[0].buttons, platform::MessageDialogSpec::Buttons::YesNo);
    h.fake->message_answer = false;
    EXPECT_EQ(h.call("main", "plugin:dialog|confirm", R"({"message":"Sure?"})"), ok(false));
    // message has nothing to decide, so it answers null even though the fake's answer is still
    // false from the confirm before it.
    EXPECT_EQ(h.call("main", "plugin:dialog|message", R"({"message":"Update Error","kind":"error"})"), ok(nullptr));
    EXPECT_EQ(h.fake->message_specs.back().kind, "error");
    h.fake->file_answer.reset();
    EXPECT_EQ(h.call("main", "plugin:dialog|open", "{}"), ok(nullptr)) << "cancelled";
    // The backend returns a list, but save, and open with multiple set to false, answer with the
    // single path as plain text rather than as an array.
    h.fake->file_answer = std::vector<std::string>{"/tmp/out.zip"};
    EXPECT_EQ(h.call("main", "plugin:dialog|save", R"({"options":{"defaultPath":"tool.zip"}})"), ok("/tmp/out.zip"));
    EXPECT_EQ(h.fake->file_specs.back().kind, platform::FileDialogSpec::Kind::Save);
    EXPECT_EQ(h.call("main", "plugin:dialog|open", R"({"options":{"multiple":false}})"), ok("/tmp/out.zip"));
}

// A page that sends a flag of the wrong type gets an error, not a crash.
TEST(FrameServices, FlagsOfTheWrongTypeAreRefused) {
    FrameHarness h;
    h.fake->file_answer = std::vector<std::string>{"/tmp/a.png"};
    // The first case puts the flag inside "options" and the second at the top level: both places
    // are read, and both are checked for type.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"options":{"multiple":"yes"}})", "invalid args `multiple` for command `open`: expected a boolean"},
        {R"({"directory":1})", "invalid args `directory` for command `open`: expected a boolean"},
    };
    for (const auto& [args, text] : cases) EXPECT_EQ(h.call("main", "plugin:dialog|open", args), fail(text)) << args;
    EXPECT_TRUE(h.fake->file_specs.empty()) << "no dialog for a refused call";
    Json rid = h.call("main", "plugin:store|load", R"({"path":".corvanta-store.json"})")["ok"];
    // The text "yes" must not be taken for true, as that would delete the entry on a malformed
    // call.
    EXPECT_EQ(h.call_json("main", "plugin:store|update",
                          Json{{"rid", rid}, {"key", "toolStates"}, {"entry", "t1"}, {"delete", "yes"}}),
              fail("invalid args `delete` for command `update`: expected a boolean"));
    // A delete of false counts as not given, so it does not clash with the merge in the same call.
    EXPECT_EQ(h.call_json(
                  "main", "plugin:store|update",
                  Json{{"rid", rid}, {"key", "toolStates"}, {"entry", "t1"}, {"merge", {{"a", 1}}}, {"delete", false}}),
              ok(nullptr));
}

TEST(FrameServices, StartLinksVersionAndExit) {
    // The list is a command line: the program name and --flag are skipped, and the two links are
    // returned in their original order.
    FrameHarness h({"corvanta", "corvanta://auth/callback?code=1", "--flag", "corvanta://error?tool=a"});
    EXPECT_EQ(h.call("main", "plugin:deep-link|get_current", "{}"),
              ok(Json::array({"corvanta://auth/callback?code=1", "corvanta://error?tool=a"})));
    FrameHarness plain;
    // Without a link the answer is null, not an empty array, so a page has to test for null first.
    EXPECT_EQ(plain.call("main", "plugin:deep-link|get_current", "{}"), ok(nullptr));
    EXPECT_EQ(plain.call("main", "plugin:app|version", "{}"), ok("0.3.0"));
    EXPECT_EQ(plain.call("main", "plugin:app|identifier", "{}"), ok("com.corvanta"));
    EXPECT_EQ(plain.call("main", "plugin:window|title", "{}"), ok("fake"));
    EXPECT_EQ(plain.call("main", "plugin:window|is_maximized", "{}"),
              fail("plugin:window|is_maximized is not supported by this application"));
    EXPECT_EQ(plain.call("main", "plugin:process|exit", R"({"code":3})"), ok(nullptr));
    // The exit call is answered first. The fake's queued work is run here before the quit status
    // is read.
    plain.fake->drain();
    EXPECT_EQ(plain.fake->quit_status, 3);
    // The exit code must be a whole number: 1.5 is an error and is not rounded.
    EXPECT_TRUE(plain.call("main", "plugin:process|exit", R"({"code":1.5})").contains("err"));
}
