/*
 * Provides a fake HTTP service that gives each request the currently set answer, and helpers that
 * run commands and access stored settings.
 */
#include "support/account_fixture.h"

namespace corvanta::testing {

CloudService::CloudService()
    : server([this](const httplib::Request&, httplib::Response& res) {
          // Shared with answer(), so a request sees a matching status and body.
          std::lock_guard lock(mutex);
          res.status = status;
          res.set_content(body, "application/json");
      }) {}

void CloudService::answer(int new_status, std::string new_body) {
    std::lock_guard lock(mutex);
    status = new_status;
    body = std::move(new_body);
}

AccountTest::AccountTest() { Store::reset_registry_for_tests(); }
AccountTest::~AccountTest() { Store::reset_registry_for_tests(); }

Reply AccountTest::call(const std::string& command, json::Json args) {
    return call_command(dispatcher, *test_app.app, command, args);
}

json::Json AccountTest::settings() {
    auto store = test_app.app->store();
    EXPECT_TRUE(store.ok());
    return (*store)->get("settings").value_or(json::Json());
}

// Saves as well, so the value is also on disk. A failed ASSERT returns from this helper only, not
// from the calling test.
void AccountTest::set_settings(json::Json value) {
    auto store = test_app.app->store();
    ASSERT_TRUE(store.ok());
    (*store)->set("settings", std::move(value));
    ASSERT_TRUE((*store)->save().ok());
}

}  // namespace corvanta::testing
