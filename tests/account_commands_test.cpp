// The stored sign-in token: its entry in the store keeps the expiry and the
// user, never the token.
#include <gtest/gtest.h>

#include "account_commands.h"
#include "support/account_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;
using logger::Level;

namespace {

// Runs update_auth_token_in_store through the dispatcher and reads back what it left under
// settings. The fixture registers the account commands on the dispatcher it inherits, so that
// call() can reach them. The test seeds the stored settings, makes the call, and compares the
// whole settings value with the expected one.
struct AccountCommands : AccountTest {
    AccountCommands() { commands::register_account_commands(dispatcher); }
};

}  // namespace

TEST_F(AccountCommands, StoredTokenEntryKeepsExpiryAndUserOnly) {
    struct Case {
        json::Json before;
        std::int64_t expires_at;
        json::Json after;
    } cases[] = {
        {nullptr, 1700000000000, {{"authToken", {{"expires_at", 1700000000000}, {"user_id", "u1"}}}}},
        {42, -5, {{"authToken", {{"expires_at", -5}, {"user_id", "u1"}}}}},
        {{{"analytics", true},
          {"claudeMode", "byok"},
          {"authToken", {{"access_token", "old"}, {"expires_at", 1}, {"x", 2}}}},
         7,
         {{"analytics", true}, {"claudeMode", "byok"}, {"authToken", {{"expires_at", 7}, {"user_id", "u1"}}}}},
    };
    for (const auto& c : cases) {
        if (c.before.is_null()) {
            // A null case stands for a store without settings: the key is removed and the store
            // saved, so the command has to create the object itself.
            auto store = test_app.app->store();
            (*store)->remove("settings");
            ASSERT_TRUE((*store)->save().ok());
        } else {
            set_settings(c.before);
        }
        auto r = call("update_auth_token_in_store",
                      {{"accessToken", "stored-bearer-token-0001"}, {"expiresAt", c.expires_at}, {"userId", "u1"}});
        ASSERT_TRUE(r.ok()) << r.error();
        EXPECT_EQ(*r, "null");
        // The whole value is compared. In the third case the old access_token and x must be gone,
        // while analytics and claudeMode stay as they were.
        EXPECT_EQ(settings(), c.after) << c.before.dump();
    }
    EXPECT_TRUE(logs.has(Level::Info, "Updating auth token in store for user: u1"));
    EXPECT_TRUE(logs.has(Level::Info, "Auth token updated successfully"));

    // A whole number is required for the expiry.
    auto fraction = call("update_auth_token_in_store", {{"accessToken", "t"}, {"expiresAt", 1.5}, {"userId", "u1"}});
    EXPECT_FALSE(fraction.ok());
    // The user is required too: this call has a valid expiry and fails for want of userId.
    EXPECT_FALSE(call("update_auth_token_in_store", {{"accessToken", "t"}, {"expiresAt", 1}}).ok());
}
