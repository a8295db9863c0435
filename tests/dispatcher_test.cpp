/*
 * Checks a Dispatcher through small commands registered on the spot, whose answers and side
 * effects show what it did with a call. A call travels from dispatch through the registered body
 * to a reply callback, so the tests watch the return value of dispatch, the moment the callback
 * runs and the reply's text. They cover name matching, argument errors, the timing of sync and
 * async commands, many blocked tasks at once, a shortage of threads and names registered twice.
 * Atomics, or a mutex with a condition variable, carry results back from other threads.
 */
#include <gtest/gtest.h>

#include <optional>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "command_registry.h"
#include "dispatcher.h"
#include "support/dispatch_call.h"
#include "support/support.h"

using namespace corvanta;
using corvanta::testing::call;
using corvanta::testing::TestApp;

namespace {

// Matches case-sensitively, so "Blender" is refused. The error is only the bare reason; the text
// in front of it, naming the argument and the command, comes from Args::record.
Result<std::string> parse_host(const json::Json& v) {
    if (!v.is_string()) return err("invalid type, expected a string");
    auto s = v.get<std::string>();
    for (const char* h : {"blender", "sketchup", "rhino", "revit"})
        if (s == h) return s;
    return err("unknown variant `" + s + "`, expected one of `blender`, `sketchup`, `rhino`, `revit`");
}

// A dispatcher with probe commands that record whether their body ran.
struct Probe {
    Dispatcher d{make_thread_runtime()};
    std::atomic<int> bodies{0};
    Probe() {
        d.add_async("save_tool", [this](App&, Args& a) -> Reply {
            auto id = a.text("workspaceId");
            if (!id.ok()) return id.take_error();
            // Counted only after the arguments have been accepted, so a refused call leaves the
            // number unchanged. The other probe bodies keep the same order.
            ++bodies;
            return reply_text(*id);
        });
        d.add_async("execute_claude_code", [this](App&, Args& a) -> Reply {
            auto id = a.text("workspaceId");
            if (!id.ok()) return id.take_error();
            auto token = a.optional_text("accessToken");
            if (!token.ok()) return token.take_error();
            ++bodies;
            return reply_text(token->value_or("<none>"));
        });
        d.add_async("delete_tool", [this](App&, Args& a) -> Reply {
            auto t = a.record<std::string>("softwareType", parse_host);
            if (!t.ok()) return t.take_error();
            ++bodies;
            return reply_text(*t);
        });
        // Reads softwareType as plain text, unlike delete_tool, so the same "Blender" that is
        // refused there is echoed here.
        d.add_async("delete_tool_metadata", [this](App&, Args& a) -> Reply {
            auto t = a.text("softwareType");
            if (!t.ok()) return t.take_error();
            ++bodies;
            return reply_text(*t);
        });
        d.add_async("generate_bedrock_token", [this](App&, Args& a) -> Reply {
            auto e = a.optional_integer("expiresInSeconds");
            if (!e.ok()) return e.take_error();
            ++bodies;
            // An absent value is answered as -1, which tells it apart from a given number such as
            // 600.
            return reply_json(json::Json(e->value_or(-1)));
        });
        d.add_async("check_git_installed", [this](App&, Args&) -> Reply {
            ++bodies;
            return reply_bool(true);
        });
    }
};

}  // namespace

TEST(Dispatcher, EdgeCasesOfNamesAndArguments) {
    TestApp t;
    Probe p;
    struct Case {
        const char* cmd;
        const char* args;
        bool handled;
        bool ok;
        const char* answer;  // reply text or error text
        int bodies_after;    // cumulative count of bodies run
    };
    // The rows share one Probe and run in order, so bodies_after is a running total: the three
    // unknown names leave it at 0, the four accepted calls after them bring it to 4, refusals hold
    // it there, and the last row ends at 6. A new row whose body runs raises the number in every
    // row below it.
    const Case cases[] = {
        {"Save_tool", R"({"workspaceId":"w"})", false, false, "", 0},
        {"save_tool ", R"({"workspaceId":"w"})", false, false, "", 0},
        {"save", R"({"workspaceId":"w"})", false, false, "", 0},
        {"save_tool", R"({"workspace_id":"w"})", true, false,
         "invalid args `workspaceId` for command `save_tool`: command save_tool missing required key workspaceId", 0},
        {"save_tool", R"({"workspaceId":5})", true, false,
         "invalid args `workspaceId` for command `save_tool`: invalid type: integer `5`, expected a string", 0},
        {"save_tool", R"({"workspaceId":"w","extra":[1,2],"more":{}})", true, true, "\"w\"", 1},
        {"check_git_installed", R"({"anything":1})", true, true, "true", 2},
        {"execute_claude_code", R"({"workspaceId":"w"})", true, true, "\"<none>\"", 3},
        {"execute_claude_code", R"({"workspaceId":"w","accessToken":null})", true, true, "\"<none>\"", 4},
        {"execute_claude_code", R"({"accessToken":"tok"})", true, false,
         "invalid args `workspaceId` for command `execute_claude_code`: command execute_claude_code missing required "
         "key workspaceId",
         4},
        {"delete_tool", R"({"softwareType":"Blender"})", true, false,
         "invalid args `softwareType` for command `delete_tool`: unknown variant `Blender`, expected one of `blender`, "
         "`sketchup`, `rhino`, `revit`",
         4},
        {"delete_tool_metadata", R"({"softwareType":"Blender"})", true, true, "\"Blender\"", 5},
        {"generate_bedrock_token", R"({"expiresInSeconds":600.0})", true, false,
         "invalid args `expiresInSeconds` for command `generate_bedrock_token`: invalid type: floating point `600.0`, "
         "expected i64",
         5},
        {"generate_bedrock_token", R"({"expiresInSeconds":18446744073709551615})", true, false,
         "invalid args `expiresInSeconds` for command `generate_bedrock_token`: invalid value: integer "
         "`18446744073709551615`, expected i64",
         5},
        {"generate_bedrock_token", R"({"expiresInSeconds":600})", true, true, "600", 6},
    };
    for (const auto& c : cases) {
        auto o = call(p.d, *t.app, c.cmd, c.args);
        EXPECT_EQ(o.handled, c.handled) << c.cmd << " " << c.args;
        // For an unknown name the row's ok and answer are not looked at; the body count below
        // still shows that nothing ran.
        if (o.handled) {
            ASSERT_TRUE(o.reply.has_value());
            EXPECT_EQ(o.reply->ok(), c.ok) << c.cmd << " " << c.args;
            // A successful reply holds JSON text, which is why expected strings carry their own
            // quotes while errors are compared bare.
            EXPECT_EQ(o.reply->ok() ? o.reply->value() : o.reply->error(), c.answer) << c.cmd << " " << c.args;
        }
        EXPECT_EQ(p.bodies.load(), c.bodies_after) << c.cmd << " " << c.args;
    }
}

TEST(Dispatcher, SyncCommandsAnswerBeforeDispatchReturnsAsyncOnesDoNot) {
    TestApp t;
    Dispatcher d;
    std::promise<void> release;
    // A shared future can be copied into the handler, which then stays blocked until the promise
    // is set.
    auto gate = release.get_future().share();
    d.add_async("slow", [gate](App&, Args&) -> Reply {
        gate.wait();
        return reply_null();
    });
    d.add_sync("fast", [](App&, Args&) { return reply_null(); });
    std::atomic<bool> slow_done{false}, fast_done{false};
    EXPECT_TRUE(
        d.dispatch(*t.app, Call{"slow", Args("slow", json::Json::object()), "main", [&](Reply) { slow_done = true; }}));
    EXPECT_TRUE(
        d.dispatch(*t.app, Call{"fast", Args("fast", json::Json::object()), "main", [&](Reply) { fast_done = true; }}));
    // Read with no wait in between, so the sync reply must have been made inside dispatch. The
    // slow flag cannot be set yet, because its gate is still closed.
    EXPECT_TRUE(fast_done);
    EXPECT_FALSE(slow_done);
    release.set_value();
    // Polls for up to 500 × 10 ms = 5 s and stops as soon as the slow reply arrives.
    for (int i = 0; i < 500 && !slow_done; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(slow_done);
}

TEST(Dispatcher, BlockingTasksDoNotStarveEachOther) {
    // 64 tasks that each wait for all the others: only a runtime that gives
    // every task its own thread finishes.
    TestApp t;
    Dispatcher d;
    constexpr int kTasks = 64;
    std::atomic<int> arrived{0}, done{0};
    d.add_async("wait_all", [&](App&, Args&) -> Reply {
        ++arrived;
        // Each task holds its thread for up to 3000 × 5 ms = 15 s. With fewer than 64 threads the
        // first tasks would run out of time here and answer "starved".
        for (int i = 0; i < 3000 && arrived < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return arrived >= kTasks ? reply_null() : Reply(err("starved"));
    });
    std::atomic<int> ok{0};
    for (int i = 0; i < kTasks; ++i)
        d.dispatch(*t.app, Call{"wait_all", Args("wait_all", json::Json::object()), "main", [&](Reply r) {
                                    if (r.ok()) ++ok;
                                    // Raised after ok, so once done reaches 64 every success has
                                    // already been counted.
                                    ++done;
                                }});
    for (int i = 0; i < 3000 && done < kTasks; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(ok.load(), kTasks);
}

TEST(Dispatcher, CallThatGetsNoThreadAnswersAnErrorAndTheProcessGoesOn) {
    // A child process under a user of its own with room for only a few more
    // threads (as under prlimit --nproc); root is exempt from the limit.
    TestApp t;
    // The child reports only through its exit code, a different number for nearly every step, and
    // leaves by _exit so that neither the test framework's exit handlers nor the copied TestApp's
    // cleanup run twice.
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // The group changes first, since giving up the user id also gives up the right to change
        // groups. Without the privilege to switch ids the child ends with 10.
        if (::setresgid(54321, 54321, 54321) != 0 || ::setresuid(54321, 54321, 54321) != 0) ::_exit(10);
        // The limit counts threads per user and the child's main thread is one of them, so at most
        // three more can start.
        rlimit limit{4, 4};
        if (::setrlimit(RLIMIT_NPROC, &limit) != 0) ::_exit(11);
        Dispatcher d{make_thread_runtime()};
        std::mutex mutex;
        std::condition_variable cv;
        bool open = false;
        std::vector<Reply> replies;
        // Keeps its thread occupied until open is set. Waiting on cv releases the mutex, so
        // respond can still record refusals meanwhile.
        d.add_async("block", [&](App&, Args&) -> Reply {
            std::unique_lock lock(mutex);
            cv.wait(lock, [&] { return open; });
            return reply_null();
        });
        d.add_async("quick", [](App&, Args&) -> Reply { return reply_text("ran"); });
        // May run on the thread that calls dispatch, so the mutex must not be held around a
        // dispatch call: locking it again there would deadlock.
        auto respond = [&](Reply r) {
            std::lock_guard lock(mutex);
            replies.push_back(std::move(r));
            cv.notify_all();
        };
        constexpr int kCalls = 8;
        // dispatch must return true even when no thread can be started; the refusal arrives as an
        // error reply instead.
        for (int i = 0; i < kCalls; ++i)
            if (!d.dispatch(*t.app, Call{"block", Args("block", json::Json::object()), "main", respond})) ::_exit(12);
        int refused = 0;
        {
            std::unique_lock lock(mutex);
            // No blocked body can answer while open is false, so every reply present must be a
            // refusal, already delivered by the time dispatch returned.
            for (const auto& r : replies) {
                if (r.ok() || r.error().rfind("Failed to start block: no thread can be started: ", 0) != 0) ::_exit(13);
                ++refused;
            }
            // No refusals would mean the limit had no effect, and eight that no thread ever
            // started; either way the steps below would prove nothing.
            if (refused == 0 || refused == kCalls) ::_exit(14);
            open = true;
            cv.notify_all();
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return replies.size() == std::size_t(kCalls); }))
                ::_exit(15);
        }
        // The threads that did start take the next call, once they are back
        // from answering (a call in between may still find none free).
        for (int attempt = 0; attempt < 200; ++attempt) {
            // Every earlier call has been answered by now, so the size stays put until the next
            // dispatch adds exactly one reply.
            const std::size_t before = replies.size();
            if (!d.dispatch(*t.app, Call{"quick", Args("quick", json::Json::object()), "main", respond})) ::_exit(16);
            std::unique_lock lock(mutex);
            if (!cv.wait_for(lock, std::chrono::seconds(20), [&] { return replies.size() == before + 1; })) ::_exit(17);
            const Reply& r = replies.back();
            if (r.ok()) ::_exit(*r == "\"ran\"" ? 0 : 18);
            // A refusal is tolerated here only with the thread-shortage text; after a short pause
            // the call is tried again, up to 200 times before exit code 19.
            if (r.error().rfind("Failed to start quick: no thread can be started: ", 0) != 0) ::_exit(18);
            lock.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ::_exit(19);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    // An exception escaping from a failed thread start would abort the child, which shows up here
    // as a signal rather than an exit code.
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// A name registered twice keeps its first body, and the table is refused, so
// the application does not start with an ambiguous command.
TEST(Dispatcher, NameRegisteredTwiceIsRefused) {
    Dispatcher d;
    d.add_sync("same", [](App&, Args&) -> Reply { return reply_text("first"); });
    d.add_async("same", [](App&, Args&) -> Reply { return reply_text("second"); });
    d.add_sync("other", [](App&, Args&) -> Reply { return reply_null(); });
    // A second repeated name shows that check lists all duplicates, not just the first it meets.
    d.add_sync("other", [](App&, Args&) -> Reply { return reply_null(); });
    Status checked = d.check();
    ASSERT_FALSE(checked.ok());
    EXPECT_EQ(checked.error(), "Command registered twice: same, other");
    // The later async registration must not change the kind either. The dispatch below relies on
    // this, reading its answer without waiting.
    EXPECT_TRUE(d.is_sync("same"));

    TestApp t;
    std::optional<Reply> answer;
    ASSERT_TRUE(d.dispatch(*t.app, Call{"same", Args(), "main", [&](Reply r) { answer = std::move(r); }}));
    ASSERT_TRUE(answer && answer->ok());
    EXPECT_EQ(**answer, "\"first\"");

    // The application's own table names every command once.
    EXPECT_TRUE(build_dispatcher()->check().ok()) << build_dispatcher()->check().error();
}
