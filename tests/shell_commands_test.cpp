// The shell commands: the service address and its copy in the store, and the
// page's log records written through log_to_terminal, through the
// application's own command table.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <optional>

#include "command_registry.h"
#include "dispatcher.h"
#include "logger.h"
#include "store.h"
#include "support/dispatch_call.h"
#include "support/support.h"

using namespace corvanta;
using corvanta::testing::call;
using corvanta::testing::ScopedEnv;
using corvanta::testing::TestApp;

TEST(ShellCommands, ApiBaseUrlAndSyncToStore) {
    corvanta::testing::TestApp t;
    // Arguments go in as JSON text and answers come back as JSON text, which is why the address
    // below is compared with its quotes and an empty success reads "null".
    auto d = build_dispatcher();
    // Set for the whole test, so both commands work from the same address; the trailing slash must
    // survive in both.
    ScopedEnv env("API_BASE_URL", "https://api.test.example/");
    auto r = call(*d, *t.app, "get_api_base_url", "{}").reply.value();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, "\"https://api.test.example/\"");

    struct Case {
        const char* before;  // store file content, or nullptr for none
        const char* settings_after;
    };
    // With no file, or with settings that are a number or an array, a new settings object is made.
    // When it is already an object, only apiEndpoint is replaced ("old" gives way to the address)
    // and the other keys stay.
    const Case cases[] = {
        {nullptr, R"({"apiEndpoint":"https://api.test.example/"})"},
        {R"({"settings": 5})", R"({"apiEndpoint":"https://api.test.example/"})"},
        {R"({"settings": [1]})", R"({"apiEndpoint":"https://api.test.example/"})"},
        {R"({"settings": {"claudeMode":"byok","authToken":{"user_id":"u"},"apiEndpoint":"old"}, "toolStates": {}})",
         R"({"apiEndpoint":"https://api.test.example/","authToken":{"user_id":"u"},"claudeMode":"byok"})"},
    };
    for (const auto& c : cases) {
        // Clears the stores held in memory before the file is replaced, so that each case starts
        // from the file written here and not from the state of the case before.
        Store::reset_registry_for_tests();
        auto file = t.app->paths().store_file();
        std::filesystem::remove(file);
        if (c.before) corvanta::testing::write_file(file, c.before);
        auto s = call(*d, *t.app, "sync_config_to_store", "{}").reply.value();
        ASSERT_TRUE(s.ok()) << s.error();
        EXPECT_EQ(*s, "null");
        auto on_disk = json::parse_strict(corvanta::testing::read_file(file));
        ASSERT_TRUE(on_disk.ok());
        // The parsed object is dumped with its keys sorted, so the expected text lists them
        // alphabetically and not in the order of the input.
        EXPECT_EQ(json::dump((*on_disk)["settings"]), c.settings_after);
    }
}

TEST(ShellCommands, LogToTerminalWithoutMessageIsRejectedAndWritesNothing) {
    TestApp t;
    // The logger is global state: it is pointed at this app's own folder here and shut down at the
    // end of the test, so records of other tests do not mix in.
    logger::init(t.app->paths().log_dir);
    auto d = build_dispatcher();
    EXPECT_TRUE(d->is_sync("log_to_terminal"));
    EXPECT_TRUE(d->is_sync("get_api_base_url"));
    auto bad = call(*d, *t.app, "log_to_terminal", R"({"log":{"level":"info","category":"X"}})");
    ASSERT_TRUE(bad.handled);
    EXPECT_FALSE(bad.reply->ok());
    // The text has two layers: the outer one names the argument and the command, the inner one the
    // field that is missing. For a list the inner layer also gives the record's index, counted
    // from zero, so "record 1" below is the second record.
    EXPECT_EQ(bad.reply->error(), "invalid args `log` for command `log_to_terminal`: missing field `message`");
    auto missing = call(*d, *t.app, "log_to_terminal", "{}");
    EXPECT_FALSE(missing.reply->ok());
    EXPECT_EQ(corvanta::testing::read_file(logger::log_file_path()), "");
    // A list with one unreadable record writes none of them.
    auto bad_list =
        call(*d, *t.app, "log_to_terminal",
             R"({"logs":[{"level":"info","category":"X","message":"first"},{"level":"info","category":"X"}]})");
    // The first record is valid, so the whole list has to be read before anything is written;
    // writing record by record would leave "first" in the file.
    EXPECT_FALSE(bad_list.reply->ok());
    EXPECT_EQ(bad_list.reply->error(),
              "invalid args `logs` for command `log_to_terminal`: record 1: missing field `message`");
    // The same record is accepted under `log` further down; under `logs` it must be inside an
    // array.
    auto not_list = call(*d, *t.app, "log_to_terminal", R"({"logs":{"level":"info","category":"X","message":"m"}})");
    EXPECT_FALSE(not_list.reply->ok());
    EXPECT_EQ(corvanta::testing::read_file(logger::log_file_path()), "");
    auto good = call(*d, *t.app, "log_to_terminal", R"({"log":{"level":"info","category":"X","message":"m"}})");
    EXPECT_TRUE(good.reply->ok());
    // A blank follows the message even when the record has no details.
    EXPECT_NE(corvanta::testing::read_file(logger::log_file_path()).find("[X] m "), std::string::npos);
    logger::shutdown();
}

// The page's batched records: one call, every record written, in order, at its level.
TEST(ShellCommands, LogToTerminalWritesAListOfRecordsInOrder) {
    TestApp t;
    logger::init(t.app->paths().log_dir);
    auto d = build_dispatcher();
    json::Json logs = json::Json::array();
    // Every third record, starting with 0, is a warning, so a level applied to the whole batch
    // would show up as a mismatch.
    for (int i = 0; i < 300; ++i)
        logs.push_back(json::Json{{"level", i % 3 == 0 ? "warn" : "info"},
                                  {"category", "AI RESPONSE"},
                                  {"message", "Received " + std::to_string(i) + " chars"}});
    // The only record with details, added last so that the end of the batch can be checked too.
    logs.push_back(
        json::Json{{"level", "error"}, {"category", "CLAUDE ERROR"}, {"message", "boom"}, {"details", {{"code", 1}}}});
    auto r = call(*d, *t.app, "log_to_terminal", json::dump(json::Json{{"logs", logs}}));
    ASSERT_TRUE(r.handled);
    EXPECT_TRUE(r.reply->ok()) << r.reply->error();
    // Read before shutdown: a successful reply has to mean that the records are already in the
    // file, without waiting for a close.
    const std::string text = corvanta::testing::read_file(logger::log_file_path());
    logger::shutdown();
    // Where the next search begins. It moves to one past the start of each hit, so record 1 is
    // found only if it stands after record 0.
    std::size_t at = 0;
    for (int i = 0; i < 300; ++i) {
        // The closing blank and line break are part of the text, which shows that a record without
        // details has nothing after its message.
        const std::string want = std::string(i % 3 == 0 ? "[WARN]" : "[INFO]") + " [AI RESPONSE] Received " +
                                 std::to_string(i) + " chars \n";
        auto found = text.find(want, at);
        ASSERT_NE(found, std::string::npos) << "record " << i << " missing or out of order";
        at = found + 1;
    }
    EXPECT_NE(text.find("[ERROR] [CLAUDE ERROR] boom  | Details: {\n  \"code\": 1\n}", at), std::string::npos)
        << text.substr(at);
}
