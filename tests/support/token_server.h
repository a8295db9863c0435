// A scripted loopback HTTP server standing in for the cloud service, a log
// recorder, and a way to call a command body synchronously.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib.h"
#include "logger.h"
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

// Records every log record while it lives.
class LogCapture {
public:
    struct Record {
        logger::Level level;
        std::string target;
        std::string message;
    };
    LogCapture();
    ~LogCapture();
    std::vector<Record> records() const;
    // Messages of one target (and level, when given).
    std::vector<std::string> messages(const std::string& target) const;
    std::vector<std::string> messages(const std::string& target, logger::Level level) const;
    // Every message joined by line feeds.
    std::string all_text() const;

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Runs one command through a dispatcher whose tasks run inline, and returns
// its reply.
Reply call_command(const std::function<void(Dispatcher&)>& register_fn, App& app, const std::string& name,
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
