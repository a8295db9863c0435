// The git helpers: the log records read back, the numbers and hashes they
// hold, and the command line that addresses one repository.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>

#include "git_utils.h"
#include "util/json.h"

using namespace corvanta;
namespace fs = std::filesystem;

TEST(GitLog, ParseRecords) {
    std::string h1(40, 'a'), h2(40, 'b'), h3(40, 'c');
    // Four records separated by NUL, each a hash, a time and a message on lines of their own; the
    // message may hold pipes and further line feeds. The NUL is added as a char because appending
    // the literal "\0" would add nothing.
    std::string out = h1 + "\n1700000000\nfix | the | pipes\n" + '\0' + "garbage" + '\0' + h2 +
                      "\nnope\n--help\nsecond line\n" + '\0' + h3 + "\n-5\n";
    auto v = git_utils::parse_log(out);
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].commit_hash, h1);
    EXPECT_EQ(v[0].message, "fix | the | pipes");
    EXPECT_EQ(v[0].timestamp, 1700000000);
    EXPECT_EQ(v[0].version_number, 1);
    EXPECT_EQ(v[1].version_number, 3);  // the unreadable record used up number 2
    // "nope" is no number, so the time falls back to 0 and the record stays; only "garbage", which
    // lacks the other fields, is dropped.
    EXPECT_EQ(v[1].timestamp, 0);
    EXPECT_EQ(v[1].message, "--help\nsecond line");
    EXPECT_EQ(v[2].timestamp, -5);
    EXPECT_EQ(v[2].message, "");
    EXPECT_TRUE(git_utils::parse_log("").empty());
    EXPECT_EQ(json::dump(v[0].to_json()),
              "{\"commitHash\":\"" + h1 +
                  "\",\"message\":\"fix | the | pipes\",\"timestamp\":1700000000,\"versionNumber\":1}");
}

TEST(GitLog, NumbersAndHashes) {
    struct Case {
        const char* text;
        std::optional<int64_t> value;
    } cases[] = {{"0", 0},
                 {"+12", 12},
                 {"-12", -12},
                 {"9223372036854775807", INT64_MAX},
                 {"-9223372036854775808", INT64_MIN},
                 {"9223372036854775808", std::nullopt},
                 {"", std::nullopt},
                 {" 1", std::nullopt},
                 {"1a", std::nullopt},
                 {"+", std::nullopt},
                 {"99999999999999999999", std::nullopt}};
    // Comparing optionals keeps a refused text apart from a parsed 0. One past INT64_MAX must be
    // refused, not wrapped or clamped.
    for (const auto& c : cases) EXPECT_EQ(git_utils::parse_i64(c.text), c.value) << c.text;

    EXPECT_TRUE(git_utils::is_full_hash(std::string(40, 'f')));
    EXPECT_TRUE(git_utils::is_full_hash(std::string(64, 'A')));
    // Lengths 39 and 41 sit on either side of the valid 40; the "g" and "^" cases are 40 long, so
    // only the check for hex digits can refuse them.
    for (std::string bad : {std::string("--help"), std::string("HEAD~1"), std::string("abc"), std::string(39, 'a'),
                            std::string(41, 'a'), std::string(40, 'g'), std::string(39, 'a') + "^"})
        EXPECT_FALSE(git_utils::is_full_hash(bad)) << bad;
}

TEST(GitCommand, AddressesTheRepositoryAndCleansTheEnvironment) {
    auto spec = git_utils::git_command_for("/w/t", {"status"});
    EXPECT_EQ(spec.program, "git");
    ASSERT_GE(spec.args.size(), 3u);
    EXPECT_EQ(spec.args[0], "--git-dir=/w/t/.git");
    EXPECT_EQ(spec.args[1], "--work-tree=/w/t");
    EXPECT_EQ(spec.args.back(), "status");
    EXPECT_EQ(*spec.cwd, fs::path("/w/t"));
    EXPECT_FALSE(spec.pipe_stdin);
    // Inherited values of these could steer git to another index or object store even with the two
    // options above.
    for (const char* v : {"GIT_DIR", "GIT_WORK_TREE", "GIT_INDEX_FILE", "GIT_OBJECT_DIRECTORY"})
        EXPECT_NE(std::find(spec.env_remove.begin(), spec.env_remove.end(), v), spec.env_remove.end()) << v;
    // With 0, git fails instead of waiting at a terminal for credentials.
    EXPECT_EQ(spec.env_set["GIT_TERMINAL_PROMPT"], "0");
}
