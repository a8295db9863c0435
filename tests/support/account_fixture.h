// Shared set-up of the account tests: a temp application, the cloud service
// on a loopback server (API_BASE_URL points at it), a dispatcher that runs
// command bodies inline, and a log capture.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "lib.h"
#include "store.h"
#include "support/claude_fakes.h"
#include "support/recording_server.h"
#include "support/support.h"

namespace corvanta::testing {

struct InlineRuntime : TaskRuntime {
    void spawn(std::function<void()> task) override { task(); }
};

// The cloud service: answers every path with the status and body the test set.
struct CloudService : RecordingServer {
    std::mutex mutex;
    int status = 200;
    std::string body = "{}";
    CloudService();
    void answer(int new_status, std::string new_body);
};

class AccountTest : public ::testing::Test {
protected:
    AccountTest();
    ~AccountTest() override;

    Reply call(const std::string& command, json::Json args = json::Json::object());
    json::Json settings();
    void set_settings(json::Json value);

    TestApp test_app;
    CloudService cloud;
    ScopedEnv api{"API_BASE_URL", cloud.base_url().c_str()};
    LogCapture logs;
    Dispatcher dispatcher{std::make_shared<InlineRuntime>()};
};

}  // namespace corvanta::testing
