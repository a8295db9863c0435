// Store updates per second from 16 threads, each update one read-change-write
// of an entry of a map that already holds a few hundred tools. Not a test:
// run it with bench/core/store.sh. With --plain UPDATES ENTRIES: the plain
// syscalls of as many saves, for the page's store figures; with --serial
// UPDATES ENTRIES: the store's own updates one after the other on such a file.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "store.h"

namespace {

// The baseline of the page's store updates (bench/window/bench_window_calls.py):
// the syscalls of one atomic save without the store, one update after the
// other, on a file of the size the store writes with `entries` entries.
int plain(int updates, int entries) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/store-plain-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    std::string text = "{\n  \"toolStates\": {";
    for (int i = 0; i < entries; ++i)
        text +=
            std::string(i ? "," : "") + "\n    \"tool-" + std::to_string(i) + "\": {\n      \"isEnabled\": true\n    }";
    text += entries ? "\n  }\n}" : "}\n}";
    const std::string path = (dir / ".corvanta-store.json").string(), temp = path + ".tmp";
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < updates; ++i) {
        int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::fsync(fd) != 0)
            return 1;
        ::close(fd);
        if (::rename(temp.c_str(), path.c_str()) != 0) return 1;
        int d = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (d < 0) return 1;
        ::fsync(d);
        ::close(d);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("updates_per_s %.1f\n", updates / seconds);
    fs::remove_all(dir);
    return 0;
}

// The store's own updates, one after the other, on the same file.
int serial(int updates, int entries) {
    namespace fs = std::filesystem;
    char tmpl[] = "/tmp/store-serial-XXXXXX";
    if (!::mkdtemp(tmpl)) return 1;
    const fs::path dir = tmpl;
    auto opened = corvanta::Store::open(dir / ".corvanta-store.json");
    if (!opened.ok()) return 1;
    auto store = *opened;
    corvanta::json::Json states = corvanta::json::Json::object();
    for (int i = 0; i < entries; ++i) states["tool-" + std::to_string(i)] = {{"isEnabled", true}};
    store->set("toolStates", states);
    (void)store->save();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < updates; ++i)
        if (!store->merge_entry("toolStates", "tool-" + std::to_string(i % 7), {{"isEnabled", i % 2 == 0}}).ok())
            return 1;
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("updates_per_s %.1f\n", updates / seconds);
    fs::remove_all(dir);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    namespace fs = std::filesystem;
    if (argc > 3 && std::string(argv[1]) == "--plain") return plain(std::atoi(argv[2]), std::atoi(argv[3]));
    if (argc > 3 && std::string(argv[1]) == "--serial") return serial(std::atoi(argv[2]), std::atoi(argv[3]));
    const int threads = 16;
    const int per_thread = argc > 1 ? std::atoi(argv[1]) : 200;
    char tmpl[] = "/tmp/store-bench-XXXXXX";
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
        workers.emplace_back([&, t] {
            for (int i = 0; i < per_thread; ++i) {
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
