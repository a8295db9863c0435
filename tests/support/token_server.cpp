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
            seen.headers[lower] = value;
        }
        {
            std::lock_guard lock(mutex_);
            seen_.push_back(std::move(seen));
        }
        ++count_;
        handler_(req, res);
    };
    server_.Get(".*", respond);
    server_.Post(".*", respond);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    for (int i = 0; i < 500 && !server_.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
}

TokenServer::~TokenServer() {
    {
        std::lock_guard lock(mutex_);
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
    released_cv_.wait_for(lock, std::chrono::milliseconds(max_ms), [this] { return released_; });
}

LogCapture::LogCapture() {
    logger::set_forwarder([this](logger::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(target), std::string(message)});
    });
}

LogCapture::~LogCapture() { logger::set_forwarder(nullptr); }

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(const std::string& target) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.target == target) out.push_back(r.message);
    return out;
}

std::vector<std::string> LogCapture::messages(const std::string& target, logger::Level level) const {
    std::vector<std::string> out;
    for (const auto& r : records())
        if (r.target == target && r.level == level) out.push_back(r.message);
    return out;
}

std::string LogCapture::all_text() const {
    std::string out;
    for (const auto& r : records()) out += r.message + "\n";
    return out;
}

namespace {
class InlineRuntime : public TaskRuntime {
public:
    void spawn(std::function<void()> task) override { task(); }
};
}  // namespace

Reply call_command(const std::function<void(Dispatcher&)>& register_fn, App& app, const std::string& name,
                   const json::Json& args) {
    Dispatcher dispatcher(std::make_shared<InlineRuntime>());
    register_fn(dispatcher);
    std::optional<Reply> reply;
    Call call{name, Args(name, args), "main", [&](Reply r) { reply.emplace(std::move(r)); }};
    if (!dispatcher.dispatch(app, std::move(call))) return err("not handled: " + name);
    if (!reply) return err("no reply: " + name);
    return std::move(*reply);
}

}  // namespace corvanta::testing
