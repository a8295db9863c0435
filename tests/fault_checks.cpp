// Fault checks that take too long for the test suite (scripts/fault_checks.sh):
//
//   fault_checks log-restarts [N]   N log restarts (default 100,000) while
//                                   another thread replaces a file in a loop;
//                                   counts the files the logger touched.
//   fault_checks save-kills [N]     N SIGKILLs (default 200) at random moments
//                                   of a process that saves tools through the
//                                   commands (with logging and git backups),
//                                   its children killed with it; after each,
//                                   every file must read and every tool whose
//                                   save was answered must be there as saved.
//
// Each prints its figures and exits 1 when a check failed.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "dispatcher.h"
#include "events.h"
#include "logger.h"
#include "storage.h"
#include "storage_commands.h"
#include "support/storage_support.h"
#include "support/support.h"
#include "tool_commands.h"
#include "util/files.h"
#include "util/json.h"
#include "util/process.h"
#include "version_commands.h"

using namespace corvanta;
namespace ct = corvanta::testing;
namespace fs = std::filesystem;

namespace {

int log_restarts(long count) {
    ct::TempDir dir;
    logger::init(dir.path() / "logs");
    const fs::path target = dir.path() / "other" / "data.json";
    fs::create_directories(target.parent_path());
    std::atomic<bool> done{false};
    long wrong = 0, writes = 0;
    std::thread writer([&] {
        while (!done.load()) {
            const std::string body = "{\"n\":" + std::to_string(writes) + "}";
            auto w = files::write_atomic(target, body, 0600);
            if (!w.ok() || ct::read_file(target) != body) ++wrong;
            ++writes;
        }
    });
    // Every record past the first takes the file over its limit.
    const std::string record(logger::kMaxLogBytes / 2 + 1, 'r');
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i <= count; ++i) logger::info("corvanta_lib", record);
    done = true;
    writer.join();
    logger::shutdown();
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("log restarts: %ld in %.1f s; concurrent writes: %ld; foreign files touched: %ld\n", count, s, writes,
                wrong);
    return wrong == 0 ? 0 : 1;
}

// ---- save-kills ----

const char* kIds[] = {"0f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "1f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b",
                      "2f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b", "3f8b2a4e-1c3d-4e5f-8a9b-0c1d2e3f4a5b"};

// The saving process: tools saved in turn, each answered save announced on
// standard output ("ack <id> <round>"), a backup now and then; every step logs.
int saver(const fs::path& root, long first_round) {
    ct::IsolatedGit git(root / "home");
    App app(ct::temp_paths(root), std::make_shared<NullEventSink>());
    logger::init(app.paths().log_dir);
    Dispatcher d;
    commands::register_tool_commands(d);
    storage_commands::register_commands(d);
    workspace::register_version_commands(d);
    for (long round = first_round;; ++round) {
        for (const char* id : kIds) {
            const std::string name = "Tool " + std::to_string(round);
            const json::Json tool = {{"id", id},
                                     {"name", name},
                                     {"description", "round " + std::to_string(round)},
                                     {"softwareType", "blender"},
                                     {"code", ""},
                                     {"version", 1},
                                     {"createdAt", 0}};
            if (!ct::call_command(d, app, "save_tool", {{"workspaceId", id}, {"tool", tool}}).ok()) return 2;
            const std::string code = "print('round " + std::to_string(round) + "')\n" + std::string(round % 4000, '#');
            if (!ct::call_command(d, app, "save_tool_code_new",
                                  {{"softwareType", "blender"}, {"toolId", id}, {"code", code}})
                     .ok())
                return 2;
            std::printf("ack %s %ld\n", id, round);
            std::fflush(stdout);
            if (round % 3 == 0) {
                auto inited = ct::call_command(d, app, "check_git_initialized", {{"toolId", id}});
                const bool has = inited.ok() && json::Json::parse(*inited) == true;
                auto r = has ? ct::call_command(d, app, "save_tool_version",
                                                {{"workspaceId", id}, {"toolId", id}, {"message", name}})
                             : ct::call_command(d, app, "init_git_repository", {{"toolId", id}});
                if (!r.ok() && r.error().find("nothing to commit") == std::string::npos) {
                    std::printf("backup failed %s: %s\n", id, r.error().c_str());
                    std::fflush(stdout);
                }
            }
        }
    }
}

// Every process below pid (its children, theirs, ...), read from /proc.
std::vector<pid_t> descendants(pid_t pid) {
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& e : fs::directory_iterator("/proc")) {
        const std::string name = e.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(e.path() / "stat");
        std::string line;
        std::getline(stat, line);
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state;
        pid_t ppid;
        rest >> state >> ppid;
        children[ppid].push_back(std::stoi(name));
    }
    std::vector<pid_t> out;
    std::vector<pid_t> todo{pid};
    while (!todo.empty()) {
        pid_t p = todo.back();
        todo.pop_back();
        for (pid_t c : children[p]) {
            out.push_back(c);
            todo.push_back(c);
        }
    }
    return out;
}

int save_kills(const char* self, long count) {
    ct::TempDir dir;
    const fs::path root = dir.path();
    std::mt19937 random(std::random_device{}());
    std::uniform_int_distribution<int> delay_ms(0, 600);
    std::map<std::string, long> acked;  // tool id -> last answered round
    long rounds = 0, corrupt = 0, lost = 0, backup_failures = 0, answered = 0, ended = 0;
    (void)ct::temp_paths(root);
    for (long k = 0; k < count; ++k) {
        process::Spec spec;
        spec.program = self;
        spec.args = {"saver", root.string(), std::to_string(rounds + 1)};
        spec.new_process_group = true;
        auto child = process::Child::spawn(spec);
        if (!child.ok()) {
            std::fprintf(stderr, "cannot start the saver: %s\n", child.error().c_str());
            return 1;
        }
        const int out_fd = (*child)->take_stdout();
        std::string output;
        std::thread reader([&] {
            char buf[4096];
            for (ssize_t n; (n = ::read(out_fd, buf, sizeof buf)) > 0;) output.append(buf, static_cast<std::size_t>(n));
            ::close(out_fd);
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(200 + delay_ms(random)));
        // The application and every child of it at once.
        auto below = descendants((*child)->pid());
        (void)(*child)->kill(SIGKILL);
        for (pid_t p : below) ::kill(p, SIGKILL);
        auto status = (*child)->wait();
        reader.join();
        if (status.ok() && !status->signal) {
            ++ended;  // the saver stopped on its own: a save was refused
            std::printf("the saver ended by itself (exit %d) after kill %ld\n", status->code.value_or(-1), k);
        }
        // Only whole lines were answered.
        std::istringstream lines(output.substr(0, output.rfind('\n') + 1));
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind("ack ", 0) == 0) {
                std::istringstream words(line.substr(4));
                std::string id;
                long round;
                words >> id >> round;
                acked[id] = round;
                rounds = std::max(rounds, round);
                ++answered;
            } else if (line.rfind("backup failed", 0) == 0) {
                ++backup_failures;
                std::printf("%s\n", line.c_str());
            }
        }
        // As the next start reads them: every JSON file whole, nothing set aside.
        for (const auto& e : fs::recursive_directory_iterator(root / "data")) {
            const std::string name = e.path().filename().string();
            if (name.find(".corrupt-") != std::string::npos) {
                ++corrupt;
                std::printf("set aside: %s\n", e.path().c_str());
            }
            if (e.is_regular_file() && e.path().extension() == ".json" &&
                !json::parse_strict(ct::read_file(e.path())).ok()) {
                ++corrupt;
                std::printf("unreadable after kill %ld: %s\n", k, e.path().c_str());
            }
        }
        App app(ct::temp_paths(root), std::make_shared<NullEventSink>());
        auto sm = storage::StorageManager::create(app);
        for (const auto& [id, round] : acked) {
            auto m = sm->load_tool_metadata("blender", id);
            auto code = sm->load_tool_code("blender", id);
            // A save begun after the last answer may have finished: the round is
            // the answered one or later.
            long saved = -1;
            if (m.ok() && m->name.rfind("Tool ", 0) == 0) saved = std::stol(m->name.substr(5));
            if (saved < round || !code.ok() || code->rfind("print('round ", 0) != 0) {
                ++lost;
                std::printf("lost after kill %ld: %s (answered round %ld)\n", k, id.c_str(), round);
            }
        }
        ++rounds;
    }
    std::printf(
        "kills: %ld; answered saves: %ld; corrupt or set-aside files: %ld; lost answered tools: %ld; "
        "failed backups: %ld; refused saves: %ld\n",
        count, answered, corrupt, lost, backup_failures, ended);
    return corrupt == 0 && lost == 0 && backup_failures == 0 && ended == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "log-restarts") return log_restarts(argc > 2 ? std::stol(argv[2]) : 100000);
    if (mode == "save-kills")
        return save_kills(fs::read_symlink("/proc/self/exe").c_str(), argc > 2 ? std::stol(argv[2]) : 200);
    if (mode == "saver" && argc > 3) return saver(argv[2], std::stol(argv[3]));
    std::fprintf(stderr, "usage: fault_checks log-restarts [N] | save-kills [N]\n");
    return 2;
}
