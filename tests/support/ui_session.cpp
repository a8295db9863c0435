/*
 * Drives the real application through WebKitWebDriver, and looks at its windows and processes from
 * outside. A session starts the driver on a free port, waits for it to answer and asks it to
 * launch the program; later calls send scripts to the page over HTTP. Failures come back as
 * values, as an object with "error", null or an empty result, so callers can poll. The free
 * functions take screenshots with desktop tools and make sure that launched instances have ended.
 */
#include "support/ui_session.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

namespace corvanta::testing::frame {

using json::Json;
using namespace std::chrono_literals;

namespace {

// Decides when a polled value ends a wait. Unlike in JavaScript, the number 0 counts as true, as
// does an empty array, so an expression such as "list.length" ends the wait at once, while
// "list.length > 0" waits for an entry.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_string()) return !v.get<std::string>().empty();
    if (v.is_object()) return !v.contains("error");  // a driver error
    return true;
}

}  // namespace

// Binding to port 0 makes the system choose a free port, which getsockname then reads back. The
// socket is closed so that the driver can bind that number. The result is 0 when binding fails.
int free_loopback_port() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
}

bool front_end_built() { return fs::exists(fs::path(CORVANTA_SOURCE_DIR) / "dist" / "index.html"); }

fs::path ui_artifacts_dir() {
    auto dir = fs::path(CORVANTA_BINARY_DIR) / "ui-artifacts";
    fs::create_directories(dir);
    return dir;
}

// A step that fails puts its reason in error_ and ends the constructor without throwing. id_ is
// then still empty, which tells the destructor that there is no session to delete.
UiSession::UiSession(Desktop& desktop, const std::string& binary) : desktop_(desktop) {
    int port = free_loopback_port();
    out_ = desktop.root() / "webdriver.out";
    driver_ = desktop.spawn("WebKitWebDriver", {"--port=" + std::to_string(port)}, out_);
    if (driver_ <= 0) {
        error_ = "WebKitWebDriver could not be started";
        return;
    }
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_connection_timeout(5);
    client_->set_read_timeout(60);
    // Any HTTP response ends this wait, whatever its status; only a missing answer is tried again.
    if (!wait_until([&] { return static_cast<bool>(client_->Get("/status")); }, 30s)) {
        error_ = "WebKitWebDriver did not answer: " + corvanta::testing::read_file(out_);
        return;
    }
    // The driver launches the given binary itself. The --automation argument is also what
    // automation_instances looks for to recognise these processes.
    Json caps = {{"capabilities",
                  {{"alwaysMatch",
                    {{"browserName", "Corvanta"},
                     {"webkitgtk:browserOptions", {{"binary", binary}, {"args", Json::array({"--automation"})}}}}}}}};
    Json created = post("/session", caps);
    // When the driver refuses, post returns its error object, which has no sessionId, so the
    // driver's own explanation ends up in error_.
    if (!created.is_object() || !created.contains("sessionId")) {
        error_ = "no session: " + created.dump();
        return;
    }
    id_ = created["sessionId"].get<std::string>();
}

std::string UiSession::output() const { return corvanta::testing::read_file(out_); }

UiSession::~UiSession() {
    // The session is deleted while the driver still runs, because the driver is what closes the
    // application it launched.
    if (!id_.empty()) client_->Delete("/session/" + id_);
    end_child(driver_);
}

// Answers the "value" member of the driver's reply. No answer, or a body without that member,
// becomes an object with "error", the same shape that the driver gives its own errors, so one
// check covers them all.
Json UiSession::post(const std::string& path, const Json& body) {
    auto r = client_->Post(path, body.dump(), "application/json");
    if (!r) return Json{{"error", "no answer"}};
    auto doc = json::parse_strict(r->body);
    if (!doc.ok() || !doc->is_object() || !doc->contains("value")) return Json{{"error", r->body}};
    return (*doc)["value"];
}

// The script is the body of a function, so it must use return to hand back a value.
Json UiSession::execute(const std::string& script) {
    if (failed()) return Json{{"error", error_}};
    return post("/session/" + id_ + "/execute/sync", Json{{"script", script}, {"args", Json::array()}});
}

std::string UiSession::page_text() {
    Json t = execute("return document.body ? document.body.innerText : '';");
    // A failed call gives the error object as text, so it shows up in the test's message.
    return t.is_string() ? t.get<std::string>() : t.dump();
}

// The driver passes a callback as the last argument, and the call ends when the script calls it
// with a result.
Json UiSession::execute_async(const std::string& script) {
    if (failed()) return Json{{"error", error_}};
    return post("/session/" + id_ + "/execute/async", Json{{"script", script}, {"args", Json::array()}});
}

// Answers the first value that truthy accepts, or null at the time-out. The text is placed inside
// return (...), so it must be a single expression. One that throws while the page is still loading
// yields an error object and is simply tried again.
Json UiSession::wait_for(const std::string& expression, std::chrono::milliseconds timeout) {
    Json value;
    bool seen = wait_until(
        [&] {
            value = execute("return (" + expression + ");");
            if (truthy(value)) return true;
            std::this_thread::sleep_for(50ms);
            return false;
        },
        timeout);
    return seen ? value : Json();
}

bool UiSession::reload(std::chrono::milliseconds timeout) {
    // The mark lives in the old document only, so its absence means the new one.
    execute("window.__corvantaBeforeReload = true; setTimeout(() => location.reload(), 0); return true;");
    // A finished load is not enough: the bridge object must exist and something must be rendered
    // under #root. A time-out gives null, which does not equal true.
    return wait_for(
               "!window.__corvantaBeforeReload && document.readyState === 'complete' && !!window.__corvanta"
               " && !!document.querySelector('#root *')",
               timeout) == Json(true);
}

// Dumping the name and the arguments as JSON makes them valid JavaScript literals, quotes
// included. A command that succeeds gives {"ok": value} and a rejected one {"err": text}; the key
// "error" is left to failures of the driver itself.
Json UiSession::invoke(const std::string& command, const Json& args) {
    return execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.__corvanta.invoke(" +
        json::dump(Json(command)) + ", " + json::dump(args) +
        ").then(v => done({ok: v}), e => done({err: String(e)}));");
}

Json UiSession::axe_violations() {
    // Read once per test process, on the first call.
    static const std::string axe =
        read_file(fs::path(CORVANTA_SOURCE_DIR) / "ui" / "node_modules" / "axe-core" / "axe.min.js");
    if (axe.empty()) return Json{{"error", "axe-core is not installed in ui/node_modules (scripts/ui.sh)"}};
    // Each page loads it once; a page loaded again needs it again.
    if (execute("return typeof window.axe === 'object';") != Json(true)) execute(axe + "\nreturn true;");
    // Each violation is cut down to its id, impact and node selectors, with a missing impact given
    // as "minor". An empty array means that none were found.
    return execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.axe.run(document, {resultTypes: ['violations']})"
        ".then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact || 'minor',"
        " nodes: v.nodes.map(n => n.target.join(' '))}))), e => done({error: String(e)}));");
}

std::vector<std::string> UiSession::window_handles() {
    std::vector<std::string> handles;
    if (failed()) return handles;
    auto r = client_->Get("/session/" + id_ + "/window/handles");
    if (!r) return handles;
    auto doc = json::parse_strict(r->body);
    // Indexing a missing "value" yields null, which fails the array test, so such a reply also
    // gives an empty list.
    if (!doc.ok() || !doc->is_object() || !(*doc)["value"].is_array()) return handles;
    for (const auto& h : (*doc)["value"])
        if (h.is_string()) handles.push_back(h.get<std::string>());
    return handles;
}

std::string UiSession::current_window() {
    if (failed()) return {};
    auto r = client_->Get("/session/" + id_ + "/window");
    if (!r) return {};
    auto doc = json::parse_strict(r->body);
    if (!doc.ok() || !doc->is_object() || !(*doc)["value"].is_string()) return {};
    return (*doc)["value"].get<std::string>();
}

bool UiSession::switch_to_window(const std::string& handle) {
    if (failed()) return false;
    // The driver answers a successful switch with null and a failed one with an error object.
    return post("/session/" + id_ + "/window", Json{{"handle", handle}}).is_null();
}

std::string UiSession::wait_for_other_window(const std::string& known, std::chrono::milliseconds timeout) {
    std::string other;
    wait_until(
        [&] {
            for (const auto& h : window_handles())
                if (h != known) other = h;
            return !other.empty();
        },
        timeout);
    return other;
}

// Saves the window's picture to png and answers its number of distinct colours, or 0 when no
// window with that title appears. The time-out applies to the search and to the painting
// separately, so a call can take about twice as long.
int window_screenshot(Desktop& desktop, const std::string& title, const fs::path& png,
                      std::chrono::milliseconds timeout) {
    std::string id;
    bool found = wait_until(
        [&] {
            // The search ignores case; the exact name picks the window.
            auto r = desktop.run("xdotool", {"search", "--onlyvisible", "--name", "^" + title + "$"}, {}, 10s);
            std::istringstream ids(r.status == 0 ? r.out : std::string());
            for (std::string candidate; std::getline(ids, candidate);) {
                auto name = desktop.run("xdotool", {"getwindowname", candidate}, {}, 10s);
                // xdotool ends the name with a line feed, so the comparison includes one.
                if (name.status == 0 && name.out == title + "\n") {
                    id = candidate;
                    return true;
                }
            }
            return false;
        },
        timeout);
    if (!found) return 0;
    // A window under another shows that one's pixels where they overlap.
    desktop.run("xdotool", {"windowraise", id}, {}, 10s);
    int colours = 0;
    // The page paints a moment after the window maps.
    wait_until(
        [&] {
            if (desktop.run("import", {"-window", id, png.string()}, {}, 20s).status != 0) return false;
            auto n = desktop.run("identify", {"-format", "%k", png.string()}, {}, 20s);
            colours = n.status == 0 ? std::atoi(n.out.c_str()) : 0;
            // A page still blank has very few colours, for example 1 for a plain background, so
            // the picture is taken again until there are at least 21. At the time-out the last
            // count is returned, which lets the caller judge it.
            return colours > 20;
        },
        timeout);
    return colours;
}

namespace {

// Finds the application's processes through /proc, and only those of this desktop: the command
// line must hold both marks and HOME must be this desktop's home folder. This keeps instances of
// tests running in parallel out of the list.
std::vector<pid_t> automation_instances(Desktop& desktop) {
    const std::string home = "HOME=" + (desktop.root() / "home").string();
    auto read = [](const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::ostringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/proc", ec)) {
        const std::string name = e.path().filename().string();
        // Process folders have purely numeric names; entries such as "self" are skipped.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmdline = read(e.path() / "cmdline");
        if (cmdline.find("corvanta") == std::string::npos || cmdline.find("--automation") == std::string::npos)
            continue;
        std::string environ = read(e.path() / "environ");
        std::replace(environ.begin(), environ.end(), '\0', '\n');
        // The line feeds on both sides make the whole entry match, so HOME=/a/home is not found in
        // HOME=/a/home2. An environment that cannot be read is empty and does not match.
        if (("\n" + environ).find("\n" + home + "\n") != std::string::npos) out.push_back(std::stoi(name));
    }
    return out;
}

}  // namespace

std::string program_under_test() {
    const char* other = std::getenv("CORVANTA_TEST_PROGRAM");
    // A variable set to an empty string counts as not set.
    return other && *other ? other : binary_path();
}

// Gives instances 60 seconds to end by themselves, then kills those left and waits up to 10 more.
// The result is true whenever none remain, even if some had to be killed.
bool wait_for_instances_to_end(Desktop& desktop) {
    if (wait_until([&] { return automation_instances(desktop).empty(); }, std::chrono::seconds(60))) return true;
    // The processes are listed again here, so those that ended since the last poll are not
    // signalled.
    for (pid_t pid : automation_instances(desktop)) ::kill(pid, SIGKILL);
    return wait_until([&] { return automation_instances(desktop).empty(); }, std::chrono::seconds(10));
}

}  // namespace corvanta::testing::frame
