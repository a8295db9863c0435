/*
 * Runs the tool storage and workspace commands through a dispatcher and checks their JSON answers,
 * their exact error texts and the files they leave behind. The fixture puts both command groups on
 * one dispatcher, and each test sends a command name with JSON arguments and gets back either
 * answer text or an error. An error is built in layers, from argument reading through the
 * command's own prefix to the reason given by storage, so its text tells which step refused. The
 * tests start from one stored tool, the Revit tool "Wall", and add to it what they need.
 */
#include <gtest/gtest.h>

#include "dispatcher.h"
#include "storage.h"
#include "storage_commands.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "util/uuid.h"
#include "workspace_commands.h"

using namespace corvanta;
using namespace corvanta::storage;
namespace ct = corvanta::testing;
using json::Json;

namespace {

// Adds the commands under test to the base fixture, which supplies the dispatcher, the storage
// manager and the helpers that send a command.
class StorageCommandsTest : public ct::OneStoredToolTest {
protected:
    // The base SetUp must still be called from here; leaving it out would skip the base fixture's
    // own preparation, on which the tests rely.
    void SetUp() override {
        storage_commands::register_commands(d);
        workspace::register_location_commands(d);
        OneStoredToolTest::SetUp();
    }
};

}  // namespace

// A missing argument is reported as a missing required key, while a field missing inside `request`
// is a missing field. Ids are checked for form before the disk is touched: "../x" is an invalid
// tool id, whereas the well-formed kMissing gets as far as the file system and returns its
// message. Names in errors are echoed as they were given, so "Maya" keeps its capital.
TEST_F(StorageCommandsTest, ErrorTexts) {
    // A file directly in the tool root. Migration must refuse it because it is not a folder, and
    // opening it must be refused although it lies inside the root.
    ct::write_file(sm.root() / "plain-file", "x");
    // The folder rows show that a path is judged by where it leads: "revit" is relative and
    // refused, and the root followed by "revit/../.." begins with the right text but ends outside.
    struct Case {
        const char* cmd;
        Json args;
        // A string and not a literal, because some of the texts contain the root path, which is
        // known only at run time.
        std::string error;
    } cases[] = {
        {"create_tool_metadata", Json::object(),
         "invalid args `request` for command `create_tool_metadata`: command create_tool_metadata missing required key "
         "request"},
        {"create_tool_metadata",
         {{"request", {{"software_type", "blender"}}}},
         "invalid args `request` for command `create_tool_metadata`: missing field `name`"},
        {"create_tool_metadata",
         {{"request", {{"name", "n"}, {"software_type", "maya"}}}},
         "Failed to create tool workspace: Invalid software type: maya"},
        {"load_software_tools", Json::object(),
         "invalid args `softwareType` for command `load_software_tools`: command load_software_tools missing required "
         "key softwareType"},
        {"load_software_tools",
         {{"softwareType", 5}},
         "invalid args `softwareType` for command `load_software_tools`: invalid type: integer `5`, expected a string"},
        {"load_software_tools",
         {{"softwareType", "maya"}},
         "Failed to load software tools: Invalid software type: maya"},
        {"load_tool_metadata",
         {{"softwareType", "revit"}, {"toolId", "../x"}},
         "Failed to load tool metadata: Invalid tool id: ../x"},
        {"load_tool_metadata",
         {{"softwareType", "revit"}, {"toolId", kMissing}},
         "Failed to load tool metadata: No such file or directory"},
        {"update_tool_metadata",
         {{"request", {{"tool_id", kMissing}, {"software_type", "revit"}}}},
         "Failed to update tool metadata: No such file or directory"},
        {"update_tool_metadata",
         {{"request", {{"tool_id", kTool}}}},
         "invalid args `request` for command `update_tool_metadata`: missing field `software_type`"},
        {"delete_tool_metadata",
         {{"softwareType", "revit"}, {"toolId", "blender/x"}},
         "Failed to delete tool: Invalid tool id: blender/x"},
        {"delete_tool_metadata",
         {{"softwareType", "Maya"}, {"toolId", kTool}},
         "Failed to delete tool: Invalid software type: Maya"},
        {"migrate_existing_tool",
         {{"oldWorkspaceId", "gone"}, {"softwareType", "rhino"}},
         "Failed to migrate tool: Old workspace gone does not exist"},
        {"migrate_existing_tool",
         {{"oldWorkspaceId", "Revit"}, {"softwareType", "rhino"}},
         "Failed to migrate tool: Invalid workspace id: Revit"},
        {"migrate_existing_tool",
         {{"oldWorkspaceId", ".."}, {"softwareType", "rhino"}},
         "Failed to migrate tool: Invalid workspace id: .."},
        {"migrate_existing_tool",
         {{"oldWorkspaceId", "plain-file"}, {"softwareType", "rhino"}},
         "Failed to migrate tool: Invalid workspace id: plain-file is not a folder"},
        {"load_tool_code_new",
         {{"softwareType", "revit"}, {"toolId", kTool}},
         "Failed to load tool code: No such file or directory"},
        {"save_tool_code_new",
         {{"softwareType", "revit"}, {"toolId", kMissing}, {"code", "x"}},
         "Failed to save tool code: No such file or directory"},
        {"save_tool_code_new",
         {{"softwareType", "revit"}, {"toolId", kTool}},
         "invalid args `code` for command `save_tool_code_new`: command save_tool_code_new missing required key code"},
        {"create_tool_workspace",
         {{"softwareType", "maya"}},
         "Failed to create tool workspace: Invalid software type: maya"},
        {"get_workspace_path", {{"workspaceId", kMissing}}, "Failed to load tool metadata: No such file or directory"},
        {"get_workspace_path", {{"workspaceId", ""}}, "Failed to load tool metadata: Invalid tool id: "},
        {"open_folder_native", {{"path", ""}}, "Refused to open folder outside the tool workspace: "},
        {"open_folder_native", {{"path", "/etc"}}, "Refused to open folder outside the tool workspace: /etc"},
        {"open_folder_native", {{"path", "revit"}}, "Refused to open folder outside the tool workspace: revit"},
        {"open_folder_native",
         {{"path", (sm.root() / "revit" / ".." / "..").string()}},
         "Refused to open folder outside the tool workspace: " + (sm.root() / "revit" / ".." / "..").string()},
        {"open_folder_native",
         {{"path", (sm.root() / "plain-file").string()}},
         "Refused to open folder outside the tool workspace: " + (sm.root() / "plain-file").string()},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        // The answer is read with *r only when the assertion fails, which is just when there is an
        // answer to print.
        ASSERT_FALSE(r.ok()) << c.cmd << " " << c.args.dump() << " answered " << *r;
        EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args.dump();
    }
    // Nothing was made by the refused calls.
    EXPECT_FALSE(fs::exists(sm.root() / "rhino"));
    // The rows name rhino only as a migration target and maya only as an unknown host. That
    // neither folder exists shows that the checks come before any folder is made.
    EXPECT_FALSE(fs::exists(sm.root() / "maya"));
}

// Storage is set up anew for a command, so a missing data folder has to surface as the same error
// from each of them.
TEST_F(StorageCommandsTest, EveryCommandReportsStorageInitFailure) {
    // Paths without a data folder make the creation of the storage manager fail.
    App app(Paths{}, std::make_shared<NullEventSink>());
    // One object serves all the commands, with every argument that any of them needs; keys a
    // command does not know are ignored. Nothing is missing or of the wrong type, so the storage
    // failure is what gets reported.
    Json tool_args = {{"softwareType", "revit"},
                      {"toolId", kTool},
                      {"code", "c"},
                      {"workspaceId", kTool},
                      {"oldWorkspaceId", "old"},
                      {"path", "/"},
                      {"request", {{"name", "n"}, {"software_type", "revit"}, {"tool_id", kTool}}}};
    for (const char* cmd :
         {"create_tool_metadata", "load_all_tool_metadata", "load_software_tools", "load_tool_metadata",
          "update_tool_metadata", "delete_tool_metadata", "migrate_existing_tool", "load_tool_code_new",
          "save_tool_code_new", "create_tool_workspace", "get_workspace_path", "open_folder_native"}) {
        // Called with the local app, since the fixture's shorter helper takes no app.
        auto r = ct::call_command(d, app, cmd, tool_args);
        ASSERT_FALSE(r.ok()) << cmd;
        EXPECT_EQ(r.error(), "Failed to initialize storage: Failed to get app data directory") << cmd;
    }
}

TEST_F(StorageCommandsTest, MetadataAnswersCarryNoId) {
    // The name holds a letter outside ASCII, and the host is written with a capital to show that
    // the record keeps the caller's spelling.
    auto created = call("create_tool_metadata", {{"request", {{"name", "N\u00e9"}, {"software_type", "Blender"}}}});
    ASSERT_TRUE(created.ok());
    // The ordered parser keeps the keys as they stand in the text, which is what lets the next
    // lines check their order. The description was not given, yet its key is present.
    auto v = *json::parse_strict_ordered(*created);
    std::vector<std::string> keys;
    for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"name", "description", "software_type", "created_at", "updated_at"}));
    EXPECT_EQ(v["software_type"], "Blender");
    // No value here contains a blank, the timestamps included, so a blank could come only from
    // formatting between the keys.
    EXPECT_EQ(created->find(' '), std::string::npos);  // compact answer

    // The host is matched without regard to case, so "REVIT" finds the tool stored under revit.
    auto one = call_ok("load_tool_metadata", {{"softwareType", "REVIT"}, {"toolId", kTool}});
    EXPECT_EQ(one["name"], "Wall");
    EXPECT_FALSE(one.contains("id"));

    // An argument that the command does not know is passed over, not refused.
    auto all = call_ok("load_all_tool_metadata", {{"ignored", 1}});
    // The stored Wall tool and the one created above.
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0]["name"], "Wall");  // revit before blender
    EXPECT_FALSE(all[1].contains("id"));
    auto blender = call_ok("load_software_tools", {{"softwareType", "blender"}});
    ASSERT_EQ(blender.size(), 1u);

    // Nothing to change: the stored record, its change time as it was.
    auto updated = call_ok("update_tool_metadata", {{"request", {{"tool_id", kTool}, {"software_type", "revit"}}}});
    EXPECT_EQ(updated["name"], "Wall");
    EXPECT_EQ(updated["description"], "desc");
    EXPECT_EQ(updated["updated_at"], one["updated_at"]);
    // A null description counts as not given, so the old one stays; null is no way to clear it.
    auto renamed = call_ok(
        "update_tool_metadata",
        {{"request", {{"tool_id", kTool}, {"software_type", "revit"}, {"name", "W2"}, {"description", nullptr}}}});
    EXPECT_EQ(renamed["name"], "W2");
    EXPECT_EQ(renamed["description"], "desc");
}

// Follows a tool's code through save, load and delete, then brings a folder of the old layout into
// the new one.
TEST_F(StorageCommandsTest, CodeDeleteAndMigrate) {
    // The answer is the full path of the written file, whose name follows from the host: tool.py
    // for revit.
    auto path = call_ok("save_tool_code_new", {{"softwareType", "revit"}, {"toolId", kTool}, {"code", "print('x')\n"}});
    EXPECT_EQ(path.get<std::string>(), (sm.root() / "revit" / kTool / "tool.py").string());
    EXPECT_EQ(call_ok("load_tool_code_new", {{"softwareType", "revit"}, {"toolId", kTool}}), "print('x')\n");

    // Success is answered with null. "Revit" and "revit" lead to the same folder.
    EXPECT_TRUE(call_ok("delete_tool_metadata", {{"softwareType", "Revit"}, {"toolId", kTool}}).is_null());
    EXPECT_FALSE(fs::exists(sm.root() / "revit" / kTool));
    // Deleting the tool a second time succeeds as well, so a repeated call does no harm.
    EXPECT_TRUE(call_ok("delete_tool_metadata", {{"softwareType", "revit"}, {"toolId", kTool}}).is_null());

    // An old workspace lies directly under the root, without a host folder above it.
    ct::write_file(sm.root() / "legacy" / "tool.rb", "puts 1");
    // The answer is a newly made id, not the old name, and the files are found under it in the
    // host's folder afterwards.
    auto id = call_ok("migrate_existing_tool", {{"oldWorkspaceId", "legacy"}, {"softwareType", "sketchup"}});
    ASSERT_TRUE(id.is_string());
    EXPECT_TRUE(uuid::is_canonical(id.get<std::string>()));
    EXPECT_EQ(ct::read_file(sm.root() / "sketchup" / id.get<std::string>() / "tool.rb"), "puts 1");
}
