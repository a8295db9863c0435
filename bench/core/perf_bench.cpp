// Cost figures of the core next to a baseline measured in the same run, with
// the two measured in alternation: median and spread (min-max) of each. Not a
// test: run it with scripts/bench.sh. Figures:
//   wait    process::run of `true`            vs posix_spawn + waitpid
//   tools   load_all_tools over N repositories vs a shell loop of git runs,
//           for each N of a comma-separated list (default 100,500,1000)
//   start   building the agent's command       vs one `npm config get prefix`
//   async   an asynchronous command round trip vs a synchronous one
//   events  frame evaluations per 100,000 events (each once before batching)
//   pack    zip_tool_files of a 50 MB tool      vs the zip program
//   unpack  extract_tool_zip of its archive     vs the unzip program
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "claude_command.h"
#include "command_registry.h"
#include "storage.h"
#include "support/frame_fixture.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "util/process.h"
#include "util/uuid.h"

// Times operations of the core against outside baselines and prints a line of results for each
// figure. Most figures go through compare, which takes two callbacks that return milliseconds and
// runs them in turn; the events figure counts evaluations instead and is printed on its own. The
// order of the blocks in main matters: the tool store only grows, the big tool is added after the
// load figure has been taken, and unpacking uses what the packing rounds left behind, namely the
// archive bytes in memory for the core and the zip program's file for unzip. Memory comes last,
// since it reports the peak of the whole run.
extern char** environ;

namespace {

namespace fs = std::filesystem;
namespace ct = corvanta::testing;
using corvanta::json::Json;
using Clock = std::chrono::steady_clock;

double ms_since(Clock::time_point t0) { return std::chrono::duration<double, std::milli>(Clock::now() - t0).count(); }

// Samples in the order they were taken. The median sorts a copy, so v keeps that order, and an
// even count gives the upper of the two middle values: 40 samples yield s[20], 3 yield s[1]. An
// empty series reports 0 for all three figures.
struct Series {
    std::vector<double> v;
    double median() const {
        auto s = v;
        std::sort(s.begin(), s.end());
        return s.empty() ? 0 : s[s.size() / 2];
    }
    double lo() const { return v.empty() ? 0 : *std::min_element(v.begin(), v.end()); }
    double hi() const { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
};

// Runs figure and baseline in turn, rounds times, and prints both.
void compare(const char* name, const char* unit, int rounds, const std::function<double()>& figure,
             const std::function<double()>& baseline, const char* baseline_name) {
    Series f, b;
    // Alternating spreads a slow change in the machine's load over both series; running one series
    // after the other would put it on one side only.
    for (int i = 0; i < rounds; ++i) {
        f.v.push_back(figure());
        b.v.push_back(baseline());
    }
    // A ratio above 1 means the figure took longer than its baseline. A baseline median of 0
    // prints 0.00 in place of a division by zero.
    std::printf("%-10s %10.3f %s [%.3f-%.3f]   baseline (%s) %10.3f %s [%.3f-%.3f]   ratio %.2f\n", name, f.median(),
                unit, f.lo(), f.hi(), baseline_name, b.median(), unit, b.lo(), b.hi(),
                b.median() > 0 ? f.median() / b.median() : 0.0);
    // Shows the result at once when stdout is a pipe or a file, where it would otherwise sit in
    // the buffer during the next long figure.
    std::fflush(stdout);
}

// Waits for the script and returns its exit status, or -1 when the shell could not be started or
// was ended by a signal.
int sh(const std::string& script) {
    pid_t pid;
    const char* argv[] = {"sh", "-c", script.c_str(), nullptr};
    if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
    int st = 0;
    waitpid(pid, &st, 0);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// The time includes starting the shell itself, not just the commands in the script.
double time_sh(const std::string& script) {
    auto t0 = Clock::now();
    sh(script);
    return ms_since(t0);
}

corvanta::Reply call(corvanta::Dispatcher& d, corvanta::App& app, const std::string& cmd, const Json& args) {
    return ct::call_command(d, app, cmd, args);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<int> tool_counts;
    {
        std::string list = argc > 1 ? argv[1] : "100,500,1000";
        // Walks the list piece by piece: in "100,500,1000" at goes 0, 4, 8 and then 13, past the
        // length of 12, which ends the loop. The last piece has no comma after it, so the end of
        // the string stands in for one.
        for (std::size_t at = 0; at < list.size();) {
            std::size_t comma = list.find(',', at);
            if (comma == std::string::npos) comma = list.size();
            // atoi gives 0 for an empty piece or for text, so those are dropped along with zero
            // and negative counts.
            if (int n = std::atoi(list.substr(at, comma - at).c_str()); n > 0) tool_counts.push_back(n);
            at = comma + 1;
        }
        // Ascending order is required because repositories are added and never removed between
        // counts; a smaller count after a larger one would be measured on the larger store.
        std::sort(tool_counts.begin(), tool_counts.end());
    }
    const int archive_mb = argc > 2 ? std::atoi(argv[2]) : 50;
    ct::TestApp t;
    ct::IsolatedGit git{t.app->paths().home};
    auto d = corvanta::build_dispatcher();
    auto sm = *corvanta::storage::StorageManager::create(*t.app);

    // ---- wait: a child that ends at once
    compare(
        "wait", "ms", 40,
        [] {
            corvanta::process::Spec spec;
            spec.program = "/bin/true";
            // The clock starts once the spec is filled in, so only the run itself is measured.
            auto t0 = Clock::now();
            (void)corvanta::process::run(spec, std::chrono::seconds(10));
            return ms_since(t0);
        },
        [] {
            auto t0 = Clock::now();
            pid_t pid;
            const char* args[] = {"true", nullptr};
            if (posix_spawn(&pid, "/bin/true", nullptr, nullptr, const_cast<char**>(args), environ) == 0) {
                int st;
                waitpid(pid, &st, 0);
            }
            return ms_since(t0);
        },
        "posix_spawn+waitpid");

    // ---- tools: every tool with a repository of one commit; the store grows
    // from one count to the next
    const fs::path host = sm.root() / "sketchup";
    // Carries over from one count to the next, so only the difference is made: for 100, 500 and
    // 1000 that is 100, then 400, then 500 new repositories.
    int made = 0;
    for (int tools : tool_counts) {
        std::printf("(making tool repositories up to %d...)\n", tools);
        std::fflush(stdout);
        for (; made < tools; ++made) {
            const fs::path dir = host / corvanta::uuid::new_v4();
            fs::create_directories(dir);
            // The unnamed stream closes at the end of this statement, so the metadata is on disk
            // before git add looks for it.
            std::ofstream(dir / "metadata.json")
                << R"({"name":"T","description":"d","software_type":"sketchup","created_at":"2024-01-01T00:00:00+00:00","updated_at":"u"})";
            // The identity is passed on the command line because a commit needs one and the git
            // configuration in use may have none.
            sh("cd '" + dir.string() +
               "' && git init -q && git add -A && git -c user.name=b -c user.email=b@b commit -qm c");
        }
        const std::string name = "tools " + std::to_string(tools);
        compare(
            name.c_str(), "ms", 3,
            [&] {
                auto t0 = Clock::now();
                auto r = call(*d, *t.app, "load_all_tools", Json::object());
                if (!r.ok()) std::printf("load_all_tools failed: %s\n", r.error().c_str());
                return ms_since(t0);
            },
            [&] {
                // Does the comparable work by hand: reads the metadata and counts the commits with
                // one git process per repository, strictly one after the other.
                return time_sh("cd '" + host.string() +
                               "' && for d in */; do cat \"$d/metadata.json\" >/dev/null; git -C \"$d\" rev-list "
                               "--count HEAD >/dev/null; done");
            },
            "shell loop");
    }

    // ---- start: the agent's command once npm's answer is remembered
    (void)corvanta::claude_process::create_claude_command("/bin/true", {}, t.dir.path().string(), *t.app, std::nullopt);
    compare(
        "start", "ms", 5,
        [&] {
            auto t0 = Clock::now();
            (void)corvanta::claude_process::create_claude_command("/bin/true", {"-p", "x"}, t.dir.path().string(),
                                                                  *t.app, std::nullopt);
            return ms_since(t0);
        },
        [] { return time_sh("npm config get prefix >/dev/null 2>&1"); }, "npm config get prefix");

    // ---- async: round trips, 2,000 per round
    auto round_trips = [&](const char* cmd) {
        constexpr int n = 2000;
        auto t0 = Clock::now();
        for (int i = 0; i < n; ++i) (void)call(*d, *t.app, cmd, Json::object());
        // A sample is the mean over 2,000 calls, which evens out the jitter of a single short
        // round trip.
        return ms_since(t0) / n;
    };
    compare(
        "async", "ms", 7, [&] { return round_trips("get_workspace"); }, [&] { return round_trips("get_api_base_url"); },
        "synchronous command");

    // ---- events: evaluations per 100,000 events from 4 threads
    {
        ct::frame::FrameHarness h;
        (void)h.call("main", "plugin:event|listen", R"({"event":"claude:stream"})");
        // Evaluations made while setting up the listener are subtracted later, so only those
        // caused by the events count.
        const std::size_t before = h.fake->evaluated().size();
        std::vector<std::thread> senders;
        std::atomic<int> done{0};
        auto t0 = Clock::now();
        // 4 senders with 25,000 events apiece make the 100,000 that the printed line divides by.
        for (int s = 0; s < 4; ++s)
            senders.emplace_back([&] {
                for (int i = 0; i < 25000; ++i) (void)h.frame->emit("claude:stream", Json{{"type", "text"}, {"i", i}});
                ++done;
            });
        // This thread drains while the senders are still emitting, so evaluations and emits
        // overlap.
        while (done < 4) {
            h.fake->drain();
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        for (auto& s : senders) s.join();
        // Picks up events emitted after the loop's last drain; without it they would be missing
        // from both the count and the time.
        h.fake->drain();
        const double ms = ms_since(t0);
        std::printf(
            "events  %zu evaluations for 100000 events in %.1f ms (%.0f events/s into the frame)   baseline "
            "(one per event) 100000\n",
            h.fake->evaluated().size() - before, ms, 100000 / (ms / 1000));
    }

    // ---- pack / unpack: a tool of incompressible and text files
    const std::string id = corvanta::uuid::new_v4();
    const fs::path tool = host / id;
    fs::create_directories(tool / "assets");
    std::ofstream(tool / "metadata.json")
        << R"({"name":"Big","description":"d","software_type":"sketchup","created_at":"2024-01-01T00:00:00+00:00","updated_at":"u"})";
    {
        // The fixed seed gives the same bytes on every run, and random data leaves a compressor
        // nothing to gain.
        std::mt19937_64 rng(7);
        std::ofstream bin(tool / "assets" / "blob.bin", std::ios::binary);
        // 1 << 17 values of 8 bytes are 1,048,576 bytes, exactly the 1 << 20 written per round
        // below; the two must change together.
        std::vector<std::uint64_t> chunk(1 << 17);
        for (int mb = 0; mb < archive_mb; ++mb) {
            for (auto& x : chunk) x = rng();
            bin.write(reinterpret_cast<const char*>(chunk.data()), 1 << 20);
        }
    }
    const fs::path zip_out = t.dir.path() / "baseline.zip";
    const fs::path unzip_dir = t.dir.path() / "unzipped";
    std::string archive;  // the raw bytes of the last packed archive
    compare(
        "pack", "ms", 3,
        [&] {
            auto t0 = Clock::now();
            auto r = call(*d, *t.app, "zip_tool_files", Json{{"toolId", id}});
            // Taken before the reply file is read back, so copying the archive into memory is not
            // part of the figure.
            const double ms = ms_since(t0);
            // The answer waits in a file, as the bridge streams it to the page.
            if (auto file = r.ok() ? corvanta::take_reply_file(*r) : std::nullopt) {
                archive.assign(static_cast<std::size_t>(file->size), '\0');
                // A short read empties the archive, so a partial one is never handed to the unpack
                // figure.
                if (corvanta::files::read_at(file->fd.get(), archive.data(), archive.size(), 0) !=
                    static_cast<long long>(archive.size()))
                    archive.clear();
            }
            return ms;
        },
        [&] {
            // zip updates an archive that already exists, so the earlier round's file goes first.
            // This happens before time_sh starts its clock.
            fs::remove(zip_out);
            return time_sh("cd '" + tool.string() + "' && zip -6 -q -r '" + zip_out.string() + "' .");
        },
        "zip");
    compare(
        "unpack", "ms", 3,
        [&] {
            // Parsing the arguments and copying the archive into them count towards the time.
            auto t0 = Clock::now();
            // The bytes as the page's binary path hands them over.
            auto args = corvanta::Args::parse("extract_tool_zip", R"({"softwareType":"revit","toolName":"B"})");
            if (!args.ok() || !args->add_bytes("zipData", corvanta::Bytes(archive.begin(), archive.end())).ok()) {
                std::printf("extract_tool_zip arguments refused\n");
                return ms_since(t0);
            }
            corvanta::Call c;
            c.command = "extract_tool_zip";
            c.args = std::move(*args);
            c.window_label = "main";
            std::mutex m;
            std::condition_variable cv;
            bool got = false;
            c.respond = [&](corvanta::Reply r) {
                if (!r.ok()) std::printf("extract_tool_zip failed: %s\n", r.error().c_str());
                // The callback uses m, cv and got from this lambda's stack, which is why the
                // lambda waits for it before returning. Notifying with the lock held keeps the
                // waiter from leaving and destroying cv while notify_all is still running.
                std::lock_guard l(m);
                got = true;
                cv.notify_all();
            };
            d->dispatch(*t.app, std::move(c));
            std::unique_lock l(m);
            // The predicate covers a reply that arrives before the wait begins, and spurious
            // wakeups.
            cv.wait(l, [&] { return got; });
            return ms_since(t0);
        },
        [&] {
            // Every round unpacks into a fresh folder, and the removal is not timed.
            fs::remove_all(unzip_dir);
            return time_sh("unzip -q -o '" + zip_out.string() + "' -d '" + unzip_dir.string() + "'");
        },
        "unzip");
    // Linux gives ru_maxrss in kilobytes, so 204,800 prints as 200 MB, or 4.0x for a 50 MB
    // archive. RUSAGE_SELF leaves out child processes such as zip and git.
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    std::printf("memory  peak of this process %.0f MB for a %d MB archive (%.1fx)\n", ru.ru_maxrss / 1024.0, archive_mb,
                ru.ru_maxrss / 1024.0 / archive_mb);
    return 0;
}
