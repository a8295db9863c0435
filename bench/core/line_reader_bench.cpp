// Line reading speed for single long lines: a writer thread sends one line of
// 4, 16 and 64 MB through a pipe in 64 KB pieces, as an agent does with a big
// tool result, and LineReader reads it back. Reading is linear when the time
// per megabyte stays about the same as the line grows; the program says so
// and exits with status 1 when the 64 MB line costs more than four times as
// much per megabyte as the 4 MB one.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "util/process.h"

namespace {

double seconds_for_line(std::size_t bytes) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    std::thread writer([&] {
        const std::string piece(64 * 1024, 'x');
        for (std::size_t sent = 0; sent < bytes; sent += piece.size()) {
            const std::size_t n = std::min(piece.size(), bytes - sent);
            for (std::size_t off = 0; off < n;) {
                const ssize_t w = ::write(fds[1], piece.data() + off, n - off);
                if (w <= 0) return;
                off += static_cast<std::size_t>(w);
            }
        }
        (void)!::write(fds[1], "\n", 1);
        ::close(fds[1]);
    });
    const auto t0 = std::chrono::steady_clock::now();
    corvanta::process::LineReader reader(fds[0]);
    std::size_t got = 0;
    while (auto line = reader.next()) got += line->size();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    writer.join();
    ::close(fds[0]);
    if (got != bytes) {
        std::fprintf(stderr, "read %zu bytes of %zu\n", got, bytes);
        return -1;
    }
    return s;
}

}  // namespace

int main() {
    const std::vector<std::size_t> sizes_mb = {4, 16, 64};
    std::vector<double> per_mb;
    std::printf("%10s %12s %14s\n", "line (MB)", "time (ms)", "ms per MB");
    for (std::size_t mb : sizes_mb) {
        double best = -1;
        for (int round = 0; round < 3; ++round) {
            const double s = seconds_for_line(mb * 1024 * 1024);
            if (s < 0) return 2;
            if (best < 0 || s < best) best = s;
        }
        per_mb.push_back(best * 1000 / static_cast<double>(mb));
        std::printf("%10zu %12.1f %14.3f\n", mb, best * 1000, per_mb.back());
    }
    const double ratio = per_mb.back() / per_mb.front();
    const bool linear = ratio < 4.0;
    std::printf("cost per MB, 64 MB line against 4 MB line: %.2fx (%s)\n", ratio, linear ? "linear" : "NOT linear");
    return linear ? 0 : 1;
}
