/*
 * Runs a loopback server from construction to destruction, passing GET, POST and PUT requests on
 * any path to one handler after recording them. The constructor returns once the listen loop runs
 * or a short wait is over. A handler may block in hang(), which the destructor releases before it
 * stops the server. The mutex guards both the recorded requests and the release flag.
 */
#include "token_server.h"

#include <algorithm>
#include <cctype>
#include <chrono>

namespace corvanta::testing {

TokenServer::TokenServer(Handler handler) : handler_(std::move(handler)) {
    auto respond = [this](const httplib::Request& req, httplib::Response& res) {
        SeenRequest seen{req.method, req.path, req.body, {}};
        for (const auto& [name, value] : req.headers) {
            std::string lower = name;
            std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
            // A header sent more than once keeps its last value, since the names are map keys.
            seen.headers[lower] = value;
        }
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        // Counted after the request is stored, so a test that reads a count of n finds at least n
        // requests in the list.
        ++count_;
        handler_(req, res);
    };
    server_.Get(".*", respond);
    server_.Post(".*", respond);
    server_.Put(".*", respond);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // Polls up to 500 times at 2 ms, about one second, so that the server is normally running when
    // the test sends its first request.
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TokenServer::~TokenServer() {
    {
        std::lock_guard lock(mutex_);
        // Hanging handlers are let go before the join; the listen thread waits for its workers and
        // would otherwise be held until their time-outs.
        released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

std::string TokenServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<SeenRequest> TokenServer::requests() const {
    std::lock_guard lock(mutex_);
    return seen_;
}

void TokenServer::hang(int max_ms) {
    std::unique_lock lock(mutex_);
    // The flag stays set, so a handler that arrives here after the release returns at once.
    released_cv_.wait_for(lock, std::chrono::milliseconds(max_ms), [this] { return released_; });
}

std::vector<std::string> target_messages(const LogCapture& logs, const std::string& target,
                                         std::optional<logger::Level> level) {
    std::vector<std::string> out;
    for (const auto& r : logs.records())
        if (r.target == target && (!level || r.level == *level)) out.push_back(r.message);
    return out;
}

std::string log_text(const LogCapture& logs) {
    std::string out;
    for (const auto& r : logs.records()) out += r.message + "\n";
    return out;
}

Reply call_module_command(const std::function<void(Dispatcher&)>& register_fn, App& app, const std::string& name,
                          const json::Json& args) {
    // A fresh dispatcher holds only the commands that register_fn adds, so a name from another
    // module is answered as not handled.
    Dispatcher dispatcher;
    register_fn(dispatcher);
    return call_command(dispatcher, app, name, args);
}

}  // namespace corvanta::testing
