/*
 * Tests the text forms of tool records and requests, and the storage manager that keeps each tool
 * in a folder named by its id inside a folder named by its host. The form tests compare exact text
 * and tables of good and bad input. The manager tests get their own app folder, plant files by
 * hand and compare the list of paths before and after a call, since a refused call must change
 * nothing. The last part makes a tool folder unwritable in several ways and checks that the old
 * files survive a failed save.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <iostream>

#include <regex>
#include <set>

#include "storage.h"
#include "support/storage_support.h"
#include "support/support.h"

using namespace corvanta;
using namespace corvanta::storage;
namespace ct = corvanta::testing;

namespace {

// Gives each test its own app and a manager over it.
class StorageTest : public ::testing::Test {
protected:
    // Must stand before sm: members are initialised in the order of their declaration, and the
    // manager is created from this app.
    ct::TestApp t;
    StorageManager sm = *StorageManager::create(*t.app);
    fs::path root() const { return sm.root(); }

    // Lists every path under the data folder, so a test can show that nothing
    // was made or removed.
    std::set<std::string> tree() const {
        // Holds paths only, not contents. A test that must notice a rewritten file has to read
        // that file as well.
        std::set<std::string> out;
        // Walks the whole data folder and not just the tool root, so a temp file left beside the
        // root is seen too.
        for (auto& e : fs::recursive_directory_iterator(t.app->paths().data_dir))
            out.insert(fs::relative(e.path(), t.app->paths().data_dir).string());
        return out;
    }
};

// A well-formed version 4 id for tests that need to know the folder name in advance; it passes the
// check of form that lookups apply.
const char* kId = "0f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

}  // namespace

// ---- records ----

TEST(ToolMetadataForm, GoldenFileBytes) {
    // The id is set but appears in neither text, since a stored tool takes its id from the name of
    // its folder.
    ToolMetadata m;
    m.id = kId;
    m.name = "Wall \"Pro\" Säge";
    m.software_type = "Blender";
    m.created_at = "2024-01-02T03:04:05.123456+00:00";
    m.updated_at = "2024-01-02T03:04:05+00:00";
    // The file form is indented by two spaces, has no final line break and writes an absent
    // description as null. Comparing whole texts also fixes the order of the keys.
    EXPECT_EQ(m.to_file_text(),
              "{\n"
              "  \"name\": \"Wall \\\"Pro\\\" S\xC3\xA4ge\",\n"
              "  \"description\": null,\n"
              "  \"software_type\": \"Blender\",\n"
              "  \"created_at\": \"2024-01-02T03:04:05.123456+00:00\",\n"
              "  \"updated_at\": \"2024-01-02T03:04:05+00:00\"\n"
              "}");
    // The answer form has the same keys in the same order, with no blanks or line breaks between
    // them.
    EXPECT_EQ(m.to_answer_text(),
              "{\"name\":\"Wall \\\"Pro\\\" S\xC3\xA4ge\",\"description\":null,\"software_type\":\"Blender\","
              "\"created_at\":\"2024-01-02T03:04:05.123456+00:00\",\"updated_at\":\"2024-01-02T03:04:05+00:00\"}");
}

// The pattern accepts version 4 ids only: a 4 opens the third group, and one of 8, 9, a or b the
// fourth.
TEST(ToolMetadataForm, MakeGivesFreshIdAndEqualStamps) {
    auto m = ToolMetadata::make("T", "Rhino", "d");
    EXPECT_TRUE(
        std::regex_match(m.id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    // Both stamps must be the same text; two separate readings of the clock could differ in the
    // fraction.
    EXPECT_EQ(m.created_at, m.updated_at);
    // The fraction may be missing or have three or six digits, and the offset is written as
    // +00:00, never as Z.
    EXPECT_TRUE(
        std::regex_match(m.created_at, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6})?\+00:00)")))
        << m.created_at;
    EXPECT_EQ(m.software_type, "Rhino");
    EXPECT_NE(ToolMetadata::make("T", "Rhino", {}).id, m.id);
}

// A record is read from an object or from an array of exactly five values in the order name,
// description, software_type, created_at, updated_at. The object may leave the description out;
// the array has to hold null in its place. Repeated keys and anything but blanks after the record
// are refused.
TEST(ToolMetadataForm, ParseFileTable) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        // An empty text is found in any error, so rows that leave it empty ask only that the parse
        // fails.
        const char* error_part;
    } cases[] = {
        {"object", R"({"name":"A","description":"d","software_type":"x","created_at":"c","updated_at":"u"})", true, ""},
        {"blanks around", " \n{\"name\":\"A\",\"software_type\":\"x\",\"created_at\":\"c\",\"updated_at\":\"u\"}\n\t ",
         true, ""},
        {"id key ignored", R"({"id":"zzz","name":"A","software_type":"x","created_at":"c","updated_at":"u"})", true,
         ""},
        {"array form", R"(["A","d","x","c","u"])", true, ""},
        {"array form null description", R"(["A",null,"x","c","u"])", true, ""},
        {"array too short", R"(["A","d","x","c"])", false, "invalid length 4"},
        {"duplicate key", R"({"name":"A","name":"B","software_type":"x","created_at":"c","updated_at":"u"})", false,
         ""},
        {"trailing text", R"({"name":"A","software_type":"x","created_at":"c","updated_at":"u"} x)", false, ""},
        {"two documents", R"({"name":"A","software_type":"x","created_at":"c","updated_at":"u"}{})", false, ""},
        {"missing updated_at", R"({"name":"A","software_type":"x","created_at":"c"})", false, "updated_at"},
        {"name not text", R"({"name":5,"software_type":"x","created_at":"c","updated_at":"u"})", false, "name"},
        {"not an object", R"("text")", false, "struct ToolMetadata"},
        {"empty file", "", false, ""},
    };
    for (const auto& c : cases) {
        auto r = ToolMetadata::parse_file(c.text);
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
        if (!r.ok()) {
            EXPECT_NE(r.error().find(c.error_part), std::string::npos) << c.name << ": " << r.error();
        }
    }
    // Reads the array form once more to show that each value lands in its own field, which the
    // table does not check.
    auto m = ToolMetadata::parse_file(R"(["A",null,"x","c","u"])");
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->name, "A");
    EXPECT_FALSE(m->description.has_value());
    EXPECT_EQ(m->updated_at, "u");
}

// There are two ways to read a host: software_type_from_text takes only the exact lower-case word,
// without trimming, while software_type_from_host ignores case.
TEST(SoftwareTypeText, ExactReadingAndArgumentReason) {
    EXPECT_EQ(software_type_from_text("sketchup"), SoftwareType::SketchUp);
    EXPECT_FALSE(software_type_from_text("SketchUp"));
    EXPECT_FALSE(software_type_from_text(" blender"));
    EXPECT_EQ(software_type_from_host("ReViT"), SoftwareType::Revit);
    // An argument is read the exact way, so "Blender" is refused here although it is accepted as
    // the host of a stored record.
    EXPECT_EQ(parse_software_type(json::Json("Blender")).error(),
              "unknown variant `Blender`, expected one of `blender`, `sketchup`, `rhino`, `revit`");
    EXPECT_FALSE(parse_software_type(json::Json(3)).ok());
    EXPECT_EQ(display_name(SoftwareType::SketchUp), "SketchUp");
    EXPECT_EQ(tool_file_name(SoftwareType::SketchUp), "tool.rb");
    EXPECT_EQ(tool_file_name(SoftwareType::Revit), "tool.py");
    EXPECT_EQ(StorageManager::get_tool_extension("Blender"), "py");
    EXPECT_EQ(StorageManager::get_tool_extension("sketchup"), "rb");
    // An unknown host gives the extension "txt" and not an error, so this call cannot be used to
    // check a host.
    EXPECT_EQ(StorageManager::get_tool_extension("maya"), "txt");
}

TEST(GeneratedToolForm, ReadTable) {
    // The fields that most rows share; a row adds the rest, so what differs between rows is what
    // is being tested.
    const std::string base = R"("id":"i","name":"n","code":"c")";
    // Version must fit an unsigned 32-bit number: 4294967296 is 2 to the power of 32 and one too
    // large, while 4294967295 is read below. The creation time must be a whole number, neither
    // text nor a fraction. The array form needs all eight values, so the row with seven fails.
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"minimal", "{" + base + R"(,"softwareType":"sketchup","createdAt":1,"version":2})", true},
        {"nulls and extra keys",
         "{" + base + R"(,"softwareType":"rhino","createdAt":0,"version":0,"enabled":null,"description":null,"x":1})",
         true},
        {"upper-case host", "{" + base + R"(,"softwareType":"SketchUp","createdAt":1,"version":2})", false},
        {"negative version", "{" + base + R"(,"softwareType":"revit","createdAt":1,"version":-1})", false},
        {"version over 32 bits", "{" + base + R"(,"softwareType":"revit","createdAt":1,"version":4294967296})", false},
        {"createdAt as text", "{" + base + R"(,"softwareType":"revit","createdAt":"1","version":1})", false},
        {"createdAt fraction", "{" + base + R"(,"softwareType":"revit","createdAt":1.5,"version":1})", false},
        {"missing code", R"({"id":"i","name":"n","softwareType":"revit","createdAt":1,"version":1})", false},
        {"array form", R"(["i","n","blender","c",5,6,true,"d"])", true},
        {"array form short", R"(["i","n","blender","c",5,6,true])", false},
    };
    for (const auto& c : cases) {
        // The text of every row is valid JSON, so a failure here comes from from_json and not from
        // the parser.
        auto r = GeneratedTool::from_json(*json::parse_strict(c.text));
        EXPECT_EQ(r.ok(), c.ok) << c.name << (r.ok() ? "" : ": " + r.error());
    }
    // The largest values that both fields can hold. 18446744073709551615 is the top of an unsigned
    // 64-bit number, and a detour through a double would round it.
    auto t = GeneratedTool::from_json(*json::parse_strict(
        "{" + base + R"(,"softwareType":"sketchup","createdAt":18446744073709551615,"version":4294967295})"));
    ASSERT_TRUE(t.ok()) << t.error();
    // The keys are written in a fixed order, and the two optional fields, absent in the input,
    // come out as null.
    EXPECT_EQ(json::dump(t->to_json()),
              R"({"id":"i","name":"n","softwareType":"sketchup","code":"c","createdAt":18446744073709551615,)"
              R"("version":4294967295,"enabled":null,"description":null})");
}

// Optional fields may be left out of an object and then stay unset, while a missing required one
// is reported by name.
TEST(RequestForms, OptionalFieldsAndArrayForm) {
    auto c = CreateToolRequest::from_json(*json::parse_strict(R"({"name":"n","software_type":"Blender"})"));
    ASSERT_TRUE(c.ok());
    EXPECT_FALSE(c->description);
    EXPECT_EQ(c->software_type, "Blender");
    auto u = UpdateToolRequest::from_json(*json::parse_strict(R"({"tool_id":"t","software_type":"s"})"));
    ASSERT_TRUE(u.ok());
    EXPECT_FALSE(u->name);
    EXPECT_FALSE(u->description);
    // The array form goes by position: tool_id, software_type, name, description. The null at the
    // end leaves the description unset.
    auto ua = UpdateToolRequest::from_json(*json::parse_strict(R"(["t","s","n",null])"));
    ASSERT_TRUE(ua.ok());
    EXPECT_EQ(*ua->name, "n");
    auto bad = CreateToolRequest::from_json(*json::parse_strict(R"({"software_type":"s"})"));
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), "missing field `name`");
}

TEST(CreatedAtMillis, OffsetsFractionsAndGarbage) {
    // 02:00 at an offset of two hours is midnight UTC. The digits past the milliseconds are cut
    // and not rounded, so .123999 gives 123 and not 124.
    EXPECT_EQ(created_at_millis("2024-01-01T02:00:00.123999+02:00"),
              created_at_millis("2024-01-01T00:00:00.123+00:00"));
    // A single digit after the point is tenths of a second: 1.5 seconds make 1500.
    EXPECT_EQ(created_at_millis("1970-01-01T00:00:01.5+00:00"), 1500u);
    // Text that is no time gives 0, not an error, so a caller cannot tell it from the first moment
    // of 1970.
    EXPECT_EQ(created_at_millis("yesterday"), 0u);
    // The result is unsigned, so a time before 1970, which would be negative, becomes 0 and does
    // not wrap to a huge number.
    EXPECT_EQ(created_at_millis("1960-01-01T00:00:00+00:00"), 0u);
}

// ---- the manager ----

TEST_F(StorageTest, FreshInstallListsNothingAndCreatesNothing) {
    // Creating the manager and listing must not make the root folder; it appears only with the
    // first thing stored in it.
    auto before = tree();
    auto all = sm.load_all_tools();
    ASSERT_TRUE(all.ok()) << all.error();
    EXPECT_TRUE(all->empty());
    EXPECT_EQ(tree(), before);
    EXPECT_FALSE(fs::exists(root()));
}

TEST_F(StorageTest, CreateLoadAndRoundTrip) {
    auto m = sm.create_tool_workspace("Wall", "Blender", std::nullopt);
    ASSERT_TRUE(m.ok()) << m.error();
    // The folder is named by the lower-case host, while the record keeps "Blender" as it was
    // given.
    fs::path dir = root() / "blender" / m->id;
    ASSERT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(ct::read_file(dir / "metadata.json"), m->to_file_text());
    // Only the metadata file: the temp file of the atomic write lives elsewhere
    // and is gone.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 1);
    // The root holds the blender folder alone: the other hosts get no folder in advance, and no
    // temp file remains here.
    EXPECT_EQ(std::distance(fs::directory_iterator(root()), fs::directory_iterator()), 1);
    auto back = sm.load_tool_metadata("blender", m->id);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->software_type, "Blender");
    // The file has no id in it, so loading fills it in from the id of the folder.
    EXPECT_EQ(back->id, m->id);
    EXPECT_EQ(back->to_file_text(), m->to_file_text());
}

TEST_F(StorageTest, FailedMetadataWriteLeavesNoTempFile) {
    fs::path dir = root() / "rhino" / kId;
    // The folder in the file's place is not empty, so the new file cannot take over its name.
    fs::create_directories(dir / "metadata.json" / "inner");  // rename over a folder fails
    auto r = sm.create_tool_with_id(kId, "N", "rhino", std::nullopt);
    ASSERT_FALSE(r.ok());
    // The obstacle and what it holds must outlast the failed write; removing it to make room would
    // lose data.
    EXPECT_TRUE(fs::is_directory(dir / "metadata.json" / "inner"));
    for (auto& e : fs::recursive_directory_iterator(root()))
        EXPECT_EQ(e.path().filename().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(StorageTest, ListingSkipsBadEntriesWithWarningsAndKeepsHostOrder) {
    // Put in place before anything is stored, so the two warnings counted below must be the only
    // ones in the whole test.
    ct::LogCapture logs;
    std::vector<std::string> ids;
    // Created in another order than the listing gives back, so the order found below cannot be
    // that of creation.
    for (const char* host : {"rhino", "blender", "revit", "sketchup"}) {
        auto m = sm.create_tool_workspace(std::string("T ") + host, host, std::nullopt);
        ASSERT_TRUE(m.ok());
        ids.push_back(m->id);
    }
    fs::path blender = root() / "blender";
    ct::write_file(blender / ".DS_Store", "x");                                // a file
    fs::create_directories(blender / "0a0a0a0a-0000-4000-8000-000000000000");  // no metadata
    // The two files fail at different steps: the empty one is read but does not parse, while the
    // bytes FF FE are not UTF-8 and already fail on reading.
    ct::write_file(blender / "11111111-0000-4000-8000-000000000000" / "metadata.json", "");
    ct::write_file(blender / "22222222-0000-4000-8000-000000000000" / "metadata.json", "\xff\xfe");
    // A valid record in a folder whose name is no proper id.
    ct::write_file(blender / "by-hand" / "metadata.json",
                   R"({"name":"H","software_type":"blender","created_at":"c","updated_at":"u"})");
    auto all = sm.load_all_tools();
    ASSERT_TRUE(all.ok()) << all.error();
    std::vector<std::string> names;
    // The hand-made record is left out here, so the comparison shows the order of the hosts alone.
    for (const auto& m : *all)
        if (m.name != "H") names.push_back(m.name);
    // The fixed host order is sketchup, revit, blender, rhino.
    EXPECT_EQ(names, (std::vector<std::string>{"T sketchup", "T revit", "T blender", "T rhino"}));
    bool by_hand = false;
    for (const auto& m : *all) by_hand |= m.id == "by-hand";
    EXPECT_TRUE(by_hand);
    // The listing takes the folder name as the id whatever it looks like, but a direct load checks
    // the form of the id first. A tool can thus be listed and still not be loadable by its id.
    EXPECT_FALSE(sm.load_tool_metadata("blender", "by-hand").ok());

    auto warnings = logs.messages(logger::Level::Warn);
    // Only the two unreadable metadata files are worth a warning; the stray file and the folder
    // without metadata are passed over in silence.
    ASSERT_EQ(warnings.size(), 2u);
    // Folder entries come in no fixed order, so the warnings are searched as a set and not
    // compared by position.
    std::set<std::string> ws(warnings.begin(), warnings.end());
    fs::path empty = blender / "11111111-0000-4000-8000-000000000000" / "metadata.json";
    fs::path bad = blender / "22222222-0000-4000-8000-000000000000" / "metadata.json";
    bool saw_parse = false, saw_read = false;
    for (const auto& w : ws) {
        // Only the start is compared, because the rest is the parser's own wording; the reading
        // error is compared whole.
        saw_parse |= w.rfind("Failed to parse metadata at \"" + empty.string() + "\": ", 0) == 0;
        saw_read |= w == "Failed to read metadata at \"" + bad.string() + "\": stream did not contain valid UTF-8";
    }
    EXPECT_TRUE(saw_parse) << *ws.begin();
    EXPECT_TRUE(saw_read) << *ws.rbegin();
    for (const auto& r : logs.records()) EXPECT_EQ(r.target, "corvanta_lib::storage");
}

// A quote, a backslash and a line break each become a two-character escape, so a path always fills
// one line of the log. The warnings about unreadable metadata print paths in this form.
TEST(QuotedPath, EscapesLikeADebugString) { EXPECT_EQ(quoted_path("/a/b\"c\\d\ne"), "\"/a/b\\\"c\\\\d\\ne\""); }

TEST_F(StorageTest, RefusedInputsTouchNothing) {
    // Sentinels where an unchecked id or host would lead.
    ct::write_file(root() / "x" / "metadata.json",
                   R"({"name":"S","software_type":"blender","created_at":"c","updated_at":"u"})");
    ct::write_file(root() / "blender" / "x" / "metadata.json", "{}");
    // Host "../x" together with kId would leave the tool root and end here.
    ct::write_file(t.app->paths().data_dir / "x" / kId / "metadata.json", "{}");
    ct::write_file(t.app->paths().data_dir / "sentinel.txt", "keep");
    auto before = tree();
    const std::string sentinel_meta = ct::read_file(root() / "x" / "metadata.json");

    // Besides paths that climb or nest, the list has a short name, a text with the right shape but
    // no hex digits, and a good id with "/.." added. "/tmp" matters because joining an absolute
    // path with the / operator of std::filesystem drops everything before it.
    const char* bad_ids[] = {"../x",
                             "blender/x",
                             "",
                             "..",
                             "x",
                             "zzzzzzzz-zzzz-zzzz-zzzz-zzzzzzzzzzzz",
                             "0f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b/..",
                             "/tmp"};
    for (const char* id : bad_ids) {
        SCOPED_TRACE(std::string("id ") + id);
        EXPECT_FALSE(sm.get_tool_dir("blender", id).ok());
        EXPECT_FALSE(sm.load_tool_metadata("blender", id).ok());
        EXPECT_FALSE(sm.update_tool_metadata("blender", id, "N", "D").ok());
        EXPECT_FALSE(sm.delete_tool("blender", id).ok());
        EXPECT_FALSE(sm.save_tool_code("blender", id, "code").ok());
        EXPECT_FALSE(sm.load_tool_code("blender", id).ok());
        EXPECT_FALSE(sm.create_tool_with_id(id, "N", "blender", std::nullopt).ok());
        auto r = sm.delete_tool("blender", id);
        // The refusal must name the id it was given. For the empty id this holds for any text.
        EXPECT_NE(r.error().find(id), std::string::npos) << r.error();
    }
    // A host must be one of the known names. "blender " shows that blanks are not trimmed, and "."
    // and ".." would otherwise mean the root and its parent.
    const char* bad_hosts[] = {"maya", "", "../x", "blender/x", ".", "..", "blender ", "/"};
    for (const char* host : bad_hosts) {
        SCOPED_TRACE(std::string("host ") + host);
        EXPECT_FALSE(sm.get_tool_dir(host, kId).ok());
        EXPECT_FALSE(sm.ensure_software_dir(host).ok());
        EXPECT_FALSE(sm.create_tool_workspace("N", host, std::nullopt).ok());
        EXPECT_FALSE(sm.load_software_tools(host).ok());
        EXPECT_FALSE(sm.delete_tool(host, kId).ok());
        EXPECT_FALSE(sm.save_tool_code(host, kId, "code").ok());
        // The folder "x" does exist under the root, so it is the host alone that stops this move.
        EXPECT_FALSE(sm.migrate_tool("x", host).ok());
        auto r = sm.ensure_software_dir(host);
        EXPECT_NE(r.error().find(host), std::string::npos) << r.error();
    }
    EXPECT_EQ(tree(), before);
    // The list of paths would not show a changed content, so one planted file is compared as well.
    EXPECT_EQ(ct::read_file(root() / "x" / "metadata.json"), sentinel_meta);
}

// The change time is that of the last change of name or description: a call
// that changes neither leaves the file byte for byte as it was.
TEST_F(StorageTest, UpdateKeepsUnsetFieldsAndStampsOnlyARealChange) {
    fs::path dir = root() / "revit" / kId;
    // Written on one line, without a description and with a stray id key. Any rewrite would indent
    // the text and drop the id, so comparing bytes reveals it even if the values stayed the same.
    const std::string stored =
        R"({"name":"A","software_type":"Revit","created_at":"2020-01-01T00:00:00+00:00","updated_at":"2020-01-01T00:00:00+00:00","id":"old"})";
    ct::write_file(dir / "metadata.json", stored);
    struct Unchanged {
        std::string name;
        std::optional<std::string> new_name, new_description;
    };
    // Passing the name that is already stored counts as no change, just like passing nothing.
    for (const auto& c :
         std::vector<Unchanged>{{"neither given", std::nullopt, std::nullopt}, {"the same name", "A", std::nullopt}}) {
        auto m = sm.update_tool_metadata("revit", kId, c.new_name, c.new_description);
        ASSERT_TRUE(m.ok()) << c.name << ": " << m.error();
        EXPECT_EQ(m->name, "A") << c.name;
        EXPECT_EQ(m->updated_at, "2020-01-01T00:00:00+00:00") << c.name;
        EXPECT_EQ(ct::read_file(dir / "metadata.json"), stored) << c.name;
    }

    // The name is the same, but the description goes from absent to "first", and one changed field
    // is enough for a new stamp. The creation time is left alone.
    auto m = sm.update_tool_metadata("revit", kId, "A", "first");
    ASSERT_TRUE(m.ok()) << m.error();
    EXPECT_EQ(m->name, "A");
    EXPECT_NE(m->updated_at, "2020-01-01T00:00:00+00:00");
    EXPECT_EQ(m->created_at, "2020-01-01T00:00:00+00:00");
    std::string text = ct::read_file(dir / "metadata.json");
    EXPECT_NE(text.find("\"description\": \"first\""), std::string::npos);
    // The rewrite writes only the fields of the record, so the stray id key is gone.
    EXPECT_EQ(text.find("\"id\""), std::string::npos);
    // An empty description is a value and not an unset one: it replaces "first". The host argument
    // only finds the folder, so the stored "Revit" is not turned into "REVIT".
    auto m2 = sm.update_tool_metadata("REVIT", kId, "B", "");
    ASSERT_TRUE(m2.ok());
    EXPECT_EQ(m2->name, "B");
    EXPECT_EQ(*m2->description, "");
    EXPECT_EQ(m2->software_type, "Revit");
    const std::string written = ct::read_file(dir / "metadata.json");
    // The same values once more, now against a file written by the manager itself: stamp and bytes
    // stay as they are.
    auto m3 = sm.update_tool_metadata("revit", kId, "B", "");
    EXPECT_EQ(*m3->description, "");
    EXPECT_EQ(m3->updated_at, m2->updated_at);
    EXPECT_EQ(ct::read_file(dir / "metadata.json"), written);

    // Differs from kId in the first digit. It is well formed, so it passes the check and fails
    // only when the file is looked for.
    auto missing = sm.update_tool_metadata("revit", "1f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "N", std::nullopt);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "No such file or directory");
}

// Deleting takes everything in the folder, also what the manager did not put there, but must not
// go beyond the folder.
TEST_F(StorageTest, DeleteRemovesEverythingAndMissingIsFine) {
    auto m = sm.create_tool_workspace("A", "rhino", std::nullopt);
    fs::path dir = root() / "rhino" / m->id;
    ct::write_file(dir / ".git" / "HEAD", "ref");
    ct::write_file(t.app->paths().data_dir / "outside.txt", "keep");
    // A link to a file outside: the link itself has to go, while the file it points to must keep
    // its content.
    fs::create_symlink(t.app->paths().data_dir / "outside.txt", dir / "link");
    ASSERT_TRUE(sm.delete_tool("rhino", m->id).ok());
    EXPECT_FALSE(fs::exists(dir));
    EXPECT_EQ(ct::read_file(t.app->paths().data_dir / "outside.txt"), "keep");
    // The folder is already gone by now, and that counts as success.
    EXPECT_TRUE(sm.delete_tool("rhino", m->id).ok());
}

TEST_F(StorageTest, MigrateMovesOldFolders) {
    // An old folder without metadata. Migration gives it a record with a standard name and
    // description and the host as the caller wrote it.
    ct::write_file(root() / "old-one" / "tool.py", "print(1)");
    auto id = sm.migrate_tool("old-one", "Blender");
    ASSERT_TRUE(id.ok()) << id.error();
    EXPECT_FALSE(fs::exists(root() / "old-one"));
    auto m = sm.load_tool_metadata("blender", *id);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->name, "Migrated Tool");
    EXPECT_EQ(*m->description, "Tool migrated from old structure");
    EXPECT_EQ(m->software_type, "Blender");
    EXPECT_EQ(ct::read_file(root() / "blender" / *id / "tool.py"), "print(1)");

    // Metadata that is already there is kept byte for byte, even though it names Rhino and the
    // tool moves to sketchup.
    const std::string kept = R"({"name":"K","software_type":"Rhino","created_at":"c","updated_at":"u"})";
    ct::write_file(root() / "old-two" / "metadata.json", kept);
    auto id2 = sm.migrate_tool("old-two", "sketchup");
    ASSERT_TRUE(id2.ok());
    EXPECT_EQ(ct::read_file(root() / "sketchup" / *id2 / "metadata.json"), kept);
}

// Old workspaces and host folders lie side by side under the root, so migrating "blender" would
// move all tools of that host into a single tool folder. Host names are therefore refused, in any
// case of letters.
TEST_F(StorageTest, MigrateRefusesHostFoldersAndOddIds) {
    // Only these two host folders exist; revit has none here and must be refused all the same.
    for (const char* host : {"blender", "sketchup"})
        ASSERT_TRUE(sm.create_tool_workspace("A", host, std::nullopt).ok());
    ct::write_file(root() / "plain-file", "x");
    auto before = tree();
    for (const char* old_id :
         {"blender", "BLENDER", "SketchUp", "revit", ".", "..", "", "a/b", "../..", "plain-file"}) {
        auto r = sm.migrate_tool(old_id, "rhino");
        EXPECT_FALSE(r.ok()) << old_id;
        if (!r.ok()) {
            EXPECT_NE(r.error().find(old_id), std::string::npos) << r.error();
        }
    }
    // A plain name without a folder gets an error of its own, different from that of an invalid
    // id.
    auto r = sm.migrate_tool("gone", "rhino");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "Old workspace gone does not exist");
    // The target host has no folder beforehand, so an equal list also shows that no refused call
    // made one.
    EXPECT_EQ(tree(), before);
}

// The name of the code file follows from the host, tool.rb for sketchup and tool.py for revit, and
// the caller never passes it.
TEST_F(StorageTest, ToolCodeFiles) {
    auto su = sm.create_tool_workspace("S", "sketchup", std::nullopt);
    auto rv = sm.create_tool_workspace("R", "revit", std::nullopt);
    auto p1 = sm.save_tool_code("sketchup", su->id, "puts 1");
    ASSERT_TRUE(p1.ok());
    EXPECT_EQ(p1->filename(), "tool.rb");
    // The text goes beyond ASCII and must come back from the load unchanged.
    auto p2 = sm.save_tool_code("Revit", rv->id, "print('ü')");
    EXPECT_EQ(p2->filename(), "tool.py");
    EXPECT_EQ(*sm.load_tool_code("revit", rv->id), "print('ü')");

    // No folder: fails and makes none.
    auto before = tree();
    EXPECT_FALSE(sm.save_tool_code("rhino", kId, "x").ok());
    EXPECT_EQ(tree(), before);

    // C3 opens a two-byte UTF-8 character, but 28 cannot continue one. The load fails on it and
    // hands out no damaged text.
    ct::write_file(root() / "revit" / rv->id / "tool.py", "\xc3\x28");
    auto bad = sm.load_tool_code("revit", rv->id);
    ASSERT_FALSE(bad.ok());

    // A link planted in the folder does not redirect the write.
    fs::path outside = t.app->paths().data_dir / "outside.py";
    ct::write_file(outside, "keep");
    fs::remove(root() / "revit" / rv->id / "tool.py");
    fs::create_symlink(outside, root() / "revit" / rv->id / "tool.py");
    // Both directions refuse a link: the save must not write through it, and the load must not
    // return the content of a file outside the tool folder.
    EXPECT_FALSE(sm.save_tool_code("revit", rv->id, "overwrite").ok());
    EXPECT_FALSE(sm.load_tool_code("revit", rv->id).ok());
    EXPECT_EQ(ct::read_file(outside), "keep");
}

TEST_F(StorageTest, FindToolUsesLookupOrderAndRecordHost) {
    // The record lives under rhino but names Revit: its folder is revit's.
    ct::write_file(root() / "rhino" / kId / "metadata.json",
                   R"({"name":"A","software_type":"Revit","created_at":"c","updated_at":"u"})");
    // Only the id is given, so the host folders are searched for it one after the other.
    auto m = sm.find_tool(kId);
    ASSERT_TRUE(m.ok());
    EXPECT_EQ(m->name, "A");
    auto dir = sm.find_tool_dir(kId);
    ASSERT_TRUE(dir.ok());
    // The path is built from the host in the record and not from where the record was found. It is
    // not checked for existence: there is no such folder under revit in this test.
    EXPECT_EQ(*dir, root() / "revit" / kId);
    auto missing = sm.find_tool_dir("1f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Failed to load tool metadata: No such file or directory");
    // The id now lies under two hosts. Blender is searched before rhino, so this record is the one
    // found, and its unknown host leads to the refusal; had rhino come first, the answer would
    // still be the revit path.
    ct::write_file(root() / "blender" / kId / "metadata.json",
                   R"({"name":"B","software_type":"maya","created_at":"c","updated_at":"u"})");
    auto refused = sm.find_tool_dir(kId);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Invalid software type: maya");
}

TEST(StorageManagerCreate, NoDataFolder) {
    // Empty paths stand for a system that gives no data folder.
    App app(Paths{}, std::make_shared<NullEventSink>());
    auto sm = StorageManager::create(app);
    ASSERT_FALSE(sm.ok());
    EXPECT_EQ(sm.error(), "Failed to get app data directory");
    // for_command returns the error of create() with a prefix in front, ready to be the answer of
    // a command.
    EXPECT_EQ(StorageManager::for_command(app).error(),
              "Failed to initialize storage: Failed to get app data directory");
}

TEST_F(StorageTest, PipesInAToolFolderFailInsteadOfBlocking) {
    // A pipe has no end of file until some writer closes it; reading or
    // writing one must not stall the listing or the code commands.
    auto a = sm.create_tool_workspace("A", "blender", std::nullopt);
    // A healthy tool beside the broken one, to show that the listing goes on past the pipe.
    auto b = sm.create_tool_workspace("B", "blender", std::nullopt);
    ASSERT_TRUE(a.ok() && b.ok());
    const fs::path dir = root() / "blender" / a->id;
    // Removed first, because mkfifo fails when the name is already taken.
    fs::remove(dir / "metadata.json");
    ASSERT_EQ(::mkfifo((dir / "metadata.json").c_str(), 0644), 0);
    ASSERT_EQ(::mkfifo((dir / "tool.py").c_str(), 0644), 0);

    ct::LogCapture logs;
    auto listed = sm.load_software_tools("blender");
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].id, b->id);
    // The warning gives the quoted path; the reason after it is left open.
    EXPECT_TRUE(logs.has_containing(logger::Level::Warn,
                                    "Failed to read metadata at " + quoted_path(dir / "metadata.json") + ": "));

    EXPECT_FALSE(sm.load_tool_metadata("blender", a->id).ok());
    EXPECT_FALSE(sm.load_tool_code("blender", a->id).ok());
    EXPECT_FALSE(sm.save_tool_code("blender", a->id, "x").ok());
}

// ---- saves that cannot finish ----

namespace {

// A tool folder whose writes fail in one way, undone at the end of the scope.
class FailingFolder {
public:
    // The ways differ in when a save fails: a size limit or a full disk lets it begin and stops it
    // part of the way, while a read-only folder refuses it from the start.
    enum class Way { FileSizeLimit, FullDisk, ReadOnly };
    // Whether the failure could be set up is told by active(). An early return leaves it false,
    // and the caller is expected to skip the case.
    FailingFolder(Way way, const fs::path& dir) : way_(way), dir_(dir) {
        switch (way) {
            // The signal is ignored before the limit is set, because the default action of SIGXFSZ
            // ends the process; once it is ignored, the write returns an error instead. The limit
            // holds for the whole process, not just for this folder.
            case Way::FileSizeLimit:
                // Writes past 100 bytes fail (EFBIG), as they would on a disk
                // that fills up mid-write; any user can set this.
                old_xfsz_ = std::signal(SIGXFSZ, SIG_IGN);
                ::getrlimit(RLIMIT_FSIZE, &old_limit_);
                {
                    // Starts from the old limits and lowers only the soft one. An ordinary user
                    // may raise that again up to the hard limit, which is what the destructor
                    // depends on.
                    rlimit limit = old_limit_;
                    limit.rlim_cur = 100;
                    active_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
                }
                break;
            case Way::FullDisk: {
                // A small file system of its own, filled up (needs root).
                if (::geteuid() != 0) return;
                // A mount hides what the folder held, so the tool's files are moved aside first
                // and copied into the new file system afterwards.
                const fs::path saved = dir.string() + ".saved";
                fs::rename(dir, saved);
                fs::create_directory(dir);
                // Being root is not always enough to mount, for instance in a container. The
                // folder is then put back as it was and the case counts as not available.
                if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) {
                    fs::remove(dir);
                    fs::rename(saved, dir);
                    return;
                }
                mounted_ = active_ = true;
                // Copied before the filling starts, while there is still room for the old files.
                for (auto& e : fs::directory_iterator(saved)) fs::copy(e.path(), dir / e.path().filename());
                fs::remove_all(saved);
                std::string filler(1024, 'f');
                int fd = ::open((dir / "filler").c_str(), O_WRONLY | O_CREAT, 0600);
                // Writes blocks until one fails, which is the sign that the space is used up.
                while (::write(fd, filler.data(), filler.size()) > 0) {
                }
                ::close(fd);
                break;
            }
            case Way::ReadOnly:
                // The two branches fail with different messages: a read-only mount says so, while
                // missing permission bits give "Permission denied".
                if (::geteuid() == 0) {
                    // Root writes through permission bits: a read-only mount.
                    mounted_ = ::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND, nullptr) == 0;
                    // A bind mount does not take the read-only flag in its first call, so a second
                    // call remounts it. If only that one fails, mounted_ is still true and the
                    // destructor removes the mount.
                    active_ = mounted_ &&
                              ::mount(nullptr, dir.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
                } else {
                    // Without the write bit on the folder no file in it can be created, renamed or
                    // replaced.
                    active_ = ::chmod(dir.c_str(), 0555) == 0;
                }
                break;
        }
    }
    // Undoes only what the constructor achieved, so a case that could not be set up leaves nothing
    // to restore.
    ~FailingFolder() {
        if (way_ == Way::FileSizeLimit && active_) {
            ::setrlimit(RLIMIT_FSIZE, &old_limit_);
            // Comes after the limit is back, so that the signal's default action is not in force
            // while the low limit still holds.
            std::signal(SIGXFSZ, old_xfsz_);
        }
        // The files live only in the mounted file system and vanish with it, so they are copied
        // out before the unmount. The filler is deleted first so that it is not copied along.
        // Afterwards the empty mount point is removed and the copy takes its name.
        if (way_ == Way::FullDisk && mounted_) {
            fs::remove(dir_ / "filler");
            const fs::path saved = dir_.string() + ".saved";
            fs::create_directory(saved);
            for (auto& e : fs::directory_iterator(dir_)) fs::copy(e.path(), saved / e.path().filename());
            ::umount(dir_.c_str());
            fs::remove(dir_);
            fs::rename(saved, dir_);
        }
        if (way_ == Way::ReadOnly) {
            if (mounted_)
                ::umount(dir_.c_str());
            else if (active_)
                ::chmod(dir_.c_str(), 0755);
        }
    }
    bool active() const { return active_; }

private:
    Way way_;
    fs::path dir_;
    // Kept apart from mounted_: a mount may need to be undone even though the failure it was meant
    // for never came into force.
    bool active_ = false;
    bool mounted_ = false;
    rlimit old_limit_{};
    void (*old_xfsz_)(int) = SIG_DFL;
};

}  // namespace

// Code and metadata are replaced whole or not at all: a save that cannot
// finish leaves the old file as it was, no temp file, and names its cause.
TEST_F(StorageTest, SavesThatCannotFinishKeepTheOldFilesWhole) {
    // At 59 bytes the old code is below the 100-byte limit, while the 4096 bytes of new code are
    // well above it, so the replacement breaks off part of the way.
    const std::string old_code = "import bpy\nprint('the tool as it was saved the last time')\n";
    const std::string new_code(4096, '#');
    struct Case {
        const char* name;
        FailingFolder::Way way;
        std::vector<std::string> causes;  // one of these is the error's text
    };
    const Case cases[] = {
        {"file size limit", FailingFolder::Way::FileSizeLimit, {"File too large"}},
        {"full disk", FailingFolder::Way::FullDisk, {"No space left on device"}},
        {"read-only folder", FailingFolder::Way::ReadOnly, {"Read-only file system", "Permission denied"}},
    };
    // Each round makes its own tool, so damage from one way of failing cannot show up in the next.
    for (const auto& c : cases) {
        auto tool = sm.create_tool_workspace("Old name", "blender", "old description");
        ASSERT_TRUE(tool.ok());
        ASSERT_TRUE(sm.save_tool_code("blender", tool->id, old_code).ok());
        const fs::path dir = root() / "blender" / tool->id;
        const std::string old_metadata = ct::read_file(dir / "metadata.json");
        // Taken before the failure is set up, so the clean-up of FailingFolder has to restore the
        // same names for the comparison at the end to hold.
        const auto outside = tree();
        // Both begin as ok, so a save that wrongly succeeds leaves its status ok and is caught by
        // the assertion below.
        Status code_saved, metadata_saved;
        {
            // The inner scope ends the failure before anything is asserted. The results are only
            // collected inside it, and the files are read back once the folder works normally
            // again.
            FailingFolder failing(c.way, dir);
            if (!failing.active()) {
                std::cout << "skipped: " << c.name << " cannot be made here\n";
                // Leaving the block this way still runs the destructor, which clears up a set-up
                // that got only halfway.
                continue;
            }
            auto code = sm.save_tool_code("blender", tool->id, new_code);
            if (!code.ok()) code_saved = code.take_error();
            // The description is made long for the sake of the size limit: a new name alone could
            // keep the record's growth small, while 4096 characters surely pass 100 bytes.
            auto metadata = sm.update_tool_metadata("blender", tool->id, "New name", std::string(4096, 'd'));
            if (!metadata.ok()) metadata_saved = metadata.take_error();
        }
        for (const Status* s : {&code_saved, &metadata_saved}) {
            ASSERT_FALSE(s->ok()) << c.name;
            // Any one of the listed causes will do, but it must be the whole error text, without a
            // prefix.
            EXPECT_NE(std::find(c.causes.begin(), c.causes.end(), s->error()), c.causes.end())
                << c.name << ": " << s->error();
        }
        EXPECT_EQ(ct::read_file(dir / "tool.py"), old_code) << c.name;
        EXPECT_EQ(ct::read_file(dir / "metadata.json"), old_metadata) << c.name;
        EXPECT_EQ(tree(), outside) << c.name;  // no temp file, here or beside the tool folders
    }
}
