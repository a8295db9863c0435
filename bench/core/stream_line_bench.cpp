// The core's cost per agent output line on the reader's path (log record,
// parse, message, the message's JSON text), the way it goes now next to the
// way it went before, in alternating rounds on one thread: the line parsed
// into a JSON value, logged (before: every line with an escape redacted again
// as a decoded value and compared; now: only a line whose escapes can hide a
// secret), parsed into its message and written out (before: through an
// ordered JSON value; now: the text directly). Lines: the stand-in agent's
// text lines (bench/window/stream_agent.cpp) and the agent lines of a
// recorded build run. Not part of the application or the tests.
//   stream_line_bench [LINES per round (20000)] [ROUNDS (7)]
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "claude_stream.h"
#include "logger.h"
#include "util/json.h"

namespace cp = corvanta::claude_process;
namespace json = corvanta::json;
namespace logger = corvanta::logger;

namespace {

void old_way(const std::string& line) {
    auto parsed = json::parse_strict(line);
    if (!parsed.ok()) return;
    const json::Json& value = *parsed;
    bool logged = false;
    if (line.find('\\') != std::string::npos) {
        json::Json clean = logger::redact_json(value);
        if (clean != value) {
            logger::log_direct("CLAUDE RAW JSON", "Stream Message", json::dump(clean));
            logged = true;
        }
    }
    if (!logged) logger::log_direct("CLAUDE RAW JSON", "Stream Message", line);
    (void)cp::extract_session_id(value);
    (void)cp::extract_tool_metadata(value);
    std::string text = json::dump(cp::parse_claude_message(value).to_json());
    if (text.empty()) std::abort();
}

void new_way(const std::string& line) {
    auto parsed = json::parse_strict(line);
    if (!parsed.ok()) return;
    const json::Json& value = *parsed;
    logger::log_direct_json_line("CLAUDE RAW JSON", "Stream Message", line, value);
    (void)cp::extract_session_id(value);
    (void)cp::extract_tool_metadata(value);
    cp::ClaudeStreamMessage m = cp::parse_claude_message(value);
    if (m.get<cp::msg::Raw>()) m = cp::ClaudeStreamMessage{cp::msg::Raw{line}};
    std::string text = m.to_json_text();
    if (text.empty()) std::abort();
}

double us_per_line(void (*way)(const std::string&), const std::vector<std::string>& lines, long n) {
    const auto t0 = std::chrono::steady_clock::now();
    for (long i = 0; i < n; ++i) way(lines[static_cast<std::size_t>(i) % lines.size()]);
    return std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count() / n;
}

std::string spread(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    char out[96];
    std::snprintf(out, sizeof out, "%.2f [%.2f-%.2f]", v[v.size() / 2], v.front(), v.back());
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 20000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
    const auto dir = std::filesystem::temp_directory_path() / ("stream-line-bench-" + std::to_string(::getpid()));
    logger::init(dir);
    std::vector<std::string> standin;
    for (int i = 0; i < 100; ++i)
        standin.push_back(
            "{\"type\":\"assistant\",\"message\":{\"id\":\"msg_1\",\"type\":\"message\",\"role\":\"assistant\","
            "\"content\":[{\"type\":\"text\",\"text\":\"" +
            std::to_string(i) +
            " 1765900000000.123\\n\"}],\"usage\":{\"input_tokens\":3,\"output_tokens\":1}},\"session_id\":"
            "\"5a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d\"}");
    std::vector<std::string> recorded;
    {
        std::ifstream in(std::string(CORVANTA_SOURCE_DIR) + "/tests/fixtures/claude_stream/build_run.jsonl");
        for (std::string line; std::getline(in, line);)
            if (!line.empty()) recorded.push_back(line);
    }
    for (const auto& [name, lines] :
         {std::pair{"stand-in text lines", &standin}, std::pair{"a recorded build run", &recorded}}) {
        if (lines->empty()) continue;
        std::vector<double> before, now, ratio;
        for (int r = 0; r < rounds; ++r) {
            const double a = us_per_line(old_way, *lines, n);
            const double b = us_per_line(new_way, *lines, n);
            before.push_back(a);
            now.push_back(b);
            ratio.push_back(b / a);
        }
        std::printf("%s (%zu distinct lines, %ld per round, %d rounds): before %s us/line, now %s us/line, ratio %s\n",
                    name, lines->size(), n, rounds, spread(before).c_str(), spread(now).c_str(), spread(ratio).c_str());
    }
    logger::shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
