// Agent sessions kept per tool in the store file.
#include <gtest/gtest.h>

#include "claude_sessions.h"
#include "support/support.h"
#include "support/token_server.h"
#include "util/json.h"
#include "util/time.h"

namespace corvanta {
namespace {

using json::Json;
using testing::TestApp;

class SessionsTest : public testing::StoreFileTest {
protected:
    // Runs a command by name through the module's own registration, so argument names and the JSON
    // text of the reply are tested as well as the function behind it. Without args an empty object
    // is passed.
    Reply call(const std::string& name, const Json& args = Json::object()) {
        return testing::call_module_command(claude_sessions::register_session_commands, app(), name, args);
    }
};

TEST_F(SessionsTest, SaveWritesFullRecordAndReplacesWhole) {
    // The old record has an extra key and another section stands beside the map: the first must
    // disappear with the save, the second must survive it.
    seed(
        R"({"claudeSessions":{"t1":{"sessionId":"old","projectPath":"/old","extra":1,"lastUsed":5}},"settings":{"a":1}})");
    // The two clock readings enclose the save, so the stamp can be checked without a fixed time.
    // Both bounds are inclusive, because all three may fall in one millisecond.
    const int64_t before = time::now_millis();
    ASSERT_TRUE(claude_sessions::save_claude_session(app(), "t1", "s-1", "/p/t1").ok());
    const int64_t after = time::now_millis();

    Json stored = on_disk();
    EXPECT_EQ(stored["settings"], Json::parse(R"({"a":1})"));
    const Json& rec = stored["claudeSessions"]["t1"];
    EXPECT_EQ(rec.size(), 3u);  // "extra" gone: the record is replaced whole
    EXPECT_EQ(rec["sessionId"], "s-1");
    EXPECT_EQ(rec["projectPath"], "/p/t1");
    ASSERT_TRUE(rec["lastUsed"].is_number_integer());
    EXPECT_GE(rec["lastUsed"].get<int64_t>(), before);
    EXPECT_LE(rec["lastUsed"].get<int64_t>(), after);

    // Two layers are checked: the outer result says whether the store could be read, the inner
    // optional whether the tool has a record. An unknown key is therefore an empty value and no
    // error.
    auto got = claude_sessions::get_claude_session(app(), "t1");
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(*got, (claude_sessions::ClaudeSession{"s-1", "/p/t1"}));
    // Exact, case-sensitive key.
    EXPECT_FALSE(claude_sessions::get_claude_session(app(), "T1")->has_value());
}

TEST_F(SessionsTest, MissingOrNonObjectMap) {
    for (const std::string& initial : {std::string(R"({"settings":{}})"), std::string(R"({"claudeSessions":[1,2]})"),
                                       std::string(R"({"claudeSessions":"x"})")}) {
        SCOPED_TRACE(initial);
        // Each round gets its own app and file, because a store that is already open would not
        // show the new starting text.
        TestApp fresh;
        App& a = *fresh.app;
        testing::write_file(a.paths().store_file(), initial);

        EXPECT_FALSE(claude_sessions::get_claude_session(a, "t1")->has_value());
        EXPECT_FALSE(claude_sessions::get_last_claude_session(a)->has_value());
        // Stamping writes nothing: the hand-written bytes stay.
        ASSERT_TRUE(claude_sessions::update_claude_session_last_used(a, "t1").ok());
        // The bytes are compared, not the parsed value, so even a save that changed nothing but
        // the layout would be noticed.
        EXPECT_EQ(testing::read_file(a.paths().store_file()), initial);

        // Unlike the stamp, a delete does write: whatever stood under claudeSessions, or nothing
        // at all, becomes an empty object. The save below then starts from a proper map.
        ASSERT_TRUE(claude_sessions::delete_claude_session(a, "t1").ok());
        Json stored = *json::parse_strict(testing::read_file(a.paths().store_file()));
        EXPECT_EQ(stored["claudeSessions"], Json::object());

        ASSERT_TRUE(claude_sessions::save_claude_session(a, "t1", "s", "/p").ok());
        stored = *json::parse_strict(testing::read_file(a.paths().store_file()));
        EXPECT_EQ(stored["claudeSessions"].size(), 1u);
        EXPECT_EQ(stored["claudeSessions"]["t1"]["sessionId"], "s");
    }
}

TEST_F(SessionsTest, MalformedRecordsReadAsEmptyTexts) {
    // The key alone makes a record exist. Each field that is missing or not text reads as "": a
    // lacks its id, b is no object at all, and c holds a number and a null.
    seed(
        R"({"claudeSessions":{"a":{"projectPath":"/pa","lastUsed":1},"b":"just text","c":{"sessionId":7,"projectPath":null}}})");
    EXPECT_EQ(**claude_sessions::get_claude_session(app(), "a"), (claude_sessions::ClaudeSession{"", "/pa"}));
    EXPECT_EQ(**claude_sessions::get_claude_session(app(), "b"), (claude_sessions::ClaudeSession{"", ""}));
    EXPECT_EQ(**claude_sessions::get_claude_session(app(), "c"), (claude_sessions::ClaudeSession{"", ""}));
}

struct LastCase {
    const char* name;
    // Kept as JSON text, so number forms such as 1700000000000.0 or 9223372036854775808 reach the
    // parser exactly as written.
    const char* sessions;      // the claudeSessions object
    const char* expected_key;  // nullptr: none
};
// GoogleTest calls this to show the parameter; the case name is easier to read than the raw
// pointers in the struct.
void PrintTo(const LastCase& c, std::ostream* os) { *os << c.name; }

class LastSessionTest : public SessionsTest, public ::testing::WithParamInterface<LastCase> {};

TEST_P(LastSessionTest, Chooses) {
    const LastCase& c = GetParam();
    seed(std::string(R"({"claudeSessions":)") + c.sessions + "}");
    auto last = claude_sessions::get_last_claude_session(app());
    ASSERT_TRUE(last.ok());
    if (!c.expected_key) {
        EXPECT_FALSE(last->has_value()) << (*last)->workspace_id;
        // The command has to agree with the function: no session is the JSON value null, not an
        // error.
        EXPECT_EQ(*call("get_last_claude_session"), "null");
        return;
    }
    ASSERT_TRUE(last->has_value());
    // REC derives id and path from the key, so all three checks together prove that the values
    // come from one and the same record.
    EXPECT_EQ((*last)->workspace_id, c.expected_key);
    EXPECT_EQ((*last)->session_id, std::string("s-") + c.expected_key);
    EXPECT_EQ((*last)->project_path, std::string("/p/") + c.expected_key);
}

// used is pasted in as JSON text, which lets a case pass a fraction, a quoted number or null.
// REC("a", "5") gives "a":{"sessionId":"s-a","projectPath":"/p/a","lastUsed":5}.
#define REC(key, used) "\"" key "\":{\"sessionId\":\"s-" key "\",\"projectPath\":\"/p/" key "\",\"lastUsed\":" used "}"

// Only integers that fit in 64 signed bits compete: 9223372036854775807 is taken, one more is
// skipped. The greatest wins, and on a tie the key that is first by bytes, so "B" comes before
// "a". The -20 case shows that the search may not start from zero. The names become test names and
// so use letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, LastSessionTest,
    ::testing::Values(LastCase{"tie_goes_to_first_key", "{" REC("b", "100") "," REC("a", "100") "}", "a"},
                      LastCase{"greatest_wins_wherever_it_sorts",
                               "{" REC("a", "100") "," REC("b", "101") "," REC("c", "99") "}", "b"},
                      LastCase{"keys_compared_by_bytes", "{" REC("a", "5") "," REC("B", "5") "}", "B"},
                      LastCase{"float_skipped", "{" REC("a", "1.7e12") "}", nullptr},
                      LastCase{"float_without_fraction_digits_skipped", "{" REC("a", "1700000000000.0") "}", nullptr},
                      LastCase{"text_skipped", "{" REC("a", "\"1700000000000\"") "}", nullptr},
                      LastCase{"above_int64_skipped", "{" REC("a", "9223372036854775808") "}", nullptr},
                      LastCase{"int64_max_taken", "{" REC("a", "9223372036854775807") "," REC("b", "1") "}", "a"},
                      LastCase{"null_skipped", "{" REC("a", "null") "}", nullptr},
                      LastCase{"missing_and_non_object_skipped", R"({"a":{"sessionId":"s-a"},"b":[1],"c":"x"})",
                               nullptr},
                      LastCase{"negative_chosen_when_only_integer",
                               "{" REC("a", "1.5") "," REC("b", "-20") "," REC("c", "\"9\"") "}", "b"},
                      LastCase{"empty_map", "{}", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(SessionsTest, StampUpdatesOnlyExistingRecords) {
    const std::string initial =
        R"({"claudeSessions":{"a":{"sessionId":"s","projectPath":"/p","lastUsed":5,"extra":true},"b":"text"}})";
    seed(initial);

    // No record: nothing written, the file keeps its bytes.
    ASSERT_TRUE(claude_sessions::update_claude_session_last_used(app(), "zzz").ok());
    EXPECT_EQ(testing::read_file(store_file()), initial);

    // A record of another type stays as it is, but the file is saved.
    ASSERT_TRUE(claude_sessions::update_claude_session_last_used(app(), "b").ok());
    // The save rewrites the layout, so the bytes differ while the parsed content stays equal.
    EXPECT_NE(testing::read_file(store_file()), initial);
    EXPECT_EQ(on_disk(), Json::parse(initial));

    const int64_t before = time::now_millis();
    ASSERT_TRUE(claude_sessions::update_claude_session_last_used(app(), "a").ok());
    Json rec = on_disk()["claudeSessions"]["a"];
    EXPECT_GE(rec["lastUsed"].get<int64_t>(), before);
    // Stamping changes lastUsed inside the record and keeps its other keys, whereas a save
    // replaces the record and would drop this one.
    EXPECT_EQ(rec["extra"], true);
    EXPECT_EQ(rec["sessionId"], "s");
    EXPECT_EQ(rec["projectPath"], "/p");
}

TEST_F(SessionsTest, Commands) {
    EXPECT_EQ(*call("get_claude_session", {{"toolId", "t1"}}), "null");
    EXPECT_EQ(*call("save_claude_session", {{"toolId", "t1"}, {"sessionId", "s1"}, {"projectPath", "/p1"}}), "null");
    // The reply is an array, so position carries the meaning: session id, then project path. The
    // command for the last session puts the tool's id in front of these two.
    EXPECT_EQ(*call("get_claude_session", {{"toolId", "t1"}}), R"(["s1","/p1"])");
    EXPECT_EQ(*call("get_last_claude_session"), R"(["t1","s1","/p1"])");
    EXPECT_EQ(*call("update_claude_session_last_used", {{"toolId", "t1"}}), "null");
    EXPECT_EQ(*call("delete_claude_session", {{"toolId", "t1"}}), "null");
    EXPECT_EQ(*call("get_claude_session", {{"toolId", "t1"}}), "null");
    // Deleting an unknown id still answers null and saves.
    EXPECT_EQ(*call("delete_claude_session", {{"toolId", "nope"}}), "null");
    EXPECT_EQ(on_disk()["claudeSessions"], Json::object());

    auto missing = call("save_claude_session", {{"toolId", "t1"}, {"sessionId", "s1"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error().find("projectPath"), std::string::npos);
    // t1 was deleted above, so finding it here would mean that the call with the missing argument
    // had saved a partial record.
    EXPECT_FALSE(fs::exists(store_file()) && on_disk()["claudeSessions"].contains("t1"));
}

TEST_F(SessionsTest, SaveFailureIsReported) {
    // Open the store, then put a plain file where its folder was.
    ASSERT_TRUE(claude_sessions::get_last_claude_session(app()).ok());
    // The store was opened first, so the errors below come from saving and not from loading. A
    // plain file in the folder's place makes any write beneath it fail, even for a user whom file
    // permissions would not stop.
    fs::remove_all(app().paths().data_dir);
    testing::write_file(app().paths().data_dir, "not a folder");

    // The failed save leaves its record in memory, so the stamp finds it.
    for (auto& [name, op] : std::vector<std::pair<std::string, std::function<Status()>>>{
             {"save", [&] { return claude_sessions::save_claude_session(app(), "t", "s", "/p"); }},
             {"stamp", [&] { return claude_sessions::update_claude_session_last_used(app(), "t"); }},
             {"delete", [&] { return claude_sessions::delete_claude_session(app(), "t"); }}}) {
        SCOPED_TRACE(name);
        Status s = op();
        ASSERT_FALSE(s.ok());
        // rfind with position 0 can match at the start alone, so this tests the prefix and leaves
        // the system's own reason after it open.
        EXPECT_EQ(s.error().rfind("Failed to save store: ", 0), 0u) << s.error();
    }
}

}  // namespace
}  // namespace corvanta
