// The profile update against a loopback cloud service, and that the token it
// and the stored sign-in entry take reaches no file of the data folder.
#include <gtest/gtest.h>

#include "account_commands.h"
#include "profile.h"
#include "support/account_fixture.h"

using namespace corvanta;
using namespace corvanta::testing;
using logger::Level;

namespace {

struct ProfileTest : AccountTest {
    ProfileTest() {
        profile::register_commands(dispatcher);
        commands::register_account_commands(dispatcher);
    }
    Reply update(const std::string& given, const std::string& family, const std::string& token = "bearer-token-0001") {
        return call("update_user_profile", {{"givenName", given}, {"familyName", family}, {"accessToken", token}});
    }
};

const char* kServiceUser =
    R"({"success":true,"message":"ok","user":{"id":"u1","givenName":"ANN","familyName":"Lee-Smith","extra":1}})";

}  // namespace

// --- the token in the data folder ----------------------------------------------

TEST_F(ProfileTest, NoFileOfTheDataFolderHoldsTheToken) {
    logger::init(test_app.app->paths().log_dir);
    const std::string token = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJ1MSJ9.c2lnbmF0dXJlLXN0b3JlZA";
    ASSERT_TRUE(call("update_auth_token_in_store", {{"accessToken", token}, {"expiresAt", 1}, {"userId", "u1"}}).ok());
    cloud.answer(200, kServiceUser);
    ASSERT_TRUE(update("Ann", "Lee", token).ok());
    logger::shutdown();

    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(test_app.app->paths().data_dir)) {
        if (!entry.is_regular_file()) continue;
        ++files;
        std::string content = read_file(entry.path());
        EXPECT_EQ(content.find(token), std::string::npos) << entry.path();
        EXPECT_EQ(content.find("c2lnbmF0dXJlLXN0b3JlZA"), std::string::npos) << entry.path();
    }
    EXPECT_GE(files, 2u);  // the store file and the log file
}

// --- profile -------------------------------------------------------------------

TEST_F(ProfileTest, SendsTrimmedNamesAndAnswersTheServiceForm) {
    cloud.answer(200, kServiceUser);
    auto r = update("  Ann ", "\tLee-Smith  ");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, "\"ANN Lee-Smith\"");

    auto requests = cloud.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].path, "/user/profile");
    EXPECT_EQ(requests[0].body, R"({"givenName":"Ann","familyName":"Lee-Smith"})");
    EXPECT_EQ(requests[0].headers["authorization"], "Bearer bearer-token-0001");
    EXPECT_EQ(requests[0].headers["content-type"], "application/json");

    EXPECT_TRUE(logs.has(Level::Info, "Updating user profile:   Ann  \tLee-Smith  "));
    EXPECT_TRUE(logs.has(Level::Info, "Calling profile update API: " + cloud.base_url() + "/user/profile"));
    EXPECT_TRUE(logs.has(Level::Info, "Successfully updated profile for user: ANN Lee-Smith"));
    for (const auto& line : logs.lines()) EXPECT_EQ(line.find("bearer-token-0001"), std::string::npos) << line;

    // Unicode spaces around a name go too; letters beyond ASCII and inner blanks stay.
    cloud.answer(200, kServiceUser);
    ASSERT_TRUE(update("\u00a0Zo\u00eb\u3000", "\u2009van der Berg\u00a0").ok());
    EXPECT_EQ(cloud.requests().back().body, "{\"givenName\":\"Zo\u00eb\",\"familyName\":\"van der Berg\"}");

    // success false still counts as done.
    cloud.answer(200, R"({"success":false,"message":"meh","user":{"id":"u1","givenName":"A","familyName":"B"}})");
    auto done = update("A", "B");
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, "\"A B\"");
}

TEST_F(ProfileTest, BlankNamesAreRefusedBeforeAnyRequest) {
    struct Case {
        std::string given, family, error;
    } cases[] = {
        {"   ", "Lee", "First name cannot be empty"},
        {"", " ", "First name cannot be empty"},
        {"Ann", "\t\n", "Last name cannot be empty"},
        // No-break, ideographic and other Unicode spaces are blanks too.
        {"\u00a0\u3000", "Lee", "First name cannot be empty"},
        {"Ann", "\u2003\u0085\u202f", "Last name cannot be empty"},
    };
    for (const auto& c : cases) {
        auto r = update(c.given, c.family);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error(), c.error);
    }
    EXPECT_EQ(cloud.count(), 0u);
}

TEST_F(ProfileTest, FailureAnswers) {
    struct Case {
        int status;
        std::string body;
        std::string error;  // exact, or a prefix when it ends in ": "
    } cases[] = {
        {404, "no such user", "Failed to update profile (status 404 Not Found): no such user"},
        {599, "", "Failed to update profile (status 599 <unknown status code>): "},
        {200, "not json", "Failed to parse profile update response: "},
        {200, R"({"success":true,"message":"ok"})", "Failed to parse profile update response: "},
        {200, R"({"success":true,"message":"ok","user":{"givenName":"A","familyName":"B"}})",
         "Failed to parse profile update response: "},
        {200, R"({"success":"yes","message":"ok","user":{"id":"u","givenName":"A","familyName":"B"}})",
         "Failed to parse profile update response: "},
        {201, R"({"success":true,"success":true,"message":"ok","user":{"id":"u","givenName":"A","familyName":"B"}})",
         "Failed to parse profile update response: "},
    };
    for (const auto& c : cases) {
        cloud.answer(c.status, c.body);
        auto r = update("Ann", "Lee");
        ASSERT_FALSE(r.ok()) << c.body;
        if (c.error.ends_with(": ") && c.status < 300) {
            EXPECT_TRUE(r.error().starts_with(c.error)) << r.error();
            EXPECT_GT(r.error().size(), c.error.size());
        } else {
            EXPECT_EQ(r.error(), c.error);
        }
    }
    EXPECT_TRUE(logs.has(Level::Error, "Profile update failed with status 404 Not Found: no such user"));
}

TEST_F(ProfileTest, BaseAddressIsJoinedAsItIs) {
    cloud.answer(200, kServiceUser);
    {
        ScopedEnv slash("API_BASE_URL", (cloud.base_url() + "/").c_str());
        (void)update("Ann", "Lee");
        EXPECT_TRUE(logs.has(Level::Info, "Calling profile update API: " + cloud.base_url() + "//user/profile"));
    }
    ScopedEnv nobody("API_BASE_URL", "http://127.0.0.1:1");
    auto r = update("Ann", "Lee");
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().starts_with("Failed to call profile update API: ")) << r.error();
    // The token never goes out over plain http to another host.
    ScopedEnv remote("API_BASE_URL", "http://example.invalid");
    auto refused = update("Ann", "Lee");
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("Failed to call profile update API: ")) << refused.error();
}
