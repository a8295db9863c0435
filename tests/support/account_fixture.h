// Shared set-up of the account tests: a temp application, the cloud service
// on a loopback server (API_BASE_URL points at it), a dispatcher that runs
// command bodies inline, and a log capture.
#pragma once

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "dispatcher.h"
#include "store.h"
#include "support/claude_fakes.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "support/token_server.h"

namespace corvanta::testing {

// The cloud service: answers every path with the status and body the test set.
struct CloudService {
    std::mutex mutex;
    int status = 200;
    std::string body = "{}";
    TokenServer server;
    CloudService();
    void answer(int new_status, std::string new_body);
    std::string base_url() const { return server.base_url(); }
    std::vector<SeenRequest> requests() const { return server.requests(); }
    std::size_t count() const { return static_cast<std::size_t>(server.count()); }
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
    Dispatcher dispatcher;
};

}  // namespace corvanta::testing
