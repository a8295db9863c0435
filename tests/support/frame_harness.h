// Helpers for tests that run the real executable in a desktop session:
// an isolated home and data folder, a loopback server for test pages that
// also collects what the pages report, and a recording stand-in for xdg-open.
#pragma once

#include <httplib.h>

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/support.h"
#include "util/json.h"

namespace corvanta::testing::frame {

namespace fs = std::filesystem;

// Re-executes the running test binary inside dbus-run-session and xvfb-run,
// once; the test listing of the build runs without it.
void ensure_desktop_session();
bool in_desktop_session();

// Polls cond every 50 ms until it holds or the time is up.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout);

// Sends SIGTERM and reaps the child; SIGKILL after the grace time, so a
// program that ignores SIGTERM cannot hold a test's end.
void end_child(pid_t pid, std::chrono::milliseconds grace = std::chrono::seconds(10));

// Serves tests/fixtures/frame/ on 127.0.0.1 and records POST /result/<name>.
class PageServer {
public:
    PageServer();
    ~PageServer();
    int port() const { return port_; }
    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // The last report under name, waiting for it.
    std::optional<json::Json> wait_result(const std::string& name,
                                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::map<std::string, json::Json> results_;
};

// One isolated installation: HOME, XDG folders and a bin folder first on PATH
// holding a recording xdg-open.
class Desktop {
public:
    Desktop();
    ~Desktop();

    fs::path root() const { return dir_.path(); }
    fs::path data_dir() const { return dir_.path() / "xdg-data" / "com.corvanta"; }
    fs::path log_file() const { return data_dir() / "logs" / "corvanta.log"; }
    std::string log() const;
    // Lines the stand-in xdg-open was called with (one argument per call).
    std::vector<std::string> opened() const;
    void set_env(const std::string& name, const std::string& value) { env_[name] = value; }

    // Starts the application in the background.
    pid_t start(const std::vector<std::string>& args = {});
    bool running() const;
    // Runs the application to its end (a second launch); the exit status, or
    // nullopt when it did not end in time.
    std::optional<int> run_to_end(const std::vector<std::string>& args,
                                  std::chrono::milliseconds timeout = std::chrono::seconds(30));
    void stop();
    pid_t pid() const { return pid_; }
    // Spawns any program with this installation's environment.
    pid_t spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& output) const;
    std::vector<std::string> environment() const;
    // Runs a program with this installation's environment to its end, feeding
    // input to its standard input; its exit status and standard output.
    struct Ran {
        int status = -1;
        std::string out;
    };
    Ran run(const std::string& program, const std::vector<std::string>& args, const std::string& input = {},
            std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;
    // Starts this installation's login keyring, unlocked with a password on
    // standard input. Without one the bus starts a daemon for the application,
    // and that daemon outlives the test holding its output open.
    Ran unlock_keyring() const;

private:
    TempDir dir_;
    std::map<std::string, std::string> env_;
    pid_t pid_ = -1;
    int launches_ = 0;
};

std::string binary_path();
// Counts the distinct colours of a screenshot of the whole screen (0 on failure).
int screenshot_colours(const fs::path& png);

}  // namespace corvanta::testing::frame
