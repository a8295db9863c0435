/*
 * Checks the UUID functions and then the shared test helpers. Generated ids are tested by shape
 * and uniqueness, and a fixed table sets what counts as canonical. The helper tests create real
 * directories, a second thread and environment variables, and rely on scope exit to undo them, so
 * the checks after a closing brace test the cleanup.
 */
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "support/support.h"
#include "util/uuid.h"

using namespace corvanta;
namespace ct = corvanta::testing;

TEST(Uuid, NewV4IsCanonicalLowerCaseVersion4) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        std::string id = uuid::new_v4();
        ASSERT_TRUE(uuid::is_canonical(id)) << id;
        // In the 8-4-4-4-12 layout the third group starts at index 14 (8+1+4+1) and holds the
        // version digit. The fourth starts at 19, where 8, 9, a or b means the top two bits are
        // 10.
        EXPECT_EQ(id[14], '4') << id;
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        for (char c : id) EXPECT_FALSE(c >= 'A' && c <= 'Z') << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 200u);
}

TEST(Uuid, IsCanonicalTable) {
    struct Case {
        const char* text;
        bool ok;
    } cases[] = {
        {"123e4567-e89b-42d3-a456-426614174000", true},   {"123E4567-E89B-42D3-A456-426614174000", true},
        {"00000000-0000-0000-0000-000000000000", true},   {"123e4567e89b42d3a456426614174000", false},
        {"123e4567-e89b-42d3-a456-42661417400", false},   {"123e4567-e89b-42d3-a456-4266141740000", false},
        {"123e4567-e89b-42d3-a456_426614174000", false},  {"g23e4567-e89b-42d3-a456-426614174000", false},
        {"{123e4567-e89b-42d3-a456-42661417400}", false}, {"123e4567-e89b-42d3-a4564-26614174000", false},
        {"../../../../etc/passwd-aaaaaaaaaaaaaa", false}, {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(uuid::is_canonical(c.text), c.ok) << c.text;
}

// The shared test helpers every suite relies on.
TEST(Support, TempPathsAndFiles) {
    ct::TempDir dir;
    ASSERT_TRUE(fs::is_directory(dir.path()));
    auto p = ct::temp_paths(dir.path(), false);
    for (const auto& d : {p.home, p.data_dir, p.log_dir, p.temp_dir, p.user_data_dir, p.resource_dir})
        EXPECT_TRUE(fs::is_directory(d)) << d;
    EXPECT_EQ(p.log_dir, dir.path() / "data" / "logs");
    EXPECT_EQ(ct::temp_paths(dir.path(), true).resource_dir, fs::path(CORVANTA_SOURCE_DIR));
    // The explicit length 3 keeps the embedded NUL, which a plain C string would cut off.
    ct::write_file(dir / "a/b.txt", std::string("x\0y", 3));
    EXPECT_EQ(ct::read_file(dir / "a/b.txt"), std::string("x\0y", 3));
    fs::path kept = dir.path();
    {
        ct::TempDir other;
        kept = other.path();
    }
    EXPECT_FALSE(fs::exists(kept));
}

TEST(Support, RecordingSinkAndScopedEnv) {
    ct::RecordingSink sink;
    std::thread t([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        (void)sink.emit("a", json::Json{{"n", 1}});
        (void)sink.emit_to("main", "a", json::Json{{"n", 2}});
    });
    EXPECT_TRUE(sink.wait_for("a", 2, 5000));
    t.join();
    // Nothing emits "b", so this wait has to give up after its 10 ms.
    EXPECT_FALSE(sink.wait_for("b", 1, 10));
    ASSERT_EQ(sink.named("a").size(), 2u);
    EXPECT_EQ(sink.named("a")[1].label, "main");
    {
        ct::ScopedEnv e("CORVANTA_SUPPORT_X", "1");
        EXPECT_STREQ(getenv("CORVANTA_SUPPORT_X"), "1");
        // Destruction runs in reverse: u goes first, then e, so the variable ends up unset again,
        // provided it was unset at the start.
        ct::ScopedEnv u("CORVANTA_SUPPORT_X", nullptr);
        EXPECT_EQ(getenv("CORVANTA_SUPPORT_X"), nullptr);
    }
    EXPECT_EQ(getenv("CORVANTA_SUPPORT_X"), nullptr);
    ct::TestApp app;
    EXPECT_TRUE(fs::is_directory(app.app->paths().data_dir));
}
