// The version commands over a tool's git repository: the first commit,
// backups, their list, going back to one, unsaved changes, and git's faults.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "dispatcher.h"
#include "git_utils.h"
#include "storage.h"
#include "support/log_capture.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "util/time.h"
#include "version_commands.h"

using namespace corvanta;
namespace ct = corvanta::testing;
using json::Json;

namespace {

// The two ids differ in their first digit alone, so a mix-up between tools shows up as a wrong
// folder, not as a malformed id.
const std::string kTool = "0f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
const std::string kOther = "2f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";

// Fixture with one stored tool, kTool, holding metadata and a tool.py but no git repository. A
// test that needs history has to call init_git_repository itself, which makes the first commit.
// The commands run through the inherited call and call_ok, while dir lets a test change files or
// ask git directly, behind the commands' back.
class VersionsTest : public ct::StoredToolsWithGitTest {
protected:
    void SetUp() override {
        workspace::register_version_commands(d);
        auto m = sm.create_tool_with_id(kTool, "Wall", "blender", std::nullopt);
        ASSERT_TRUE(m.ok());
        dir = sm.root() / "blender" / kTool;
        ct::write_file(dir / "tool.py", "print(1)\n");
    }
    Json versions() { return call_ok("get_tool_versions", {{"toolId", kTool}}); }
    // Commits the tool's current files and returns the new commit's hash. It passes kOther as the
    // workspace on purpose: the commit still lands in kTool, so toolId alone picks the repository.
    // The workspaceId key must still be present, as ErrorTexts shows.
    std::string save(const std::string& message) {
        return call_ok("save_tool_version", {{"workspaceId", kOther}, {"toolId", kTool}, {"message", message}})
            .get<std::string>();
    }

    fs::path dir;
};

}  // namespace

TEST_F(VersionsTest, InitListsToolCreatedAndCountsOne) {
    // Before init, a missing repository is a normal state: the list is an empty array and the
    // count has no value, but neither is an error.
    EXPECT_EQ(call_ok("check_git_initialized", {{"toolId", kTool}}), false);
    EXPECT_EQ(versions(), Json::array());
    EXPECT_FALSE(git_utils::get_git_commit_count(dir));
    EXPECT_TRUE(call_ok("init_git_repository", {{"toolId", kTool}}).is_null());
    EXPECT_EQ(call_ok("check_git_initialized", {{"toolId", kTool}}), true);
    auto v = versions();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0]["message"], "Tool created");
    EXPECT_EQ(v[0]["versionNumber"], 1);
    // The timestamp is in seconds. Two minutes of slack keep a slow machine from failing the test.
    EXPECT_LE(std::abs(v[0]["timestamp"].get<int64_t>() - time::now_seconds()), 120);
    EXPECT_EQ(git_utils::get_git_commit_count(dir), 1u);
    const std::string config = ct::read_file(dir / ".git" / "config");
    // Init stores the committer identity in the repository's own config, next to the tool.
    EXPECT_NE(config.find("name = Corvanta"), std::string::npos) << config;
    EXPECT_NE(config.find(std::string("email = ") + git_utils::kCommitterEmail), std::string::npos) << config;
    EXPECT_EQ(ct::git_in(dir, {"ls-files"}), "metadata.json\ntool.py\n");
    // This command takes the tool's id under the key workspaceId, not toolId.
    EXPECT_EQ(call_ok("has_unsaved_changes", {{"workspaceId", kTool}}), false);
    ct::write_file(dir / "tool.py", "print(2)\n");
    EXPECT_EQ(call_ok("has_unsaved_changes", {{"workspaceId", kTool}}), true);
}

TEST_F(VersionsTest, SixtyVersionsListFiftyWithMessagesAsGiven) {
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    // Messages that would break if they were split on a separator, read as a git option, cut at a
    // newline, trimmed or expanded by a shell.
    const std::vector<std::string> special = {
        "a|b||c", "--help", "-m", "first line\nsecond line\n\nthird", "  spaced  ", "quote \" and 'single' $HOME `x`"};
    for (int i = 0; i < 60; ++i) {
        ct::write_file(dir / "tool.py", "print(" + std::to_string(i) + ")\n");
        // The last six rounds use the special messages: i = 54 takes special[0] and i = 59 takes
        // special[5]. Round 53 is therefore the last with a plain "v" message.
        std::string message =
            i >= 60 - int(special.size()) ? special[i - (60 - special.size())] : "v" + std::to_string(i);
        std::string hash = save(message);
        EXPECT_TRUE(git_utils::is_full_hash(hash)) << hash;
    }
    // Sixty saves plus the commit made by init. The count covers the whole history, while the list
    // below stops at 50.
    EXPECT_EQ(git_utils::get_git_commit_count(dir), 61u);
    auto v = versions();
    ASSERT_EQ(v.size(), 50u);
    // Numbers follow the position in the list, newest first, so the same commit gets a higher
    // number with every later save.
    for (int i = 0; i < 50; ++i) EXPECT_EQ(v[i]["versionNumber"], i + 1);
    // Newest first reverses the order: v[0] carries special[5] and v[5] carries special[0], which
    // puts "v53" at v[6].
    for (std::size_t i = 0; i < special.size(); ++i) EXPECT_EQ(v[i]["message"], special[special.size() - 1 - i]) << i;
    EXPECT_EQ(v[special.size()]["message"], "v53");
    EXPECT_EQ(v[0]["commitHash"], git_utils::trimmed_text(ct::git_in(dir, {"rev-parse", "HEAD"})));
}

TEST_F(VersionsTest, NothingToCommitRejectsWithGitsOutput) {
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    // Init has just committed both files and nothing was written since, so git has no change to
    // record.
    auto r = call("save_tool_version", {{"workspaceId", kTool}, {"toolId", kTool}, {"message", "same"}});
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().find("nothing to commit"), std::string::npos) << r.error();
    EXPECT_EQ(versions().size(), 1u);
    // A second init finds every file committed: git's output after the prefix.
    auto again = call("init_git_repository", {{"toolId", kTool}});
    ASSERT_FALSE(again.ok());
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The size check after it proves that some text follows the prefix.
    EXPECT_EQ(again.error().rfind("Git commit failed: ", 0), 0u);
    EXPECT_GT(again.error().size(), std::string("Git commit failed: ").size());

    // The length of 3 carries the NUL into the message. A process argument ends at its first NUL,
    // so without this refusal git would see just "a".
    auto nul =
        call("save_tool_version", {{"workspaceId", kTool}, {"toolId", kTool}, {"message", std::string("a\0b", 3)}});
    ASSERT_FALSE(nul.ok());
    EXPECT_EQ(nul.error(), "A backup message cannot contain a NUL character");
}

TEST_F(VersionsTest, RestoreVersionThreeOfFive) {
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    // Init is the first version, so k runs from 2 to 5 and adds one new file per commit. The list
    // is then v5, v4, v3, v2, "Tool created", with v3 at index 2.
    for (int k = 2; k <= 5; ++k) {
        ct::write_file(dir / ("f" + std::to_string(k) + ".txt"), "x");
        save("v" + std::to_string(k));
    }
    // Written after the last save, so git does not track it and the rollback must leave it alone.
    ct::write_file(dir / "untracked.txt", "mine");
    auto v = versions();
    ASSERT_EQ(v.size(), 5u);
    ASSERT_EQ(v[2]["message"], "v3");
    ASSERT_TRUE(call_ok("rollback_to_version", {{"workspaceId", kTool}, {"commitHash", v[2]["commitHash"]}}).is_null());
    EXPECT_TRUE(fs::exists(dir / "f3.txt"));
    EXPECT_FALSE(fs::exists(dir / "f4.txt"));
    EXPECT_FALSE(fs::exists(dir / "f5.txt"));
    EXPECT_EQ(ct::read_file(dir / "untracked.txt"), "mine");
    // The rollback moves the branch back instead of adding a commit: v4 and v5 leave the list, and
    // v3 is now the newest and so number 1.
    auto after = versions();
    ASSERT_EQ(after.size(), 3u);
    EXPECT_EQ(after[0]["commitHash"], v[2]["commitHash"]);
    EXPECT_EQ(after[0]["versionNumber"], 1);
    EXPECT_EQ(after[2]["message"], "Tool created");
    EXPECT_EQ(git_utils::get_git_commit_count(dir), 3u);
}

TEST_F(VersionsTest, RefusedHashesChangeNothing) {
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    ct::write_file(dir / "tool.py", "print(2)\n");
    save("second");
    ct::write_file(dir / "tool.py", "print(3)\n");  // uncommitted work
    const std::string head = ct::git_in(dir, {"rev-parse", "HEAD"});
    const std::string blob = git_utils::trimmed_text(ct::git_in(dir, {"rev-parse", "HEAD:tool.py"}));
    // An annotated tag is an object with a hash of its own, distinct from the commit it points to.
    ct::git_in(dir, {"tag", "-a", "t1", "-m", "tag", "HEAD~1"});
    const std::string tag = git_utils::trimmed_text(ct::git_in(dir, {"rev-parse", "t1"}));
    // The values cover options, a revision expression, a short hash, a well-formed hash that
    // matches no object, and real objects that are not commits. The blob and the tag show that a
    // valid full hash is not enough: its object must itself be a commit.
    for (std::string hash : {std::string("--help"), std::string("HEAD~1"), std::string("abc"), std::string(40, '0'),
                             blob, tag, std::string("--hard")}) {
        auto r = call("rollback_to_version", {{"workspaceId", kTool}, {"commitHash", hash}});
        ASSERT_FALSE(r.ok()) << hash;
        EXPECT_EQ(r.error(), "Invalid commit hash: " + hash);
    }
    // An unchanged HEAD alone would not catch a hard reset to the same commit, so the uncommitted
    // text is checked as well.
    EXPECT_EQ(ct::git_in(dir, {"rev-parse", "HEAD"}), head);
    EXPECT_EQ(ct::read_file(dir / "tool.py"), "print(3)\n");
}

TEST_F(VersionsTest, ErrorTexts) {
    // A second tool under another software folder, with metadata but no repository. It gets past
    // the metadata lookup and so reaches the git errors.
    ct::write_file(sm.root() / "rhino" / kOther / "metadata.json",
                   R"({"name":"N","software_type":"rhino","created_at":"c","updated_at":"u"})");
    const std::string missing = "9f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b";
    const std::string not_init = "Git is not initialized for this tool. Please initialize version control first.";
    struct Case {
        const char* cmd;
        Json args;
        std::string error;  // a trailing '*' matches a prefix
    } cases[] = {
        {"check_git_initialized", {{"toolId", missing}}, "Failed to load tool metadata: No such file or directory"},
        {"init_git_repository", {{"toolId", "../x"}}, "Failed to load tool metadata: Invalid tool id: ../x"},
        {"get_tool_versions", {{"toolId", missing}}, "Failed to load tool metadata: No such file or directory"},
        {"save_tool_version",
         {{"workspaceId", kTool}, {"toolId", missing}, {"message", "m"}},
         "Failed to load tool metadata: No such file or directory"},
        {"save_tool_version", {{"workspaceId", kTool}, {"toolId", kTool}, {"message", "m"}}, not_init},
        {"save_tool_version",
         {{"toolId", kTool}, {"message", "m"}},
         "invalid args `workspaceId` for command `save_tool_version`: command save_tool_version missing required key "
         "workspaceId"},
        {"rollback_to_version", {{"workspaceId", kTool}, {"commitHash", std::string(40, 'a')}}, not_init},
        {"rollback_to_version",
         {{"workspaceId", missing}, {"commitHash", "x"}},
         "Failed to load tool metadata: No such file or directory"},
        {"has_unsaved_changes", {{"workspaceId", missing}}, "Failed to load tool metadata: No such file or directory"},
        {"has_unsaved_changes", {{"workspaceId", kOther}}, "fatal: not a git repository*"},
    };
    // No case creates a repository, so the order of the rows does not matter and kTool is still
    // uninitialized after the loop.
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        ASSERT_FALSE(r.ok()) << c.cmd << " " << c.args.dump();
        if (c.error.back() == '*')
            EXPECT_EQ(r.error().rfind(c.error.substr(0, c.error.size() - 1), 0), 0u) << c.cmd << ": " << r.error();
        else
            EXPECT_EQ(r.error(), c.error) << c.cmd << " " << c.args.dump();
    }
    EXPECT_EQ(versions(), Json::array());
    // A repository without commits: has files, so unsaved changes; no history yet.
    ct::git_in(sm.root() / "rhino" / kOther, {"init", "-q"});
    // An untracked metadata.json is enough to count as an unsaved change.
    EXPECT_EQ(call_ok("has_unsaved_changes", {{"workspaceId", kOther}}), true);
    EXPECT_EQ(call_ok("check_git_initialized", {{"toolId", kOther}}), true);
    EXPECT_FALSE(git_utils::get_git_commit_count(sm.root() / "rhino" / kOther));
    // With no repository the list is empty, but here one exists without a commit, so git log runs,
    // fails, and its message is passed on.
    auto log = call("get_tool_versions", {{"toolId", kOther}});
    ASSERT_FALSE(log.ok());
    EXPECT_NE(log.error().find("fatal:"), std::string::npos) << log.error();
}

TEST_F(VersionsTest, GitMissingFromPath) {
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    // Has to be read before PATH changes, since this call needs git too. A real hash also keeps
    // the rollback case from failing over its argument.
    const std::string head = std::string(git_utils::trimmed_text(ct::git_in(dir, {"rev-parse", "HEAD"})));
    // Hides git from program lookup until the end of the test, when the old PATH comes back.
    ct::ScopedEnv path("PATH", (t.dir / "empty-bin").c_str());
    // The system's text for a program that cannot be found. Init replaces it with a message of its
    // own, while the other commands append it to the step that failed.
    const std::string cause = "No such file or directory";
    struct Case {
        const char* cmd;
        Json args;
        std::string error;
    } cases[] = {
        {"init_git_repository", {{"toolId", kTool}}, "Git is not available on this system"},
        {"save_tool_version",
         {{"workspaceId", kTool}, {"toolId", kTool}, {"message", "m"}},
         "Failed to stage changes: " + cause},
        {"get_tool_versions", {{"toolId", kTool}}, "Failed to get git history: " + cause},
        {"rollback_to_version", {{"workspaceId", kTool}, {"commitHash", head}}, "Failed to rollback: " + cause},
        {"has_unsaved_changes", {{"workspaceId", kTool}}, "Failed to check git status: " + cause},
    };
    for (const auto& c : cases) {
        auto r = call(c.cmd, c.args);
        ASSERT_FALSE(r.ok()) << c.cmd;
        EXPECT_EQ(r.error(), c.error) << c.cmd;
    }
    // The count reports a git that cannot start the same way as a missing repository: no value.
    EXPECT_FALSE(git_utils::get_git_commit_count(dir));
}

TEST_F(VersionsTest, CommitsWithoutAnyConfiguredIdentity) {
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    // Drops the identity that init wrote into the repository's config, so the save below cannot
    // take it from there.
    ct::git_in(dir, {"config", "--unset", "user.name"});
    ct::git_in(dir, {"config", "--unset", "user.email"});
    ct::write_file(dir / "tool.py", "print(9)\n");
    save("no identity here");
    // %cn and %ce print the committer's name and email of the newest commit.
    EXPECT_EQ(ct::git_in(dir, {"log", "-1", "--format=%cn <%ce>"}),
              std::string("Corvanta <") + git_utils::kCommitterEmail + ">\n");
}

TEST_F(VersionsTest, ParentRepositoryIsNeverReported) {
    // The whole data folder is a dirty repository, and the environment points at it.
    const fs::path parent = t.app->paths().data_dir;
    ct::git_in(parent, {"init", "-q"});
    ct::write_file(parent / "dirty.txt", "x");
    // Git normally obeys these variables over the folder it runs in. If the commands let them
    // through, each call would work on the parent repository.
    ct::ScopedEnv git_dir("GIT_DIR", (parent / ".git").c_str());
    ct::ScopedEnv work_tree("GIT_WORK_TREE", parent.c_str());

    auto r = call("has_unsaved_changes", {{"workspaceId", kTool}});
    ASSERT_FALSE(r.ok());  // no repository of its own: git's own refusal
    // The error names the tool's own .git path, which shows that git was pointed there and did not
    // search upwards.
    EXPECT_NE(r.error().find((dir / ".git").string()), std::string::npos) << r.error();
    EXPECT_EQ(call_ok("check_git_initialized", {{"toolId", kTool}}), false);

    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    // The parent has untracked files at this point, so false can only be the tool's own state.
    EXPECT_EQ(call_ok("has_unsaved_changes", {{"workspaceId", kTool}}), false);
    EXPECT_EQ(versions().size(), 1u);
    EXPECT_EQ(git_utils::get_git_commit_count(dir), 1u);
    // The parent got no commit.
    process::Spec spec;
    spec.program = "git";
    spec.args = {"-C", parent.string(), "rev-parse", "--verify", "-q", "HEAD"};
    // A child would inherit both variables from the test. Removing them lets -C alone select the
    // repository.
    spec.env_remove = {"GIT_DIR", "GIT_WORK_TREE"};
    auto head = process::run(spec, std::chrono::seconds(30));
    // Two separate checks: ok() says that git ran at all, and success() that it resolved HEAD. On
    // a branch without commits, rev-parse --verify fails.
    ASSERT_TRUE(head.ok());
    EXPECT_FALSE(head->success());
}

// Locks left by a git killed with an earlier run of the application are
// removed before the next call (and logged); a lock a running git holds stays.
TEST_F(VersionsTest, StaleLocksAreClearedAndTheNextBackupSucceeds) {
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    ct::write_file(dir / "tool.py", "print(2)\n");
    // A git that still runs in the folder (it waits for its input) owns the lock.
    process::Spec holder = git_utils::git_command_for(dir, {"hash-object", "--stdin"});
    // hash-object --stdin reads until end of input, so the open pipe keeps the process alive for
    // as long as the test needs it.
    holder.pipe_stdin = true;
    auto child = process::Child::spawn(holder);
    ASSERT_TRUE(child.ok()) << child.error();
    // Its program is git once it has started.
    for (int i = 0; i < 500; ++i) {
        // Until the child has executed git, /proc may still show the test's own program. The loop
        // polls for up to 5 seconds (500 times 10 ms), and the error code keeps a failed read from
        // throwing.
        std::error_code ec;
        if (fs::read_symlink("/proc/" + std::to_string((*child)->pid()) + "/exe", ec).filename() == "git") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ct::write_file(dir / ".git" / "index.lock", "");
    // With a live git in the folder the lock must survive, so git itself refuses to stage and
    // names the lock in its error.
    auto held = call("save_tool_version", {{"workspaceId", kTool}, {"toolId", kTool}, {"message", "held"}});
    ASSERT_FALSE(held.ok());
    EXPECT_NE(held.error().find("index.lock"), std::string::npos) << held.error();
    EXPECT_TRUE(fs::exists(dir / ".git" / "index.lock"));
    (*child)->close_stdin();
    // Closing the pipe ends the input and lets git exit. Waiting for it makes sure that no owner
    // is left before the second half, which reuses the index.lock still in place.
    ASSERT_TRUE((*child)->wait().ok());

    // Owner gone: the index lock and a reference's lock are stale.
    ct::write_file(dir / ".git" / "HEAD.lock", "");
    ct::write_file(dir / ".git" / "refs" / "heads" / "master.lock", "");
    // Must exist before the save, because the warnings are logged during that call.
    ct::LogCapture logs;
    save("after the kill");
    // The first commit and this save. The held attempt added nothing.
    EXPECT_EQ(versions().size(), 2u);
    for (const char* lock : {"index.lock", "HEAD.lock", "refs/heads/master.lock"}) {
        EXPECT_FALSE(fs::exists(dir / ".git" / lock)) << lock;
        EXPECT_TRUE(logs.has(logger::Level::Warn, "Removed stale git lock: " + (dir / ".git" / lock).string())) << lock;
    }
}

// A save's temp file that a kill left in the tool folder is no part of the
// tool: never committed, never an unsaved change.
TEST_F(VersionsTest, TempFilesOfSavesStayOutOfBackups) {
    // Both files are there before init, so the very first staging already has to skip them.
    ct::write_file(dir / ".tool.py.tmp-Ab12Cd", "half a save");
    ct::write_file(dir / ".metadata.json.tmp-Ef34Gh", "{");
    ASSERT_TRUE(call("init_git_repository", {{"toolId", kTool}}).ok());
    EXPECT_EQ(ct::git_in(dir, {"ls-files"}), "metadata.json\ntool.py\n");
    EXPECT_EQ(call_ok("has_unsaved_changes", {{"workspaceId", kTool}}), false);
    ct::write_file(dir / "tool.py", "print(3)\n");
    // Saving stages the folder again, a second chance for the temp files to slip in.
    save("changed");
    EXPECT_EQ(ct::git_in(dir, {"ls-files"}), "metadata.json\ntool.py\n");
    // Files of the tool named alike but elsewhere are the tool's own.
    ct::write_file(dir / "lib" / ".x.tmp-Ab12Cd", "x");
    // The rule covers the tool's top folder alone: this name has the same shape, but one level
    // down it counts as a change.
    EXPECT_EQ(call_ok("has_unsaved_changes", {{"workspaceId", kTool}}), true);
}
