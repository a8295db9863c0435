// A loopback HTTP server on 127.0.0.1 (port 0) that records every request and
// answers through handlers the test installs.
#pragma once

#include <httplib.h>

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace corvanta::testing {

struct RecordedRequest {
    std::string method;
    std::string path;
    std::multimap<std::string, std::string> headers;  // as httplib gives them
    std::string body;

    // The first header value with that name (case-insensitive), or "".
    std::string header(const std::string& name) const;
    bool has_header(const std::string& name) const;
};

class RecordingServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

    RecordingServer();
    ~RecordingServer();
    RecordingServer(const RecordingServer&) = delete;
    RecordingServer& operator=(const RecordingServer&) = delete;

    // Answers every method on a path pattern (httplib regex).
    void on(const std::string& pattern, Handler handler);
    // Starts listening; call after the handlers are set.
    void start();

    std::string base_url() const;  // "http://127.0.0.1:<port>"
    std::vector<RecordedRequest> requests() const;
    std::size_t count() const;

private:
    void record(const httplib::Request& req);

    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<RecordedRequest> requests_;
};

}  // namespace corvanta::testing
