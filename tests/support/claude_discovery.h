// The set-up of the suites of the agent program's discovery: a temp
// application, a fake machine (fake `which` and `npm`, an nvm tree, user and
// system folders) and a log capture; the store's registry is fresh around
// each test.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "claude_binary.h"
#include "store.h"
#include "support/claude_fakes.h"
#include "support/log_capture.h"
#include "support/support.h"

namespace corvanta::testing {

struct ClaudeDiscovery : ::testing::Test {
    TestApp test_app;
    FakeMachine machine{test_app.dir / "machine", test_app.app->paths().home};
    LogCapture logs;

    void SetUp() override { Store::reset_registry_for_tests(); }
    void TearDown() override { Store::reset_registry_for_tests(); }

    std::vector<claude_binary::ClaudeInstallation> search() {
        return claude_binary::find_all_claude_installations(machine.roots());
    }
    json::Json settings() {
        auto store = test_app.app->store();
        EXPECT_TRUE(store.ok());
        return (*store)->get("settings").value_or(json::Json());
    }
    void set_settings(json::Json value) {
        auto store = test_app.app->store();
        ASSERT_TRUE(store.ok());
        (*store)->set("settings", std::move(value));
        ASSERT_TRUE((*store)->save().ok());
    }
};

}  // namespace corvanta::testing
