// Helpers for the storage, tool-command, workspace and version suites.
#pragma once

#include "support/log_capture.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "logger.h"
#include "storage.h"
#include "support/support.h"

namespace corvanta::testing {

// Runs one command through the dispatcher and waits for its reply.
Reply call_command(Dispatcher& dispatcher, App& app, const std::string& command, const json::Json& args);
// call_command that expects success and answers the parsed JSON (null on
// failure, which is reported to the running test).
json::Json call_command_ok(Dispatcher& dispatcher, App& app, const std::string& command, const json::Json& args);

// Plain git (not through the code under test) in dir, with a throw-away
// identity; expects success and answers its standard output.
std::string git_in(const fs::path& dir, const std::vector<std::string>& args);

// git isolated from the user's configuration: no global or system config and a
// temp HOME, for the scope of the object.
class IsolatedGit {
public:
    explicit IsolatedGit(const fs::path& home);

private:
    ScopedEnv global_, nosystem_, home_, prompt_;
};

// A temp application, a dispatcher and the tools' storage manager over its
// data folder: the set-up of the suites of commands over stored tools, which
// register the commands they test.
class StoredToolsTest : public ::testing::Test {
protected:
    Reply call(const std::string& cmd, const json::Json& args) { return call_command(d, *t.app, cmd, args); }
    json::Json call_ok(const std::string& cmd, const json::Json& args) { return call_command_ok(d, *t.app, cmd, args); }

    TestApp t;
    Dispatcher d;
    storage::StorageManager sm = *storage::StorageManager::create(*t.app);
};

// StoredToolsTest with git isolated from the user's configuration, for the
// suites whose commands run git.
class StoredToolsWithGitTest : public StoredToolsTest {
protected:
    IsolatedGit git{t.app->paths().home};
};

// StoredToolsTest with one tool stored, kTool ("Wall", a Revit tool with a
// description); kMissing is the id of no tool.
class OneStoredToolTest : public StoredToolsTest {
protected:
    static inline const std::string kTool = "0f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
    static inline const std::string kMissing = "1f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

    void SetUp() override { ASSERT_TRUE(sm.create_tool_with_id(kTool, "Wall", "revit", "desc").ok()); }
};

}  // namespace corvanta::testing
