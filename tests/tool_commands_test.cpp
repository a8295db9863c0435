/*
 * Runs the tool commands by name with JSON arguments and compares their answers with what is left
 * on disk, in the stored toolStates and in the log. A test lays out tool folders and state entries
 * by hand, sends one or more commands, then reads the files back. The answer is mostly compared as
 * parsed JSON, and as raw text where key order or exact characters matter. One table gathers the
 * error texts, and the tests at the end cover the two Git commands, which work on no tool folder.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <map>
#include <set>
#include <thread>

#include "dispatcher.h"
#include "git_utils.h"
#include "storage.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "tool_commands.h"
#include "util/uuid.h"

using namespace corvanta;
namespace ct = corvanta::testing;
using json::Json;

namespace {

// The ids rise from kA to kE, so a listing sorted by id can be told apart from one sorted by host.
// kMissing is never given a folder.
const std::string kA = "0a8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kB = "0b8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kC = "0c8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kD = "0d8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kE = "0e8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kMissing = "9f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

// Builds the text of a metadata.json. The arguments are pasted in without escaping, so they must
// not hold quotes or backslashes. The description follows from the name: "Three" gives "d Three".
std::string meta(const std::string& name, const std::string& type,
                 const std::string& created = "2024-01-01T00:00:00+00:00") {
    return R"({"name":")" + name + R"(","description":"d )" + name + R"(","software_type":")" + type +
           R"(","created_at":")" + created + R"(","updated_at":"u"})";
}

// Holds the shared helpers: put and set_states prepare the files, tool_json builds save arguments,
// and stored_states reads back the result.
class ToolCommandsTest : public ct::StoredToolsWithGitTest {
protected:
    void SetUp() override {
        // The handlers have to be in d before a test can call a command by name.
        commands::register_tool_commands(d);
        Store::reset_registry_for_tests();
    }
    // Joins the parts without checking the id, so tests can also place folders that the commands
    // must ignore.
    fs::path tool_dir(const std::string& host, const std::string& id) { return sm.root() / host / id; }
    // Writes metadata.json and nothing else. A code file, a repository or a toolStates entry has
    // to be added by the test that needs it.
    void put(const std::string& host, const std::string& id, const std::string& metadata) {
        ct::write_file(tool_dir(host, id) / "metadata.json", metadata);
    }
    // Reads the file rather than the store object, so it sees only what was really saved. The
    // result is null when the file does not parse or has no toolStates, which differs from the
    // empty object left when the last entry is removed.
    Json stored_states() {
        auto text = ct::read_file(t.app->paths().store_file());
        auto v = json::parse_strict(text);
        return v.ok() && v->contains("toolStates") ? (*v)["toolStates"] : Json();
    }
    // Replaces the whole toolStates value, so entries from an earlier call are gone. The save is
    // needed because stored_states looks at the file.
    void set_states(const Json& states) {
        auto store = *t.app->store();
        store->set("toolStates", states);
        ASSERT_TRUE(store->save().ok());
    }
    // Makes arguments for save_tool. The folder is chosen by workspaceId, while the tool's own id
    // is deliberately a different text. An unset enabled or description is left out entirely
    // instead of being sent as null, so the tests can tell an absent field from an empty one.
    Json tool_json(const std::string& id, const std::string& name, const std::string& type,
                   std::optional<bool> enabled = std::nullopt, std::optional<std::string> description = std::nullopt) {
        Json tool = {{"id", "ignored"},   {"name", name},   {"softwareType", type},
                     {"code", "ignored"}, {"createdAt", 0}, {"version", 7}};
        if (enabled) tool["enabled"] = *enabled;
        if (description) tool["description"] = *description;
        return {{"workspaceId", id}, {"tool", tool}};
    }
};

}  // namespace

TEST_F(ToolCommandsTest, LoadAllToolsOnFreshInstall) {
    EXPECT_EQ(call_ok("load_all_tools", Json::object()), Json::array());
    // Listing must not create the tools folder as a side effect.
    EXPECT_FALSE(fs::exists(sm.root()));
}

TEST_F(ToolCommandsTest, LoadAllToolsListsPairsInHostOrder) {
    ct::LogCapture logs;
    put("rhino", kA, meta("Three", "rhino", "2024-01-01T02:00:00.123999+02:00"));
    put("blender", kB, meta("Empty repo", "blender"));
    put("blender", kC, meta("Capital", "Blender"));      // host text differs: left out
    put("blender", "by-hand", meta("Hand", "blender"));  // not a tool id: left out
    put("revit", kD, meta("Revit", "revit", "not a time"));
    put("sketchup", kE, meta("Sketch", "sketchup"));
    // A repository without commits, to be told apart from the one with three commits below.
    ct::git_in(tool_dir("blender", kB), {"init", "-q"});
    ct::git_in(tool_dir("rhino", kA), {"init", "-q"});
    for (int i = 0; i < 3; ++i) ct::git_in(tool_dir("rhino", kA), {"commit", "-q", "--allow-empty", "-m", "c"});
    // Covers the forms an entry can take: a real false, an isEnabled that is not a boolean, and an
    // object without the field. kE gets no entry at all. Only the real false may disable a tool.
    set_states(
        {{kA, {{"isEnabled", false}, {"sourceToolId", "lib"}}}, {kB, {{"isEnabled", "no"}}}, {kD, Json::object()}});

    // The unknown argument has to be accepted without an error.
    auto list = call_ok("load_all_tools", {{"extra", true}});
    ASSERT_EQ(list.size(), 4u) << list.dump();
    std::vector<std::string> ids;
    for (const auto& pair : list) {
        // Each item is a two-element array, the id followed by the tool itself.
        ASSERT_EQ(pair.size(), 2u);
        EXPECT_EQ(pair[0], pair[1]["id"]);
        ids.push_back(pair[0]);
    }
    // The hosts come as sketchup, revit, blender, rhino. That is neither alphabetical nor the
    // order in which the folders were written, so the match cannot come from either by chance.
    EXPECT_EQ(ids, (std::vector<std::string>{kE, kD, kB, kA}));
    const Json& rhino = list[3][1];
    EXPECT_EQ(rhino["version"], 3);
    EXPECT_EQ(rhino["enabled"], false);
    // 02:00 at offset +02:00 is midnight UTC, 1704067200 seconds. The fraction .123999 is cut to
    // 123 milliseconds, where rounding would give 124.
    EXPECT_EQ(rhino["createdAt"], 1704067200123LL);
    EXPECT_EQ(rhino["softwareType"], "rhino");
    EXPECT_EQ(rhino["code"], "");
    EXPECT_EQ(rhino["description"], "d Three");
    EXPECT_EQ(list[2][1]["version"], 0);  // repository without commits
    EXPECT_EQ(list[2][1]["enabled"], true);
    // A creation time that cannot be parsed gives 0 and does not drop the tool from the list.
    EXPECT_EQ(list[1][1]["createdAt"], 0);
    EXPECT_EQ(list[1][1]["enabled"], true);
    EXPECT_EQ(list[0][1]["enabled"], true);  // no entry
    // Answer key order of GeneratedTool.
    auto raw = call("load_all_tools", Json::object());
    EXPECT_NE(raw->find(R"({"id":")" + kE + R"(","name":"Sketch","softwareType":"sketchup","code":"","createdAt":)"),
              std::string::npos);
    EXPECT_TRUE(logs.contains("Loading all tools from all workspaces"));
}

// Versions are counted for several tools at once: each tool still gets its
// own repository's count, in the listing order.
TEST_F(ToolCommandsTest, LoadAllToolsCountsEveryRepositoryOnItsOwn) {
    std::map<std::string, int> commits;
    // The counts cycle through 0, 1, 2 and 3, so tool 5 gets one commit and tool 6 gets two.
    // Neighbours always differ, which makes a count assigned to the wrong tool visible.
    for (int i = 0; i < 12; ++i) {
        const std::string id = corvanta::uuid::new_v4();
        put("sketchup", id, meta("T" + std::to_string(i), "sketchup"));
        ct::git_in(tool_dir("sketchup", id), {"init", "-q"});
        for (int c = 0; c < i % 4; ++c)
            ct::git_in(tool_dir("sketchup", id), {"commit", "-q", "--allow-empty", "-m", "c"});
        commits[id] = i % 4;
    }
    auto list = call_ok("load_all_tools", Json::object());
    ASSERT_EQ(list.size(), 12u);
    auto again = call_ok("load_all_tools", Json::object());
    EXPECT_EQ(list, again);  // same order every time
    for (const auto& pair : list) EXPECT_EQ(pair[1]["version"], commits[pair[0]]) << pair[0];
}

TEST_F(ToolCommandsTest, LoadTools) {
    ct::LogCapture logs;
    // The metadata says "Blender", which keeps a tool out of load_all_tools. Here the host comes
    // from the argument, so the tool is found and answered as "blender".
    put("blender", kC, meta("Capital", "Blender"));
    ct::git_in(tool_dir("blender", kC), {"init", "-q"});
    // With one real commit, the version 0 expected below can only mean that the history was not
    // counted.
    ct::git_in(tool_dir("blender", kC), {"commit", "-q", "--allow-empty", "-m", "c"});
    set_states({{kC, {{"isEnabled", false}}}});
    auto list = call_ok("load_tools", {{"workspaceId", kC}, {"softwareType", "blender"}});
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0]["id"], kC);
    EXPECT_EQ(list[0]["name"], "Capital");
    EXPECT_EQ(list[0]["softwareType"], "blender");
    EXPECT_EQ(list[0]["version"], 0);  // no repository is looked at
    EXPECT_EQ(list[0]["enabled"], false);
    // A valid id under the wrong host, and then an id that is no tool id, both give an empty list.
    // read_workspace_tool reports an error for that second id.
    EXPECT_EQ(call_ok("load_tools", {{"workspaceId", kC}, {"softwareType", "rhino"}}), Json::array());
    EXPECT_EQ(call_ok("load_tools", {{"workspaceId", "../x"}, {"softwareType", "rhino"}}), Json::array());
    EXPECT_TRUE(logs.contains("Loading tools for Blender in workspace " + kC));
}

TEST_F(ToolCommandsTest, SaveToolCreatesUpdatesAndKeepsTheLibraryOrigin) {
    ct::LogCapture logs;
    // A folder that does not exist yet is made, with metadata.
    auto path = call_ok("save_tool", tool_json(kA, "Wall", "sketchup", std::nullopt, "first"));
    // The answer is the path of the code file, and its name depends on the host: tool.rb for
    // sketchup here, tool.py for revit at the end of this test.
    EXPECT_EQ(path, (tool_dir("sketchup", kA) / "tool.rb").string());
    auto m = sm.load_tool_metadata("sketchup", kA);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->name, "Wall");
    EXPECT_EQ(*m->description, "first");
    EXPECT_EQ(m->software_type, "sketchup");
    // No enabled field was sent, and that counts as true.
    EXPECT_EQ(stored_states(), Json({{kA, {{"isEnabled", true}}}}));
    EXPECT_TRUE(logs.contains("Saving tool: Wall for SketchUp in workspace " + kA));

    // A cloned, disabled tool: enabled again, still known as the library's
    // clone (so it is checked for updates); any other field goes.
    set_states({{kA, {{"isEnabled", false}, {"sourceToolId", "lib-1"}, {"clonedVersion", "2"}, {"other", 1}}},
                {kB, {{"isEnabled", false}}}});
    // A copy is needed because m is overwritten by the next load.
    auto before = *m;
    EXPECT_EQ(call_ok("save_tool", tool_json(kA, "Wall 2", "sketchup")), path);
    m = sm.load_tool_metadata("sketchup", kA);
    EXPECT_EQ(m->name, "Wall 2");
    EXPECT_EQ(*m->description, "first");  // absent description keeps the stored one
    EXPECT_EQ(m->created_at, before.created_at);
    // This holds only if the stored time is fine enough to differ between two saves made in quick
    // succession.
    EXPECT_NE(m->updated_at, before.updated_at);
    const Json origin = {{"sourceToolId", "lib-1"}, {"clonedVersion", "2"}};
    Json enabled = origin;
    enabled["isEnabled"] = true;
    EXPECT_EQ(stored_states(), Json({{kA, enabled}, {kB, {{"isEnabled", false}}}}));

    // An empty description is a value and replaces "first", unlike an absent one. The explicit
    // false disables the tool while the origin fields stay.
    call_ok("save_tool", tool_json(kA, "Wall 2", "sketchup", false, ""));
    EXPECT_EQ(*sm.load_tool_metadata("sketchup", kA)->description, "");
    Json disabled = origin;
    disabled["isEnabled"] = false;
    EXPECT_EQ(stored_states()[kA], disabled);

    // A save that changes neither name nor description (a run that only
    // answered) leaves metadata.json as it was: no unsaved change for backups.
    const std::string unchanged = ct::read_file(tool_dir("sketchup", kA) / "metadata.json");
    // Two ways to change nothing: the same description sent again, then no description. The files
    // are compared as whole texts, so updated_at has to stay too.
    call_ok("save_tool", tool_json(kA, "Wall 2", "sketchup", false, ""));
    call_ok("save_tool", tool_json(kA, "Wall 2", "sketchup", false));
    EXPECT_EQ(ct::read_file(tool_dir("sketchup", kA) / "metadata.json"), unchanged);

    // Origin fields that are not text are no origin.
    set_states({{kA, {{"isEnabled", true}, {"sourceToolId", 7}, {"clonedVersion", nullptr}}}});
    call_ok("save_tool", tool_json(kA, "Wall 2", "sketchup"));
    EXPECT_EQ(stored_states()[kA], Json({{"isEnabled", true}}));

    // A toolStates that is not an object becomes one.
    set_states("broken");
    EXPECT_EQ(call_ok("save_tool", tool_json(kB, "Py", "revit")), (tool_dir("revit", kB) / "tool.py").string());
    EXPECT_EQ(stored_states(), Json({{kB, {{"isEnabled", true}}}}));
}

TEST_F(ToolCommandsTest, ConcurrentSavesKeepEveryEntry) {
    // The existing entry and the twelve new ones share one toolStates object. If two saves read
    // the same old object and each wrote back its own version, the later write would drop the
    // other's entry, and the size check for 13 would fail.
    set_states({{"keep", {{"isEnabled", false}}}});
    std::vector<std::string> ids;
    for (int i = 0; i < 12; ++i) ids.push_back(uuid::new_v4());
    std::vector<std::thread> threads;
    for (const auto& id : ids)
        threads.emplace_back([&, id] { EXPECT_TRUE(call("save_tool", tool_json(id, "T", "rhino", false)).ok()); });
    // All threads must be finished before the file is read.
    for (auto& th : threads) th.join();
    Json states = stored_states();
    EXPECT_EQ(states.size(), ids.size() + 1);
    for (const auto& id : ids) EXPECT_EQ(states[id], Json({{"isEnabled", false}})) << id;
}

TEST_F(ToolCommandsTest, DeleteToolRemovesFolderAndEntry) {
    ct::LogCapture logs;
    put("revit", kA, meta("A", "revit"));
    set_states({{kA, {{"isEnabled", false}}}, {kB, {{"isEnabled", true}}}});
    // workspaceId "w" has no folder. The tool is found through toolId and softwareType, and "w"
    // shows up only in the log text.
    EXPECT_TRUE(call_ok("delete_tool", {{"workspaceId", "w"}, {"toolId", kA}, {"softwareType", "revit"}}).is_null());
    EXPECT_FALSE(fs::exists(tool_dir("revit", kA)));
    EXPECT_EQ(stored_states(), Json({{kB, {{"isEnabled", true}}}}));
    EXPECT_TRUE(logs.contains("Deleting tool: " + kA + " and workspace w for Revit"));
    EXPECT_TRUE(logs.contains("Successfully deleted tool and workspace"));
    // The folder is already gone but the entry is back. Deleting again must still succeed and
    // clear the entry, leaving an empty object rather than null.
    set_states({{kA, {{"isEnabled", false}}}});
    EXPECT_TRUE(call_ok("delete_tool", {{"workspaceId", "w"}, {"toolId", kA}, {"softwareType", "revit"}}).is_null());
    EXPECT_EQ(stored_states(), Json::object());
}

TEST_F(ToolCommandsTest, DuplicateToolTwice) {
    put("blender", kA, meta("Wall Tool", "blender"));
    ct::write_file(tool_dir("blender", kA) / "tool.py", "print(1)");
    ::chmod((tool_dir("blender", kA) / "tool.py").c_str(), 0750);
    ct::git_in(tool_dir("blender", kA), {"init", "-q"});
    ct::git_in(tool_dir("blender", kA), {"add", "."});
    ct::git_in(tool_dir("blender", kA), {"commit", "-q", "-m", "Tool created"});
    auto first = call_ok("duplicate_tool", {{"sourceToolId", kA}}).get<std::string>();
    // Duplicates the first copy, not the original, so the suffix builds up to "(Copy) (Copy)"
    // while the description passes through both steps unchanged.
    auto second = call_ok("duplicate_tool", {{"sourceToolId", first}}).get<std::string>();
    EXPECT_TRUE(uuid::is_canonical(second));
    auto m1 = sm.load_tool_metadata("blender", first);
    auto m2 = sm.load_tool_metadata("blender", second);
    ASSERT_TRUE(m1.ok() && m2.ok());
    EXPECT_EQ(m1->name, "Wall Tool (Copy)");
    EXPECT_EQ(m2->name, "Wall Tool (Copy) (Copy)");
    EXPECT_EQ(*m2->description, "d Wall Tool");
    EXPECT_NE(m2->created_at, "2024-01-01T00:00:00+00:00");
    fs::path copy = tool_dir("blender", second);
    EXPECT_EQ(ct::read_file(copy / "tool.py"), "print(1)");
    // The source file was set to 0750, so the copy has to carry over the permission bits as well
    // as the content.
    EXPECT_EQ(fs::status(copy / "tool.py").permissions() & fs::perms::all, fs::perms(0750));
    // The copy starts with the source's backups.
    EXPECT_EQ(git_utils::get_git_commit_count(copy), 1u);
    // This test never sets toolStates, so null shows that duplicating did not create it.
    EXPECT_EQ(stored_states(), Json());  // no entry for the copies
}

TEST_F(ToolCommandsTest, DuplicateCopiesOnlyFilesAndFoldersThatStayInside) {
    fs::path src = tool_dir("rhino", kA);
    // No repository is made here, which keeps Git's files out of the exact list of entries below.
    put("rhino", kA, meta("Src", "rhino"));
    ct::write_file(src / "sub" / "deep" / "data.txt", "deep");
    ct::write_file(t.app->paths().home / "secret.txt", "secret");
    // Two links lead out of the tool folder, one to a file and one to a directory. Neither may
    // appear in the copy, or content from outside would be carried into it.
    fs::create_symlink(t.app->paths().home / "secret.txt", src / "leak.txt");
    fs::create_symlink(t.app->paths().home, src / "leak-dir");
    // A link to a file inside the folder is copied as a regular file with the target's content.
    // The directory link on the next line also stays inside, yet it is left out.
    fs::create_symlink(src / "sub" / "deep" / "data.txt", src / "inner-link.txt");
    fs::create_symlink(src / "sub", src / "inner-dir-link");
    // Opening a pipe for reading blocks until a writer appears, so a copy that tried to read this
    // one would hang.
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);

    auto id = call_ok("duplicate_tool", {{"sourceToolId", kA}}).get<std::string>();
    fs::path dst = tool_dir("rhino", id);
    std::set<std::string> entries;
    // The iterator does not follow directory links but does list them, so a link that was wrongly
    // copied would show up in the set.
    for (auto& e : fs::recursive_directory_iterator(dst)) entries.insert(fs::relative(e.path(), dst).string());
    EXPECT_EQ(entries,
              (std::set<std::string>{"metadata.json", "sub", "sub/deep", "sub/deep/data.txt", "inner-link.txt"}));
    EXPECT_FALSE(fs::is_symlink(dst / "inner-link.txt"));
    EXPECT_EQ(ct::read_file(dst / "inner-link.txt"), "deep");
}

TEST_F(ToolCommandsTest, ReadWorkspaceTool) {
    put("sketchup", kA, meta("Sketch", "sketchup"));
    ct::write_file(tool_dir("sketchup", kA) / "tool.rb", "puts 'ü'");
    auto file = call("read_workspace_tool", {{"workspaceId", kA}, {"softwareType", "sketchup"}});
    ASSERT_TRUE(file.ok());
    // Compared as raw text, which fixes the key order and shows that the ü is sent as it is, not
    // as an escape.
    EXPECT_EQ(*file, R"({"code":"puts 'ü'","name":"Sketch","description":"d Sketch","filename":"tool.rb"})");

    // Unreadable metadata: the fallbacks.
    ct::write_file(tool_dir("revit", kB) / "tool.py", "x = 1");
    ct::write_file(tool_dir("revit", kB) / "metadata.json", "{");
    EXPECT_EQ(call_ok("read_workspace_tool", {{"workspaceId", kB}, {"softwareType", "revit"}}),
              Json({{"code", "x = 1"},
                    {"name", "Generated Tool"},
                    {"description", "Tool generated by Corvanta"},
                    {"filename", "tool.py"}}));
    // This metadata is valid and lacks only the description, so that field alone needs its
    // fallback.
    ct::write_file(tool_dir("revit", kB) / "metadata.json",
                   R"({"name":"No desc","software_type":"revit","created_at":"c","updated_at":"u"})");
    EXPECT_EQ(call_ok("read_workspace_tool", {{"workspaceId", kB}, {"softwareType", "revit"}})["description"],
              "Tool generated by Corvanta");
}

TEST_F(ToolCommandsTest, ErrorTexts) {
    // The folder exists but holds only tool.py, while a sketchup tool is read from tool.rb.
    ct::write_file(tool_dir("sketchup", kA) / "tool.py", "only py");
    // The byte 0xff never occurs in valid UTF-8, so the file is found but cannot be answered as
    // text.
    ct::write_file(tool_dir("rhino", kB) / "tool.py", "\xff");
    // The host names are matched with their case, so "Blender" is refused even though "blender" is
    // known.
    const std::string variant = ": unknown variant `Blender`, expected one of `blender`, `sketchup`, `rhino`, `revit`";
    // Each row is a command, its arguments and the exact error expected. The rows check that a
    // refused argument names both the argument and the command, and that later failures carry
    // their own prefix or none.
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    } cases[] = {
        {"load_tools",
         {{"workspaceId", kA}, {"softwareType", "Blender"}},
         "invalid args `softwareType` for command `load_tools`" + variant},
        {"delete_tool",
         {{"workspaceId", kA}, {"toolId", kA}, {"softwareType", "Blender"}},
         "invalid args `softwareType` for command `delete_tool`" + variant},
        {"read_workspace_tool",
         {{"workspaceId", kA}, {"softwareType", "Blender"}},
         "invalid args `softwareType` for command `read_workspace_tool`" + variant},
        {"save_tool",
         {{"workspaceId", kA}},
         "invalid args `tool` for command `save_tool`: command save_tool missing required key tool"},
        {"save_tool",
         {{"workspaceId", kA},
          {"tool", {{"id", kA}, {"name", "n"}, {"softwareType", "rhino"}, {"code", ""}, {"createdAt", 0}}}},
         "invalid args `tool` for command `save_tool`: missing field `version`"},
        {"save_tool", tool_json("../x", "n", "rhino"), "Failed to create tool workspace: Invalid tool id: ../x"},
        {"delete_tool",
         {{"workspaceId", kA}, {"toolId", "blender/x"}, {"softwareType", "blender"}},
         "Failed to delete tool: Invalid tool id: blender/x"},
        {"duplicate_tool", {{"sourceToolId", kMissing}}, "Source tool " + kMissing + " not found"},
        {"duplicate_tool", {{"sourceToolId", ".."}}, "Source tool .. not found"},
        {"read_workspace_tool",
         {{"workspaceId", kA}, {"softwareType", "sketchup"}},
         "Tool file tool.rb not found in workspace"},
        {"read_workspace_tool",
         {{"workspaceId", kB}, {"softwareType", "rhino"}},
         "Failed to read tool file: stream did not contain valid UTF-8"},
        {"read_workspace_tool", {{"workspaceId", "../x"}, {"softwareType", "rhino"}}, "Invalid tool id: ../x"},
        {"install_portable_git", Json::object(), "Portable Git installation is only supported on Windows"},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        ASSERT_FALSE(r.ok()) << c.cmd << " " << c.args.dump() << " answered " << *r;
        EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args.dump();
    }
    // Joined to the rhino folder, "../x" would resolve to x directly under the root. The refused
    // save must not have created it.
    EXPECT_FALSE(fs::exists(sm.root() / "x"));
    // Only the folder made at the start of this test may be there.
    EXPECT_EQ(std::distance(fs::directory_iterator(sm.root() / "sketchup"), fs::directory_iterator()), 1);

    // This App has empty paths, so storage cannot be set up. The dispatcher is the same as before,
    // since the App is handed over with each call.
    App bare(Paths{}, std::make_shared<NullEventSink>());
    for (const char* cmd :
         {"load_all_tools", "load_tools", "save_tool", "delete_tool", "duplicate_tool", "read_workspace_tool"}) {
        // One set of arguments holds the keys of all six commands. Nothing required is missing, so
        // the storage error is the one that surfaces.
        Json args = tool_json(kA, "n", "rhino");
        args["toolId"] = kA;
        args["softwareType"] = "rhino";
        args["sourceToolId"] = kA;
        auto r = ct::call_command(d, bare, cmd, args);
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_EQ(r.error(), "Failed to initialize storage: Failed to get app data directory") << cmd;
    }
}

TEST_F(ToolCommandsTest, PortableGitTouchesNothing) {
    ct::LogCapture logs;
    std::set<std::string> before;
    // Records paths only, so the comparison shows files added or removed, not changed content.
    for (auto& e : fs::recursive_directory_iterator(t.dir.path())) before.insert(e.path().string());
    ASSERT_FALSE(call("install_portable_git", Json::object()).ok());
    std::set<std::string> after;
    for (auto& e : fs::recursive_directory_iterator(t.dir.path())) after.insert(e.path().string());
    EXPECT_EQ(before, after);
    // The whole list is compared, so a second Info message would fail as well.
    EXPECT_EQ(logs.messages(logger::Level::Info), std::vector<std::string>{"Installing portable Git"});
}

TEST_F(ToolCommandsTest, CheckGitInstalled) {
    {
        ct::LogCapture logs;
        // Needs a working git on the PATH of the machine that runs the tests.
        EXPECT_EQ(call_ok("check_git_installed", Json::object()), true);
        auto info = logs.messages(logger::Level::Info);
        ASSERT_EQ(info.size(), 2u);
        EXPECT_EQ(info[0], "Checking if Git is installed");
        // Searching backwards from position 0 matches only at the start, so this is a prefix check
        // that leaves the version open.
        EXPECT_EQ(info[1].rfind("Git is installed: git version ", 0), 0u) << info[1];
        // git ends its output with a newline, which must be trimmed before logging.
        EXPECT_NE(info[1].back(), '\n');
    }
    fs::path bin = t.dir / "bin";
    // A git that can be started and prints something but exits with 1. It has to count as not
    // installed, so output alone is not enough.
    ct::write_file(bin / "git", "#!/bin/sh\necho broken\nexit 1\n");
    ::chmod((bin / "git").c_str(), 0755);
    // The first PATH puts the failing script ahead of /bin. The second names a folder that does
    // not exist, so no git is found at all. Both must answer false rather than an error.
    for (std::string path : {bin.string() + ":/bin", (t.dir / "nothing").string()}) {
        ct::ScopedEnv env("PATH", path.c_str());
        // A new capture for each pass, so the message of the first cannot satisfy the check in the
        // second.
        ct::LogCapture logs;
        EXPECT_EQ(call_ok("check_git_installed", Json::object()), false) << path;
        EXPECT_TRUE(logs.contains("Git is not installed")) << path;
    }
}
