// Where things live on disk: the folders read from the environment, with the
// fallbacks that keep a bad or missing value from sending data elsewhere.
#include <gtest/gtest.h>

#include <pwd.h>
#include <unistd.h>

#include "paths.h"
#include "support/support.h"

using namespace corvanta;
using corvanta::testing::ScopedEnv;

namespace {

TEST(Paths, FoldersFollowTheEnvironmentAndIgnoreEmptyOrRelativeValues) {
    struct Case {
        // The first three members are inputs, where null means unset; the other three are the
        // folders expected from them.
        const char* data_home;
        const char* config_home;
        const char* tmpdir;
        fs::path user_data_dir;
        fs::path user_config_dir;
        fs::path temp_dir;
    } cases[] = {
        {"/x/data", "/x/cfg", "/x/tmp", "/x/data", "/x/cfg", "/x/tmp"},
        {nullptr, nullptr, nullptr, "/home/ann/.local/share", "/home/ann/.config", "/tmp"},
        {"", "", "", "/home/ann/.local/share", "/home/ann/.config", "/tmp"},
        // A relative folder would depend on where the program was started.
        {"rel/data", "rel/cfg", "/x/tmp", "/home/ann/.local/share", "/home/ann/.config", "/x/tmp"},
    };
    // Fixed for all cases, because the fallback folders are built below it.
    ScopedEnv home("HOME", "/home/ann");
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.data_home ? c.data_home : "(unset)") + " " + (c.tmpdir ? c.tmpdir : "(unset)"));
        ScopedEnv data("XDG_DATA_HOME", c.data_home);
        ScopedEnv config("XDG_CONFIG_HOME", c.config_home);
        ScopedEnv tmp("TMPDIR", c.tmpdir);
        const Paths p = Paths::from_environment("/opt/corvanta");
        EXPECT_EQ(p.home, "/home/ann");
        EXPECT_EQ(p.user_data_dir, c.user_data_dir);
        EXPECT_EQ(p.user_config_dir, c.user_config_dir);
        EXPECT_EQ(p.temp_dir, c.temp_dir);
        // The program's own folders are derived from the user data folder, so they move with
        // XDG_DATA_HOME and with its fallback.
        EXPECT_EQ(p.data_dir, c.user_data_dir / "com.corvanta");
        EXPECT_EQ(p.log_dir, c.user_data_dir / "com.corvanta" / "logs");
        EXPECT_EQ(p.resource_dir, "/opt/corvanta");
    }
}

TEST(Paths, WithoutHomeTheAccountsHomeFolderIsUsed) {
    // The entry lies in storage owned by the C library, so it must not be freed.
    const passwd* pw = ::getpwuid(::getuid());
    ASSERT_NE(pw, nullptr);
    // Unset, so that the data folder is derived from the home folder under test.
    ScopedEnv data("XDG_DATA_HOME", nullptr);
    // An unset and an empty HOME are treated alike. The cast gives both list elements one type,
    // without which the braced list would not compile.
    for (const char* value : {static_cast<const char*>(nullptr), ""}) {
        ScopedEnv home("HOME", value);
        const Paths p = Paths::from_environment("/opt/corvanta");
        EXPECT_EQ(p.home, fs::path(pw->pw_dir));
        EXPECT_EQ(p.data_dir, fs::path(pw->pw_dir) / ".local/share/com.corvanta");
    }
}

TEST(Paths, FilesOfTheDataAndResourceFolders) {
    // Only the two base folders are set: the file paths are plain joins that need neither the
    // environment nor the disk.
    Paths p;
    p.data_dir = "/d";
    p.resource_dir = "/r";
    EXPECT_EQ(p.store_file(), fs::path("/d") / kStoreFileName);
    EXPECT_EQ(p.workspaces_root(), "/d/workspaces");
    EXPECT_EQ(p.webview_data_dir(), "/d/webview");
    EXPECT_EQ(p.instance_lock_file(), "/d/.instance.lock");
    EXPECT_EQ(p.prompts_dir(), "/r/prompts");
    EXPECT_EQ(p.loaders_dir(), "/r/loaders");
}

}  // namespace
