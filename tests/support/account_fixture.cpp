#include "support/account_fixture.h"

namespace corvanta::testing {

CloudService::CloudService() {
    on(".*", [this](const httplib::Request&, httplib::Response& res) {
        std::lock_guard lock(mutex);
        res.status = status;
        res.set_content(body, "application/json");
    });
    start();
}

void CloudService::answer(int new_status, std::string new_body) {
    std::lock_guard lock(mutex);
    status = new_status;
    body = std::move(new_body);
}

AccountTest::AccountTest() { Store::reset_registry_for_tests(); }
AccountTest::~AccountTest() { Store::reset_registry_for_tests(); }

Reply AccountTest::call(const std::string& command, json::Json args) {
    std::optional<Reply> reply;
    Call c{command, Args(command, std::move(args)), "main", [&](Reply r) { reply = std::move(r); }};
    EXPECT_TRUE(dispatcher.dispatch(*test_app.app, std::move(c))) << command;
    return reply.value_or(err("no reply"));
}

json::Json AccountTest::settings() {
    auto store = test_app.app->store();
    EXPECT_TRUE(store.ok());
    return (*store)->get("settings").value_or(json::Json());
}

void AccountTest::set_settings(json::Json value) {
    auto store = test_app.app->store();
    ASSERT_TRUE(store.ok());
    (*store)->set("settings", std::move(value));
    ASSERT_TRUE((*store)->save().ok());
}

}  // namespace corvanta::testing
