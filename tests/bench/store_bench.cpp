// Store updates per second from 16 threads, each update one read-change-write
// of an entry of a map that already holds a few hundred tools. Not a test:
// run it with scripts/bench_store.sh.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

// Seeds a store in a fresh temporary folder, has the workers update it through one shared handle,
// then prints the rate and removes the folder. Seeding and removal fall outside the timed span.
int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    const int threads = 16;
    const int per_thread = argc > 1 ? std::atoi(argv[1]) : 200;
    char tmpl[] = "/tmp/store-bench-XXXXXX";
    // mkdtemp writes the final name over the X's, so tmpl must be a writable array.
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    auto opened = corvanta::Store::open(dir / ".corvanta-store.json");
    if (!opened.ok()) return 1;
    auto store = *opened;
    for (int i = 0; i < 300; ++i)
        (void)store->merge_entry("toolStates", "tool-" + std::to_string(i), {{"isEnabled", true}});

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> workers;
    int failures = 0;
    for (int t = 0; t < threads; ++t) {
        // t is copied because the loop changes it while workers run.
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
                // The remainder keeps to the seeded keys, so the map does not grow: with 200
                // updates each, thread 1 starts at tool-200 and wraps to tool-0 at i = 100.
                auto s = store->merge_entry("toolStates", "tool-" + std::to_string((t * per_thread + i) % 300),
                                            {{"isEnabled", i % 2 == 0}});
                if (!s.ok()) ++failures;
            }
        });
    }
    for (auto& w : workers) w.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int total = threads * per_thread;
    std::printf("%d updates from %d threads in %.3f s: %.0f updates/s (%d failed)\n", total, threads, seconds,
                total / seconds, failures);
    fs::remove_all(dir);
    return failures == 0 ? 0 : 1;
}
