#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "support/support.h"
#include "util/process.h"
#include "util/process_tree.h"

using namespace corvanta;
namespace ct = corvanta::testing;
using namespace std::chrono_literals;

namespace {

process::Spec sh(const std::string& script, std::vector<std::string> extra = {}) {
    process::Spec s;
    s.program = "sh";
    s.args = {"-c", script, "sh"};
    for (auto& a : extra) s.args.push_back(a);
    return s;
}

process::Output run_ok(const process::Spec& spec, std::optional<std::chrono::milliseconds> timeout = 20s,
                       std::string_view input = {}) {
    auto r = process::run(spec, timeout, input);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
    return r.ok() ? *r : process::Output{};
}

bool gone_within(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (!process::is_alive(pid)) return true;
        std::this_thread::sleep_for(10ms);
    }
    return !process::is_alive(pid);
}

std::vector<std::string> read_lines(process::Child& child) {
    int fd = child.take_stdout();
    process::LineReader reader(fd);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    close(fd);
    return lines;
}

}  // namespace

TEST(ProcessRun, ExitCodesAndSignals) {
    struct Case {
        std::string script;
        std::optional<int> code, signal;
    } cases[] = {
        {"exit 0", 0, std::nullopt},
        {"exit 3", 3, std::nullopt},
        {"exit 255", 255, std::nullopt},
        {"kill -TERM $$", std::nullopt, SIGTERM},
        {"kill -KILL $$", std::nullopt, SIGKILL},
    };
    for (const auto& c : cases) {
        auto out = run_ok(sh(c.script));
        EXPECT_EQ(out.status.code, c.code) << c.script;
        EXPECT_EQ(out.status.signal, c.signal) << c.script;
        EXPECT_EQ(out.success(), c.code == 0) << c.script;
        EXPECT_FALSE(out.timed_out);
    }
}

TEST(ProcessRun, ArgumentsReachTheChildVerbatim) {
    std::vector<std::string> args = {"two words", "$HOME", "a;b|c", "'q'\"", "", "--flag", "*"};
    auto out = run_ok(sh("for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done", args));
    EXPECT_EQ(out.out, "[two words]\n[$HOME]\n[a;b|c]\n['q'\"]\n[]\n[--flag]\n[*]\n");
    EXPECT_EQ(out.err, "");
}

TEST(ProcessRun, StartFailuresAreErrors) {
    process::Spec missing;
    missing.program = "corvanta-no-such-program";
    auto r = process::run(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");

    missing.program = "/nonexistent/bin/tool";
    r = process::run(missing);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");

    auto spec = sh("pwd");
    spec.cwd = "/nonexistent-folder-for-corvanta";
    r = process::run(spec);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST(ProcessRun, EnvironmentRemoveAndSet) {
    ct::ScopedEnv keep("CORVANTA_KEEP", "kept");
    ct::ScopedEnv drop("CORVANTA_DROP", "dropped");
    ct::ScopedEnv over("CORVANTA_OVER", "old");
    auto spec =
        sh("echo \"${CORVANTA_KEEP-unset} ${CORVANTA_DROP-unset} ${CORVANTA_OVER-unset} ${CORVANTA_NEW-unset}\"");
    spec.env_remove = {"CORVANTA_DROP"};
    spec.env_set = {{"CORVANTA_OVER", "new"}, {"CORVANTA_NEW", "x=y z"}};
    EXPECT_EQ(run_ok(spec).out, "kept unset new x=y z\n");

    // From nothing: only what is set, and the program is looked up on that PATH.
    process::Spec bare;
    bare.program = "env";
    bare.inherit_env = false;
    bare.env_set = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "1"}};
    EXPECT_EQ(run_ok(bare).out, "ONLY=1\nPATH=/usr/bin:/bin\n");
}

TEST(ProcessRun, WorkingFolder) {
    ct::TempDir dir;
    auto spec = sh("pwd -P");
    spec.cwd = dir.path();
    EXPECT_EQ(run_ok(spec).out, fs::canonical(dir.path()).string() + "\n");
}

TEST(ProcessRun, TimeOutKillsTheWholeGroup) {
    // The grandchild's pid comes first on stdout; both then hang.
    auto out = run_ok(sh("sleep 30 & echo $!; sleep 30; wait"), 300ms);
    EXPECT_TRUE(out.timed_out);
    EXPECT_FALSE(out.success());
    EXPECT_EQ(out.status.signal, SIGKILL);
    pid_t grandchild = std::stoi(out.out);
    EXPECT_TRUE(gone_within(grandchild, 3000ms)) << "grandchild " << grandchild << " survived";
}

TEST(ProcessRun, TimeOutAppliesAfterTheChildClosedItsStreams) {
    auto out = run_ok(sh("exec >&- 2>&- </dev/null; sleep 30"), 300ms);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.status.signal, SIGKILL);
}

TEST(ProcessRun, GrandchildHoldingStdoutDoesNotBlock) {
    // The grandchild inherits stdout and outlives the child by far.
    auto out = run_ok(sh("echo hi; (sleep 20; echo late) & echo $! >&2"), 20s);
    EXPECT_FALSE(out.timed_out);
    EXPECT_TRUE(out.success());
    EXPECT_EQ(out.out, "hi\n");
    pid_t grandchild = std::stoi(out.err);
    kill(grandchild, SIGKILL);
}

TEST(ProcessRun, BothStreamsAndStdinDrainWithoutDeadlock) {
    // Far more than a pipe buffer on each stream at once.
    auto out = run_ok(sh("head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o"));
    EXPECT_EQ(out.err, std::string(1000000, 'e'));
    EXPECT_EQ(out.out, std::string(1000000, 'o'));

    std::string input(2 * 1024 * 1024, 'i');
    input += "\nend";
    process::Spec cat;
    cat.program = "cat";
    EXPECT_EQ(run_ok(cat, 20s, input).out, input);
}

TEST(ProcessRun, ChildIgnoringStdinDoesNotKillTheParent) {
    std::string input(4 * 1024 * 1024, 'x');
    auto out = run_ok(sh("exit 4"), 20s, input);
    EXPECT_EQ(out.status.code, 4);
}

TEST(ProcessRun, StdinIsNullWhenNotPiped) {
    process::Spec cat;
    cat.program = "cat";
    auto out = run_ok(cat, 5s);
    EXPECT_TRUE(out.success());
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.out, "");
}

TEST(ProcessRun, UnpipedStreamsGoToNull) {
    auto spec = sh("echo out; echo err >&2");
    spec.pipe_stdout = false;
    spec.pipe_stderr = false;
    auto out = run_ok(spec);
    EXPECT_TRUE(out.success());
    EXPECT_EQ(out.out, "");
    EXPECT_EQ(out.err, "");
}

TEST(LineReader, LongLinesLastLineAndCarriageReturns) {
    auto spawned =
        process::Child::spawn(sh("head -c 200000 /dev/zero | tr '\\0' x; printf '\\n\\r\\na\\r\\n\\nb\\r\\nlast'"));
    ASSERT_TRUE(spawned.ok()) << spawned.error();
    auto lines = read_lines(**spawned);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], std::string(200000, 'x'));
    EXPECT_EQ(lines[1], "\r");
    EXPECT_EQ(lines[2], "a\r");
    EXPECT_EQ(lines[3], "");
    EXPECT_EQ(lines[4], "b\r");
    EXPECT_EQ(lines[5], "last");
    auto status = (*spawned)->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_TRUE(status->success());
}

// With a line limit the reader holds no more than that for one line: a longer
// one comes as its first bytes, marked as cut, and the rest of it is dropped
// up to its line feed; the lines after it come as ever.
TEST(LineReader, LinesBeyondTheLimitAreCutAndTheRestReadOn) {
    constexpr std::size_t kLimit = 100000;
    struct Case {
        const char* name;
        std::string script;
        std::vector<std::pair<std::string, bool>> lines;  // text, cut
    };
    const std::string x = std::string(kLimit, 'x');
    const std::vector<Case> cases = {
        {"shorter", "printf 'ab\\nc'", {{"ab", false}, {"c", false}}},
        {"exactly the limit",
         "head -c 100000 /dev/zero | tr '\\0' x; printf '\\nnext\\n'",
         {{x, false}, {"next", false}}},
        {"one byte more", "head -c 100001 /dev/zero | tr '\\0' x; printf '\\nnext\\n'", {{x, true}, {"next", false}}},
        {"far more, then lines",
         "head -c 30000000 /dev/zero | tr '\\0' x; printf '\\nnext\\n\\nlast'",
         {{x, true}, {"next", false}, {"", false}, {"last", false}}},
        {"far more, never ended",
         "printf 'first\\n'; head -c 30000000 /dev/zero | tr '\\0' x",
         {{"first", false}, {x, true}}},
        {"two long lines in a row",
         "head -c 250000 /dev/zero | tr '\\0' x; echo; head -c 250000 /dev/zero | tr '\\0' x; echo; echo end",
         {{x, true}, {x, true}, {"end", false}}},
    };
    for (const auto& c : cases) {
        auto spawned = process::Child::spawn(sh(c.script));
        ASSERT_TRUE(spawned.ok()) << spawned.error();
        const int fd = (*spawned)->take_stdout();
        process::LineReader reader(fd, kLimit);
        std::vector<std::pair<std::string, bool>> got;
        while (auto line = reader.next()) got.emplace_back(std::move(*line), reader.last_line_cut());
        ::close(fd);
        ASSERT_EQ(got.size(), c.lines.size()) << c.name;
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].first.size(), c.lines[i].first.size()) << c.name << " line " << i;
            EXPECT_EQ(got[i].first == c.lines[i].first, true) << c.name << " line " << i;
            EXPECT_EQ(got[i].second, c.lines[i].second) << c.name << " line " << i;
        }
        EXPECT_TRUE((*spawned)->wait()->success()) << c.name;
    }
}

TEST(LineReader, HundredThousandLines) {
    process::Spec seq;
    seq.program = "seq";
    seq.args = {"1", "100000"};
    auto spawned = process::Child::spawn(seq);
    ASSERT_TRUE(spawned.ok());
    auto lines = read_lines(**spawned);
    ASSERT_EQ(lines.size(), 100000u);
    EXPECT_EQ(lines.front(), "1");
    EXPECT_EQ(lines[49999], "50000");
    EXPECT_EQ(lines.back(), "100000");
    EXPECT_TRUE((*spawned)->wait()->success());
}

TEST(LineReader, EmptyStream) {
    auto spawned = process::Child::spawn(sh("exit 0"));
    ASSERT_TRUE(spawned.ok());
    EXPECT_TRUE(read_lines(**spawned).empty());
    EXPECT_TRUE((*spawned)->wait()->success());
}

// A finishing reader takes everything the pipe held when it was told, even
// far more than the limit allows time for, then waits for a writer that still
// holds the pipe only until the limit.
TEST(LineReader, FinishingReadsWhatWasWrittenThenStopsAtTheLimit) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const std::string pending = "held " + std::string(40000, 'y') + "\nlast without newline";
    ASSERT_EQ(write(fds[1], pending.data(), pending.size()), static_cast<ssize_t>(pending.size()));
    process::LineReader reader(fds[0]);
    // The write end stays open, as a process outside the group would keep it.
    reader.finish_within(200ms);
    std::this_thread::sleep_for(300ms);  // the limit passes before anything is read
    auto first = reader.next();
    ASSERT_TRUE(first.has_value());
    EXPECT_EQ(*first, "held " + std::string(40000, 'y'));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(reader.next(), "last without newline");
    EXPECT_EQ(reader.next(), std::nullopt);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_EQ(reader.bytes_read(), pending.size());

    // Told while it waits in a read: wakes, and ends after the limit.
    process::LineReader waiting(fds[0]);
    std::optional<std::string> got = "unset";
    std::thread t([&] { got = waiting.next(); });
    std::this_thread::sleep_for(100ms);
    waiting.finish_within(100ms);
    t.join();
    EXPECT_EQ(got, std::nullopt);

    // Ended by the limit: a whole line from the outside writer is kept, the
    // fragment it was still writing is not.
    process::LineReader cut(fds[0]);
    cut.finish_within(500ms);
    std::thread outside([&] {
        std::this_thread::sleep_for(100ms);  // after the reader took stock
        ASSERT_EQ(write(fds[1], "tail\nfrag", 9), 9);
    });
    EXPECT_EQ(cut.next(), "tail");
    EXPECT_EQ(cut.next(), std::nullopt);
    outside.join();

    // Output that arrives within the limit is still read.
    process::LineReader late(fds[0]);
    late.finish_within(3000ms);
    std::thread writer([&] {
        std::this_thread::sleep_for(100ms);
        ASSERT_EQ(write(fds[1], "late\n", 5), 5);
        close(fds[1]);
    });
    EXPECT_EQ(late.next(), "late");
    EXPECT_EQ(late.next(), std::nullopt);  // end of file: the writer closed it
    writer.join();
    close(fds[0]);
}

TEST(Child, TryWaitWaitAndKillAfterReap) {
    auto spawned = process::Child::spawn(sh("read line || exit 1; exit 7"));
    ASSERT_TRUE(spawned.ok());
    auto& child = **spawned;
    EXPECT_EQ(child.stdin_fd(), -1);  // not piped: read sees end of file at once
    auto status = child.wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 1);  // read fails on /dev/null

    auto piped = sh("read line || exit 1; exit 7");
    piped.pipe_stdin = true;
    auto second = process::Child::spawn(piped);
    ASSERT_TRUE(second.ok());
    auto& c = **second;
    EXPECT_FALSE(c.try_wait().has_value());
    ASSERT_EQ(write(c.stdin_fd(), "x\n", 2), 2);
    auto st = c.wait();
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(st->code, 7);
    EXPECT_TRUE(c.reaped());
    // Repeated waits give the same status; kill after the reap is a no-op.
    EXPECT_EQ(c.try_wait()->code, 7);
    EXPECT_EQ(c.wait()->code, 7);
    EXPECT_TRUE(c.kill(SIGKILL).ok());
}

TEST(Child, KillFromAnotherThreadWhileWaiting) {
    auto spec = sh("sleep 30 & echo $!; wait");
    spec.new_process_group = true;
    auto spawned = process::Child::spawn(spec);
    ASSERT_TRUE(spawned.ok());
    auto& child = **spawned;
    int out_fd = child.take_stdout();
    process::LineReader reader(out_fd);
    auto line = reader.next();
    ASSERT_TRUE(line.has_value());
    pid_t grandchild = std::stoi(*line);
    close(out_fd);

    std::optional<process::ExitStatus> result;
    std::thread waiter([&] {
        auto r = child.wait();
        if (r.ok()) result = *r;
    });
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(child.kill(SIGTERM).ok());
    waiter.join();
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->signal, SIGTERM);
    EXPECT_TRUE(gone_within(grandchild, 3000ms));
}

TEST(Child, SpawnDetachedRuns) {
    ct::TempDir dir;
    auto spec = sh("echo done > \"$1\"", {(dir / "flag").string()});
    ASSERT_TRUE(process::spawn_detached(spec).ok());
    for (int i = 0; i < 300 && ct::read_file(dir / "flag") != "done\n"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ct::read_file(dir / "flag"), "done\n");

    process::Spec missing;
    missing.program = "corvanta-no-such-program";
    EXPECT_FALSE(process::spawn_detached(missing).ok());
}

// A kept child's tree ends whole: a process in a session of its own, one
// whose parent already ended, and the program itself, when kill() asks, when
// the program exits, and when the process holding the control socket ends.
TEST(KeptTree, EndsEveryProcessBelowItHoweverTheRunEnds) {
    // Each case's sleeps carry durations of their own.
    const std::string base = std::to_string(70000 + ::getpid() % 1000 * 10);
    struct Case {
        const char* name;
        std::string script;       // its own id on the first line once its sleeps run
        std::optional<int> code;  // the exit status seen; none: ended by SIGKILL
        bool kill = false;
    };
    const std::vector<Case> cases = {
        {"kill", "setsid sleep " + base + "1 & (sleep " + base + "2 &) ; echo $$; wait", std::nullopt, true},
        {"exit", "setsid sleep " + base + "3 & (sleep " + base + "4 &) ; echo $$; sleep 0.3; exit 7", 7},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        process::Spec spec = sh(c.script);
        spec.keep_tree = true;
        auto child = process::Child::spawn(spec);
        ASSERT_TRUE(child.ok()) << child.error();
        process::LineReader out((*child)->take_stdout());
        auto first = out.next();
        ASSERT_TRUE(first);
        EXPECT_EQ(std::stoi(*first), (*child)->program_pid());
        EXPECT_NE((*child)->program_pid(), (*child)->pid());
        const auto below = process::descendants_of((*child)->pid());
        EXPECT_GE(below.size(), 3u);
        if (c.kill) {
            ASSERT_TRUE((*child)->kill(SIGTERM).ok());
        }
        auto status = (*child)->wait();
        ASSERT_TRUE(status.ok()) << status.error();
        EXPECT_EQ(status->code, c.code);
        if (!c.code) {
            EXPECT_EQ(status->signal, SIGKILL);
        }
        for (pid_t pid : below) EXPECT_FALSE(process::is_alive(pid)) << pid;
        EXPECT_FALSE(out.next()) << "the stream ends with the tree";
    }
}

TEST(KeptTree, EndsWithTheProcessThatHoldsItsControl) {
    const std::string sleep = "sleep " + std::to_string(80000 + ::getpid() % 10000);
    const fs::path keeper = process::keeper_program();
    // The holder of the control socket's other end is a shell's pipe writer
    // that ends after a moment, as this application would when killed.
    process::Spec spec = sh("sleep 1 | \"$1\" /bin/sh sh -c 'setsid " + sleep + " & wait' 3<&0", {keeper.string()});
    spec.pipe_stdout = false;
    auto child = process::Child::spawn(spec);
    ASSERT_TRUE(child.ok()) << child.error();
    std::vector<pid_t> running;
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((running = process::find_by_command_line(sleep)).empty() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(running.empty());
    auto status = (*child)->wait();
    ASSERT_TRUE(status.ok());
    EXPECT_EQ(status->code, 128 + SIGKILL) << "the keeper ends by SIGKILL when its control is gone";
    for (pid_t pid : running) EXPECT_FALSE(process::is_alive(pid));
    for (pid_t pid : process::find_by_command_line(sleep)) ::kill(pid, SIGKILL);
}

TEST(KeptTree, ProgramThatCannotStartIsAnError) {
    process::Spec spec;
    spec.program = "/nonexistent/program";
    spec.keep_tree = true;
    auto child = process::Child::spawn(spec);
    ASSERT_FALSE(child.ok());
    EXPECT_EQ(child.error(), "No such file or directory");
}

TEST(FindInPath, ExecutableRegularFilesOnly) {
    ct::TempDir dir;
    fs::create_directories(dir / "a");
    fs::create_directories(dir / "b/tool");         // a folder of that name
    ct::write_file(dir / "c/tool", "#!/bin/sh\n");  // not executable
    ct::write_file(dir / "d/tool", "#!/bin/sh\n");
    fs::permissions(dir / "d/tool", fs::perms::owner_all);
    std::string path =
        (dir / "a").string() + "::" + (dir / "b").string() + ":" + (dir / "c").string() + ":" + (dir / "d").string();
    EXPECT_EQ(process::find_in_path("tool", path), dir / "d/tool");
    EXPECT_EQ(process::find_in_path("other", path), std::nullopt);
    EXPECT_EQ(process::find_in_path("d/tool", dir.path().string()), std::nullopt);
    EXPECT_EQ(process::find_in_path("", path), std::nullopt);

    // An empty entry never means the current folder.
    ct::write_file(dir / "here", "#!/bin/sh\n");
    fs::permissions(dir / "here", fs::perms::owner_all);
    auto old = fs::current_path();
    fs::current_path(dir.path());
    EXPECT_EQ(process::find_in_path("here", ":"), std::nullopt);
    fs::current_path(old);
}
