/*
 * Drives the JSON store through real files in a temporary directory and checks both the object in
 * memory and the bytes on disk. Open stores are shared through a process-wide registry, so a test
 * that wants the file read afresh resets that registry before it opens the path again. The later
 * tests add load: threads updating one store while a reader parses the file, then forked writers
 * killed with SIGKILL whose results the parent inspects.
 */
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <algorithm>
#include <csignal>
#include <set>
#include <thread>

#include "store.h"
#include "support/support.h"

using namespace corvanta;
using corvanta::testing::read_file;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

namespace {

// The registry outlives a single test, so it is cleared on both sides of each one. The fixture
// does not create the "data" folder that file() points into; a test that needs it before the first
// open or save must make it.
class StoreTest : public ::testing::Test {
protected:
    void SetUp() override { Store::reset_registry_for_tests(); }
    void TearDown() override { Store::reset_registry_for_tests(); }
    std::filesystem::path file() const { return dir_.path() / "data" / ".corvanta-store.json"; }
    TempDir dir_;
};

}  // namespace

TEST_F(StoreTest, OneSharedObjectPerCanonicalPath) {
    auto a = Store::open(file());
    ASSERT_TRUE(a.ok());
    std::filesystem::create_directories(dir_.path() / "data" / "sub");
    // The folder "sub" has to exist for this spelling to resolve on disk; it then names the same
    // file as file(), and the pointers must match.
    auto b = Store::open(dir_.path() / "data" / "sub" / ".." / ".corvanta-store.json");
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->get(), b->get());
}

TEST_F(StoreTest, SaveIsPrivateAndReadable) {
    auto s = *Store::open(file());
    s->set("settings", json::Json{{"claudeMode", "byok"}});
    ASSERT_TRUE(s->save().ok());
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(file().parent_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto parsed = json::parse_strict(read_file(file()));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["settings"]["claudeMode"], "byok");
    // No temp files are left beside it.
    int n = 0;
    for (auto& e : std::filesystem::directory_iterator(file().parent_path())) (void)e, ++n;
    // The one entry is the store file itself.
    EXPECT_EQ(n, 1);
}

TEST_F(StoreTest, UnparsableFileIsMovedAsideNotOverwritten) {
    write_file(file(), "{\"settings\": {");
    auto s = Store::open(file());
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->length(), 0u);
    bool found = false;
    for (auto& e : std::filesystem::directory_iterator(file().parent_path())) {
        // rfind with position 0 matches only at the start, so this is a prefix test and whatever
        // follows "corrupt-" is left open.
        if (e.path().filename().string().rfind(".corvanta-store.json.corrupt-", 0) == 0) {
            found = true;
            EXPECT_EQ(read_file(e.path()), "{\"settings\": {");
        }
    }
    EXPECT_TRUE(found);
    // Duplicate keys count as unreadable too.
    Store::reset_registry_for_tests();
    write_file(file(), R"({"a":1,"a":2})");
    ASSERT_TRUE(Store::open(file()).ok());
    // The registry reset above makes this open read the new file instead of returning the object
    // already shared for the path. The open succeeds, yet nothing is left under the original name
    // until something is saved.
    EXPECT_FALSE(std::filesystem::exists(file()));
}

// A folder is no store file: it is refused and stays where it is, with all
// it holds; so is a link to one.
TEST_F(StoreTest, AFolderIsRefusedAndNeverMovedAside) {
    const auto data = dir_.path() / "data";
    write_file(data / "workspaces" / "blender" / "t1" / "tool.py", "print(1)");
    std::filesystem::create_directory_symlink(data / "workspaces", data / "linked");
    for (const char* name : {"workspaces", "linked"}) {
        auto s = Store::open(data / name);
        ASSERT_FALSE(s.ok()) << name;
        // Named by the store's own (resolved) path.
        EXPECT_EQ(s.error(), "The store path " + std::filesystem::canonical(data / name).string() + " is not a file")
            << name;
    }
    EXPECT_EQ(read_file(data / "workspaces" / "blender" / "t1" / "tool.py"), "print(1)");
    for (auto& e : std::filesystem::directory_iterator(data))
        EXPECT_EQ(e.path().filename().string().find(".corrupt-"), std::string::npos) << e.path();
}

TEST_F(StoreTest, UpdateErrorChangesNothing) {
    auto s = *Store::open(file());
    ASSERT_TRUE(s->set_entry("toolStates", "t1", json::Json{{"isEnabled", true}}).ok());
    // The callback edits the value before it fails, so the test shows that an edit already made is
    // dropped, in memory and in the file that set_entry wrote.
    auto r = s->update("toolStates", [](json::Json& v) -> Status {
        v["t2"] = 1;
        return err("no");
    });
    EXPECT_FALSE(r.ok());
    EXPECT_FALSE(s->get("toolStates")->contains("t2"));
    EXPECT_FALSE(json::parse_strict(read_file(file()))->at("toolStates").contains("t2"));
}

TEST_F(StoreTest, EntryOperations) {
    auto s = *Store::open(file());
    ASSERT_TRUE(s->merge_entry("toolStates", "t", json::Json{{"isEnabled", false}}).ok());
    // Merging keeps the fields it does not mention, so isEnabled survives here, whereas the
    // set_entry below replaces the whole entry and sourceToolId disappears.
    ASSERT_TRUE(s->merge_entry("toolStates", "t", json::Json{{"sourceToolId", "x"}}).ok());
    EXPECT_EQ(json::dump(*s->get("toolStates")), R"({"t":{"isEnabled":false,"sourceToolId":"x"}})");
    ASSERT_TRUE(s->set_entry("toolStates", "t", json::Json{{"isEnabled", true}}).ok());
    EXPECT_EQ(json::dump(*s->get("toolStates")), R"({"t":{"isEnabled":true}})");
    ASSERT_TRUE(s->delete_entry("toolStates", "t").ok());
    ASSERT_TRUE(s->delete_entry("toolStates", "missing").ok());
    EXPECT_EQ(json::dump(*s->get("toolStates")), "{}");
    // A value that is not an object cannot hold entries; the merge replaces the 5 with a fresh
    // object.
    s->set("settings", 5);
    ASSERT_TRUE(s->merge_entry("settings", "analytics", json::Json{{"consent", true}}).ok());
    EXPECT_EQ(json::dump(*s->get("settings")), R"({"analytics":{"consent":true}})");
}

TEST_F(StoreTest, ConcurrentUpdatesOfDifferentEntriesAllSurvive) {
    auto s = *Store::open(file());
    constexpr int kThreads = 16, kUpdates = 500;
    std::atomic<bool> stop{false};
    std::atomic<int> bad_reads{0};
    // A reader checks that the file parses after every save it sees.
    std::thread reader([&] {
        while (!stop) {
            std::string text = read_file(file());
            // Empty text is passed over and not counted as bad, since the reader may run before
            // the first save.
            if (!text.empty() && !json::parse_strict(text).ok()) ++bad_reads;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&, t] {
            for (int i = 0; i < kUpdates; ++i) {
                auto r = s->set_entry("claudeSessions", "t" + std::to_string(t) + "-" + std::to_string(i),
                                      json::Json{{"lastUsed", i}});
                // A failed ASSERT inside the lambda ends only this writer; the missing entries
                // then show up in the size check below.
                ASSERT_TRUE(r.ok()) << r.error();
            }
        });
    }
    for (auto& w : writers) w.join();
    // The reader is stopped only after the writers are joined, so it watches for as long as they
    // save.
    stop = true;
    reader.join();
    EXPECT_EQ(bad_reads.load(), 0);
    auto on_disk = json::parse_strict(read_file(file()));
    ASSERT_TRUE(on_disk.ok());
    // Keys such as "t3-17" are unique to a thread and step, so 16 * 500 = 8000 entries must
    // remain; fewer would mean one update overwrote another.
    EXPECT_EQ((*on_disk)["claudeSessions"].size(), std::size_t(kThreads * kUpdates));
    EXPECT_EQ(*on_disk, s->snapshot());
}

TEST_F(StoreTest, WriterKilledMidSaveNeverLeavesAnUnparsableFile) {
    {
        auto s = *Store::open(file());
        s->set("settings", json::Json{{"seed", std::string(20000, 'a')}});
        ASSERT_TRUE(s->save().ok());
    }
    // The delay before the kill grows from 2 ms in round 0 to 30.5 ms in round 19, so the kills
    // land at different points of the child's work.
    for (int round = 0; round < 20; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // fork copies the parent's registry into the child; clearing it makes the child start
            // from the file.
            Store::reset_registry_for_tests();
            auto s = *Store::open(file());
            // The loop has no exit, so the child runs until it is killed. It cycles through 50
            // keys of 4000 characters each, which keeps the file large but bounded.
            for (int i = 0;; ++i) {
                (void)s->set_entry("toolStates", "k" + std::to_string(i % 50), std::string(4000, char('a' + i % 26)));
            }
        }
        ::usleep(2000 + round * 1500);
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        auto parsed = json::parse_strict(read_file(file()));
        ASSERT_TRUE(parsed.ok()) << "round " << round;
        EXPECT_TRUE(parsed->contains("settings"));
    }
}

TEST_F(StoreTest, KilledWritersLeaveNoTempFileAfterTheNextOpenAndLoseNoAcknowledgedUpdate) {
    // The temp files of a save: "." + the file's name + ".tmp-" + six characters.
    const std::string temp_prefix = "." + file().filename().string() + ".tmp-";
    const auto temp_files = [&] {
        int n = 0;
        for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
            if (e.path().filename().string().rfind(temp_prefix, 0) == 0) ++n;
        return n;
    };
    std::filesystem::create_directories(file().parent_path());
    // As a crash during a save leaves it; not to be confused with other files.
    write_file(file().parent_path() / (temp_prefix + "Ab3xYz"), "{\"partial\":");
    // This belongs to another file name and must still be there at the end.
    write_file(file().parent_path() / ".other.json.tmp-Ab3xYz", "{}");
    std::set<std::string> acknowledged;
    int left_behind = 0;
    for (int round = 0; round < 40; ++round) {
        // The child writes acknowledged entry names to ack[1] and the parent reads them from
        // ack[0]; each side closes the end it does not use.
        int ack[2];
        ASSERT_EQ(::pipe(ack), 0);
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ack[0]);
            Store::reset_registry_for_tests();
            auto s = *Store::open(file());
            // Four writers at once, so that saves are shared; each reports an
            // update only once update() has returned.
            std::vector<std::thread> writers;
            for (int t = 0; t < 4; ++t) {
                writers.emplace_back([&, t] {
                    for (int i = 0;; ++i) {
                        const std::string entry =
                            std::to_string(round) + "-" + std::to_string(t) + "-" + std::to_string(i);
                        // _exit ends the child without running the exit handlers and buffered
                        // output inherited from the test process.
                        if (!s->set_entry("toolStates", entry, json::Json{{"isEnabled", true}}).ok()) ::_exit(3);
                        const std::string line = entry + "\n";
                        // Lines this short are below PIPE_BUF, so the four threads can share the
                        // pipe without their lines mixing.
                        if (::write(ack[1], line.data(), line.size()) < 0) ::_exit(4);
                    }
                });
            }
            for (auto& w : writers) w.join();
            ::_exit(0);
        }
        ::close(ack[1]);
        // Kill it in the middle of its saves: after a few acknowledged updates.
        std::string acks;
        // Runs from 4 in round 0 to 28 in round 8, then starts again at 4.
        const std::size_t wanted = 4 + static_cast<std::size_t>(round % 9) * 3;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        char buf[4096];
        while (static_cast<std::size_t>(std::count(acks.begin(), acks.end(), '\n')) < wanted &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{ack[0], POLLIN, 0};
            // A timeout goes back to the loop condition, so a silent child cannot hold the test
            // past the deadline.
            if (::poll(&p, 1, 100) <= 0) continue;
            ssize_t n = ::read(ack[0], buf, sizeof buf);
            if (n <= 0) break;
            acks.append(buf, static_cast<std::size_t>(n));
        }
        ::kill(pid, SIGKILL);
        int status = 0;
        ::waitpid(pid, &status, 0);
        // A child that left through _exit(3) or _exit(4) is caught here, as it was not ended by a
        // signal.
        ASSERT_TRUE(WIFSIGNALED(status)) << "writer ended by itself: " << status;
        // Collects what was still in the pipe at the kill. The read reaches end of file because
        // the parent closed its write end and the child is dead.
        for (ssize_t n; (n = ::read(ack[0], buf, sizeof buf)) > 0;) acks.append(buf, static_cast<std::size_t>(n));
        ::close(ack[0]);
        // Only complete lines count: "0-1-0\n0-2" yields "0-1-0" and the tail is dropped.
        for (std::size_t start = 0, nl; (nl = acks.find('\n', start)) != std::string::npos; start = nl + 1)
            acknowledged.insert(acks.substr(start, nl - start));
        // Must be counted before the reopen, which removes these files.
        left_behind += temp_files();

        Store::reset_registry_for_tests();
        auto reopened = Store::open(file());
        ASSERT_TRUE(reopened.ok()) << reopened.error();
        EXPECT_EQ(temp_files(), 0) << "round " << round;
        const auto states = (*reopened)->get("toolStates").value_or(json::Json::object());
        // The set grows over all rounds, so entries from earlier rounds are checked again after
        // each later kill.
        for (const auto& entry : acknowledged) EXPECT_TRUE(states.contains(entry)) << "lost " << entry;
    }
    // If every round reaches its target, at least 610 entries are collected; the bound of 160
    // leaves room for slow rounds.
    EXPECT_GT(acknowledged.size(), 40u * 4);
    EXPECT_TRUE(std::filesystem::exists(file().parent_path() / ".other.json.tmp-Ab3xYz"));
    // Not asserted (it depends on timing), but shows what the open cleaned up.
    std::printf("temp files left by the killed writers: %d\n", left_behind);
}
