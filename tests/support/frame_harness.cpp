/*
 * Runs the built program in a virtual desktop and watches it from outside.
 * ensure_desktop_session() restarts the test binary under a private message bus and X server;
 * PageServer then serves the fixture pages and collects what they post back, while Desktop starts,
 * polls and ends programs in a temp home with a controlled environment. Waiting for processes is
 * mostly polling through wait_until(), whose condition often reaps the child as well, so a pid
 * must not be waited for again after that.
 */
#include "support/frame_harness.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace corvanta::testing::frame {

namespace {

// The kernel ends each argument in this file with a NUL byte, so spaces and line breaks inside an
// argument survive the split.
std::vector<std::string> own_arguments() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::vector<std::string> out;
    std::string arg;
    while (std::getline(in, arg, '\0')) out.push_back(arg);
    return out;
}

// A file that cannot be opened gives an empty string, so a log can be asked for before anything
// has written it.
std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

bool in_desktop_session() { return std::getenv("CORVANTA_DESKTOP_SESSION") != nullptr; }

// On success this does not return: execvp replaces the process and the test binary starts again
// from main. It has to be called before any work that must not be lost or done twice.
void ensure_desktop_session() {
    // The variable set below outlives the exec, so the restarted process stops here instead of
    // starting itself over and over.
    if (in_desktop_session()) return;
    auto args = own_arguments();
    // Listing the tests runs none of them and needs no display. The prefix match also covers
    // --gtest_list_tests=1.
    for (const auto& a : args)
        if (a.rfind("--gtest_list_tests", 0) == 0) return;
    // Resolved before the exec, because the link would name a different program once a session
    // tool is running.
    auto self = fs::read_symlink("/proc/self/exe");
    ::setenv("CORVANTA_DESKTOP_SESSION", "1", 1);
    // With -a, xvfb-run looks for a free display from this number on. Taking it from the pid
    // spreads out test processes that start together: pid 45678 gives 100 + 5678 = 5778.
    std::string first_display = std::to_string(100 + ::getpid() % 20000);
    std::vector<std::string> cmd = {
        "dbus-run-session", "--", "xvfb-run", "-a", "-n", first_display, "-s", "-screen 0 1280x1024x24 -nolisten tcp",
        self.string()};
    for (std::size_t i = 1; i < args.size(); ++i) cmd.push_back(args[i]);
    std::vector<char*> argv;
    // These pointers lead into the strings of cmd, so cmd must not change from here on.
    for (auto& c : cmd) argv.push_back(c.data());
    argv.push_back(nullptr);
    ::execvp(argv[0], argv.data());
    // Without the session tools the tests fail on their own conditions.
}

// The condition comes before the clock, so even a zero timeout gets one try, and there is one more
// after the last sleep. It is not called again once it has returned true, which matters for
// conditions that reap a child.
bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds timeout) {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (true) {
        if (cond()) return true;
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// ---------------------------------------------------------------- page server

PageServer::PageServer() {
    server_.set_mount_point("/", std::string(CORVANTA_FIXTURES_DIR) + "/frame");
    server_.Post(R"(/result/([A-Za-z0-9_-]+))", [this](const httplib::Request& req, httplib::Response& res) {
        auto doc = json::parse_strict(req.body);
        {
            std::lock_guard lock(mutex_);
            // This runs on a server thread, hence the lock. A body that is not JSON is kept as a
            // plain string, and a second post under the same name replaces the first.
            results_[req.matches[1]] = doc.ok() ? *doc : json::Json(req.body);
        }
        cv_.notify_all();
        res.set_content("ok", "text/plain");
    });
    // Binding before the thread starts means the port, picked by the system, is known when the
    // constructor returns.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    wait_until([this] { return server_.is_running(); }, std::chrono::seconds(10));
}

PageServer::~PageServer() {
    // Stopping makes listen_after_bind() return, so that the join can finish; destroying a thread
    // that is still joinable would end the process.
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::optional<json::Json> PageServer::wait_result(const std::string& name, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    // The condition is tested before any waiting, so a result posted earlier is returned at once.
    // It stays stored, and a later wait for the same name gets it again.
    if (!cv_.wait_for(lock, timeout, [&] { return results_.count(name) > 0; })) return std::nullopt;
    return results_[name];
}

// ---------------------------------------------------------------- desktop

std::string binary_path() { return std::string(CORVANTA_BINARY_DIR) + "/corvanta"; }

Desktop::Desktop() {
    for (const char* d : {"home", "xdg-data", "xdg-cache", "xdg-config", "bin", "tmp"})
        fs::create_directories(dir_.path() / d);
    auto stub = dir_.path() / "bin" / "xdg-open";
    // Takes the place of the real xdg-open, since bin comes first in PATH below. It appends its
    // first argument as a line to opened.txt, which opened() reads back.
    write_file(stub, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + (dir_.path() / "opened.txt").string() + "\"\n");
    fs::permissions(stub, fs::perms::owner_all);
    env_["HOME"] = (dir_.path() / "home").string();
    env_["XDG_DATA_HOME"] = (dir_.path() / "xdg-data").string();
    env_["XDG_CACHE_HOME"] = (dir_.path() / "xdg-cache").string();
    env_["XDG_CONFIG_HOME"] = (dir_.path() / "xdg-config").string();
    env_["TMPDIR"] = (dir_.path() / "tmp").string();
    const char* path = std::getenv("PATH");
    env_["PATH"] = (dir_.path() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin");
    // No portal or accessibility bus in the test session; software rendering.
    env_["GTK_USE_PORTAL"] = "0";
    env_["NO_AT_BRIDGE"] = "1";
    env_["WEBKIT_DISABLE_COMPOSITING_MODE"] = "1";
    env_["LIBGL_ALWAYS_SOFTWARE"] = "1";
}

Desktop::~Desktop() { stop(); }

std::string Desktop::log() const { return slurp(log_file()); }

std::vector<std::string> Desktop::opened() const {
    std::vector<std::string> out;
    std::istringstream in(slurp(dir_.path() / "opened.txt"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

std::vector<std::string> Desktop::environment() const {
    std::map<std::string, std::string> all;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos) all[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    // Applied after the inherited variables so that the settings of this desktop win; the map
    // keeps one entry per name.
    for (const auto& [k, v] : env_) all[k] = v;
    all.erase("CORVANTA_DESKTOP_SESSION");
    std::vector<std::string> out;
    for (const auto& [k, v] : all) out.push_back(k + "=" + v);
    return out;
}

namespace {

// The argument and environment vectors of one posix_spawn call, owning their texts.
struct SpawnVectors {
    std::vector<std::string> args_s, env_s;
    std::vector<char*> argv, envp;
    SpawnVectors(const std::string& program, const std::vector<std::string>& args, std::vector<std::string> env)
        : env_s(std::move(env)) {
        args_s.push_back(program);
        args_s.insert(args_s.end(), args.begin(), args.end());
        // Pointers are taken once the text vector is complete, because growing it could move the
        // strings. For the same reason the object must stay in place until the spawn call is done.
        for (auto& a : args_s) argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : env_s) envp.push_back(e.data());
        envp.push_back(nullptr);
    }
};

}  // namespace

pid_t Desktop::spawn(const std::string& program, const std::vector<std::string>& args, const fs::path& output) const {
    SpawnVectors v(program, args, environment());
    auto& argv = v.argv;
    auto& envp = v.envp;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, output.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // File actions run in order, so this has to follow the open above: it copies what standard
    // output is by then, and both streams share one file.
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // Callers see one failure value, and none of them has to know the error number. A real pid has
    // to be reaped by whoever asked for it.
    return rc == 0 ? pid : -1;
}

Desktop::Ran Desktop::unlock_keyring() const {
    return run("gnome-keyring-daemon", {"--unlock", "--components=secrets"}, "test-password\n");
}

Desktop::Ran Desktop::run(const std::string& program, const std::vector<std::string>& args, const std::string& input,
                          std::chrono::milliseconds timeout) const {
    Ran ran;
    int in[2], out[2];
    // Close-on-exec keeps the original pipe ends out of the child, while the copies made by
    // adddup2 stay open. If the child inherited the write end of its own input, it would never see
    // that input end.
    if (::pipe2(in, O_CLOEXEC) != 0) return ran;
    if (::pipe2(out, O_CLOEXEC) != 0) {
        ::close(in[0]);
        ::close(in[1]);
        return ran;
    }
    SpawnVectors v(program, args, environment());
    auto& argv = v.argv;
    auto& envp = v.envp;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    // The input is written in one go before any output is read, so it should be short enough to
    // fit the pipe's buffer.
    if (rc == 0 && !input.empty()) (void)!::write(in[1], input.data(), input.size());
    ::close(in[1]);
    // A daemon that forks keeps the pipe open: read only until the program ends.
    ::fcntl(out[0], F_SETFL, O_NONBLOCK);
    int status = 0;
    // Output is read on each turn, so a program that prints a lot does not get stuck on a full
    // pipe. The waitpid that sees the end also reaps the child.
    bool ended = rc == 0 && wait_until(
                                [&] {
                                    char buf[4096];
                                    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) ran.out.append(buf, n);
                                    return ::waitpid(pid, &status, WNOHANG) == pid;
                                },
                                timeout);
    if (rc == 0 && !ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    // Fetches what the program wrote between the last read and its end.
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) ran.out.append(buf, n);
    ::close(out[0]);
    // Follows the shell's convention: the exit code, or 128 plus the signal, so a crash by signal
    // 11 gives 139. After a failed start or a timeout the status keeps its initial value.
    if (ended) ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return ran;
}

pid_t Desktop::start(const std::vector<std::string>& args) {
    // The counter is shared with run_to_end() and gives each launch its own output file. One pid
    // is tracked, so stop an earlier child before starting the next.
    pid_ = spawn(binary_path(), args, dir_.path() / ("app-" + std::to_string(++launches_) + ".out"));
    return pid_;
}

bool Desktop::running() const {
    if (pid_ <= 0) return false;
    int status = 0;
    // 0 means the child has not ended yet. The call that notices the end also reaps it, and later
    // calls get -1 and answer false too.
    return ::waitpid(pid_, &status, WNOHANG) == 0;
}

std::optional<int> Desktop::run_to_end(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    // The pid stays local, so a second launch can be run while the program from start() is still
    // up.
    pid_t pid = spawn(binary_path(), args, dir_.path() / ("launch-" + std::to_string(++launches_) + ".out"));
    if (pid <= 0) return std::nullopt;
    int status = 0;
    bool ended = wait_until([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, timeout);
    if (!ended) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void end_child(pid_t pid, std::chrono::milliseconds grace) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Any result but 0 ends the wait, so a child that was already reaped does not use up the grace
    // period.
    if (!wait_until([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, grace)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

void Desktop::stop() {
    end_child(pid_);
    // Makes a second stop() do nothing, as when the destructor follows an explicit call.
    pid_ = -1;
}

namespace {

// Runs a program to its end with an argument vector; its standard output.
std::optional<std::string> run_capture(std::vector<std::string> argv_s) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // Uses the test's own environment rather than the Desktop's, so the tool sees the session's
    // display.
    int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    std::string out;
    char buf[4096];
    // Reads until the write end is closed everywhere; with the parent's copy still open this loop
    // would never finish.
    for (ssize_t n; rc == 0 && (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, n);
    ::close(fds[0]);
    if (rc != 0) return std::nullopt;
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return out;
}

}  // namespace

// Counts the distinct colours on the whole virtual screen with ImageMagick, whose %k is that
// number. A screen of one plain colour gives 1, and 0 means that a tool failed.
int screenshot_colours(const fs::path& png) {
    if (!run_capture({"import", "-window", "root", png.string()})) return 0;
    auto out = run_capture({"identify", "-format", "%k", png.string()});
    return out ? std::atoi(out->c_str()) : 0;
}

}  // namespace corvanta::testing::frame
