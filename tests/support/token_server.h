// A scripted loopback HTTP server standing in for the cloud service, and small
// helpers for the agent mode, token and session suites.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.h"
#include "logger.h"
#include "support/storage_support.h"
#include "support/support.h"

namespace corvanta::testing {

struct SeenRequest {
    std::string method;
    std::string path;
    std::string body;
    std::map<std::string, std::string> headers;  // names lower-cased
};

// Listens on 127.0.0.1 with a port chosen by the system. Every request is
// recorded and then answered by the handler.
class TokenServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit TokenServer(Handler handler);
    ~TokenServer();

    std::string base_url() const;
    std::vector<SeenRequest> requests() const;
    int count() const { return count_.load(); }

    // For handlers that must hang: blocks until the server is torn down (at
    // most max_ms).
    void hang(int max_ms = 10000);

private:
    httplib::Server server_;
    Handler handler_;
    std::thread thread_;
    int port_ = 0;
    std::atomic<int> count_{0};
    mutable std::mutex mutex_;
    std::condition_variable released_cv_;
    bool released_ = false;
    std::vector<SeenRequest> seen_;
};

// Messages of one target (and level, when given) from a LogCapture.
std::vector<std::string> target_messages(const LogCapture& logs, const std::string& target,
                                         std::optional<logger::Level> level = std::nullopt);
// Every captured message, joined by line feeds.
std::string log_text(const LogCapture& logs);

// Runs one command of a module (given its registration function) and waits for
// the reply.
Reply call_module_command(const std::function<void(Dispatcher&)>& register_fn, App& app, const std::string& name,
                          const json::Json& args = json::Json::object());

// A test with its own App over temp folders and direct access to its store
// file.
class StoreFileTest : public ::testing::Test {
protected:
    TestApp t;
    App& app() { return *t.app; }
    fs::path store_file() { return app().paths().store_file(); }
    // Writes the store file by hand before the store first opens it, in a
    // layout the store never writes itself, so a rewrite is visible.
    void seed(const std::string& text) { write_file(store_file(), text); }
    json::Json on_disk() { return *json::parse_strict(read_file(store_file())); }
};

}  // namespace corvanta::testing
