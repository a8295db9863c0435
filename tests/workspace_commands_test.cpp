// The workspace location commands: a new tool's workspace, the workspace
// folder of a tool, showing a folder of it in the file manager, and the
// workspace commands that do nothing.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "dispatcher.h"
#include "storage.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "workspace_commands.h"

using namespace corvanta;
namespace ct = corvanta::testing;
using json::Json;

namespace {

class WorkspaceCommandsTest : public ct::OneStoredToolTest {
protected:
    void SetUp() override {
        workspace::register_location_commands(d);
        OneStoredToolTest::SetUp();
    }
};

}  // namespace

TEST_F(WorkspaceCommandsTest, CreateToolWorkspace) {
    struct Case {
        const char* host;
        const char* name;
        const char* folder;
    } cases[] = {{"sketchup", "New Sketchup Tool", "sketchup"},
                 {"Rhino", "New Rhino Tool", "rhino"},
                 {"blender", "New Blender Tool", "blender"}};
    for (const auto& c : cases) {
        auto r = call("create_tool_workspace", {{"softwareType", c.host}});
        ASSERT_TRUE(r.ok()) << r.error();
        auto v = *json::parse_strict_ordered(*r);
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "software_type", "version", "description", "is_enabled",
                                                  "created_at", "updated_at"}));
        EXPECT_EQ(v["name"], c.name);
        EXPECT_EQ(v["software_type"], c.host);
        EXPECT_EQ(v["version"], 0);
        EXPECT_TRUE(v["description"].is_null());
        EXPECT_EQ(v["is_enabled"], true);
        EXPECT_EQ(v["created_at"], v["updated_at"]);
        auto m = sm.load_tool_metadata(c.folder, v["id"].get<std::string>());
        ASSERT_TRUE(m.ok()) << m.error();
        EXPECT_EQ(m->name, c.name);
        EXPECT_EQ(m->created_at, v["created_at"]);
    }
    EXPECT_EQ(workspace::new_tool_name("revit"), "New Revit Tool");
}

TEST_F(WorkspaceCommandsTest, WorkspacePathAndNoOps) {
    ct::write_file(sm.root() / "rhino" / kMissing / "metadata.json",
                   R"({"name":"R","software_type":"rhino","created_at":"c","updated_at":"u"})");
    EXPECT_EQ(call_ok("get_workspace_path", {{"workspaceId", kMissing}}).get<std::string>(),
              (sm.root() / "rhino" / kMissing).string());
    // A record saying "Revit" in the rhino folder points at the revit folder.
    ct::write_file(sm.root() / "rhino" / kMissing / "metadata.json",
                   R"({"name":"R","software_type":"Revit","created_at":"c","updated_at":"u"})");
    EXPECT_EQ(call_ok("get_workspace_path", {{"workspaceId", kMissing}}).get<std::string>(),
              (sm.root() / "revit" / kMissing).string());
    for (const char* cmd : {"get_workspace", "list_workspaces", "update_workspace", "set_workspace_enabled",
                            "create_workspace", "delete_workspace"})
        EXPECT_TRUE(call_ok(cmd, {{"anything", {1, 2}}}).is_null()) << cmd;
}

TEST_F(WorkspaceCommandsTest, OpenFolderStartsXdgOpenOnWorkspaceFolders) {
    // A recording stand-in for xdg-open first on PATH.
    fs::path bin = t.dir / "bin";
    fs::path record = t.dir / "opened.txt";
    ct::write_file(bin / "xdg-open", "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > " + record.string() + ".tmp\nmv " +
                                         record.string() + ".tmp " + record.string() + "\n");
    ::chmod((bin / "xdg-open").c_str(), 0755);
    ct::ScopedEnv path("PATH", (bin.string() + ":/usr/bin:/bin").c_str());

    fs::path tool_dir = sm.root() / "revit" / kTool;
    // A link inside the workspace that leads out of it is refused.
    fs::create_symlink(t.app->paths().home, sm.root() / "revit" / "escape");
    auto refused = call("open_folder_native", {{"path", (sm.root() / "revit" / "escape").string()}});
    ASSERT_FALSE(refused.ok());

    // The folder with a redundant part is opened by its resolved path.
    EXPECT_TRUE(call_ok("open_folder_native", {{"path", (sm.root() / "revit" / "." / kTool).string()}}).is_null());
    for (int i = 0; i < 500 && !fs::exists(record); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(ct::read_file(record), "1\n" + tool_dir.string() + "\n");
    fs::remove(record);
    EXPECT_FALSE(fs::exists(record));

    // xdg-open missing from PATH: the start failure text.
    ct::ScopedEnv empty_path("PATH", (t.dir / "nothing").c_str());
    auto missing = call("open_folder_native", {{"path", tool_dir.string()}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().rfind("Failed to open folder on macOS: ", 0), 0u) << missing.error();
}
