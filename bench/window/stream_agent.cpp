// A stand-in for the agent program in the stream figures of
// bench/window/bench_window_stream.py. Not part of the application or the tests.
// It answers --version and --help as the agent does and otherwise prints the
// agent's stream-json lines: one "system" line
// with the session id, then LINES assistant text lines whose text is the
// line's number and the wall clock time (ms) at which it was written, then a
// "result" line. The
// run's size comes in the prompt (the argument after -p), so that the
// application's own run command can start it unchanged:
//   -p "lines=LINES rate=RATE"      RATE lines per second, 0 = flat out
//   -p "... conclusion=1"           the result line also carries the tool's
//                                   metadata with the conclusion "Stand-in run done."
// Each text ends in a line break, so that the texts folded into one message
// stay apart. Each line is one write, as a program printing line by line does.
// With STREAM_AGENT_FIRST_LINE set, the first text line's send time (ms) is
// also written to the file it names, once that line is out.
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

double wall_ms() {
    timespec t{};
    clock_gettime(CLOCK_REALTIME, &t);
    return t.tv_sec * 1e3 + t.tv_nsec / 1e6;
}

bool put(const std::string& line) {
    std::size_t done = 0;
    while (done < line.size()) {
        ssize_t n = ::write(STDOUT_FILENO, line.data() + done, line.size() - done);
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

long prompt_value(const std::string& prompt, const char* key) {
    auto at = prompt.find(std::string(key) + "=");
    return at == std::string::npos ? 0 : std::atol(prompt.c_str() + at + std::strlen(key) + 1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string prompt;
    for (int i = 1; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--version")) {
            std::puts("2.1.0 (Claude Code)");
            return 0;
        }
        if (!std::strcmp(argv[i], "--help")) {
            std::puts("Usage: claude [options] [prompt]");
            return 0;
        }
        if (!std::strcmp(argv[i], "-p") && i + 1 < argc) prompt = argv[++i];
    }
    const char* first_line_file = std::getenv("STREAM_AGENT_FIRST_LINE");
    const long lines = prompt_value(prompt, "lines");
    const long rate = prompt_value(prompt, "rate");
    const std::string session = "5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
    char stamp[64];
    std::snprintf(stamp, sizeof stamp, "%.3f", wall_ms());
    if (!put("{\"type\":\"system\",\"subtype\":\"init\",\"session_id\":\"" + session + "\",\"sent\":" + stamp +
             ",\"tools\":[],\"model\":\"stand-in\"}\n"))
        return 1;

    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    const std::string head =
        "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\","
        "\"content\":[{\"type\":\"text\",\"text\":\"";
    const std::string tail =
        "\"}],\"usage\":{\"input_tokens\":3,\"output_tokens\":1}},\"session_id\":\"" + session + "\"}\n";
    for (long i = 0; i < lines; ++i) {
        if (rate > 0) {
            // Line i is due i/rate seconds after the start (absolute, so no drift).
            const long long due_ns = start.tv_nsec + static_cast<long long>(i) * 1000000000LL / rate;
            timespec due{start.tv_sec + static_cast<time_t>(due_ns / 1000000000LL),
                         static_cast<long>(due_ns % 1000000000LL)};
            while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) != 0) {
            }
        }
        const double sent = wall_ms();
        std::snprintf(stamp, sizeof stamp, "%ld %.3f\\n", i, sent);
        if (!put(head + stamp + tail)) return 1;
        if (i == 0 && first_line_file) {
            // For a page that shows no line before the conclusion: the meter
            // cannot read this send time off the page then.
            if (FILE* f = std::fopen(first_line_file, "w")) {
                std::fprintf(f, "%.3f\n", sent);
                std::fclose(f);
            }
        }
    }
    const std::string meta = prompt_value(prompt, "conclusion")
                                 ? ",\"tool_metadata\":{\"name\":\"Stand-in Tool\",\"description\":"
                                   "\"A stand-in.\",\"conclusion\":\"Stand-in run done.\"}"
                                 : "";
    return put("{\"type\":\"result\",\"subtype\":\"success\",\"is_error\":false,\"result\":\"Done.\",\"session_id\":"
               "\"" +
               session + "\",\"usage\":{\"input_tokens\":3,\"output_tokens\":1}" + meta + "}\n")
               ? 0
               : 1;
}
