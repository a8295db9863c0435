/*
 * Serves a loopback port from one background thread and keeps a copy of the requests it handles.
 * Each installed handler is wrapped so that the request is stored before the handler runs, so a
 * test that has its response can already find the request in the list. Server threads write the
 * list while the test reads it, so a mutex guards it and readers get copies.
 */
#include "support/recording_server.h"

#include <strings.h>

namespace corvanta::testing {

std::string RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return "";
}

bool RecordedRequest::has_header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return true;
    return false;
}

RecordingServer::RecordingServer() { port_ = server_.bind_to_any_port("127.0.0.1"); }

// The listen loop returns only after stop(), so joining first would block for good. A server that
// was never started has no thread to join.
RecordingServer::~RecordingServer() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
}

void RecordingServer::record(const httplib::Request& req) {
    RecordedRequest r{req.method, req.path, {}, req.body};
    for (const auto& [key, value] : req.headers) r.headers.emplace(key, value);
    std::lock_guard lock(mutex_);
    requests_.push_back(std::move(r));
}

void RecordingServer::on(const std::string& pattern, Handler handler) {
    // The closure holds its own copy of the handler. A request that matches no installed pattern
    // never reaches it and so is not recorded.
    auto wrapped = [this, handler](const httplib::Request& req, httplib::Response& res) {
        record(req);
        handler(req, res);
    };
    server_.Get(pattern, wrapped);
    server_.Post(pattern, wrapped);
    server_.Put(pattern, wrapped);
    server_.Delete(pattern, wrapped);
}

void RecordingServer::start() {
    // The socket listens from bind on, so requests queue until the loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
}

std::string RecordingServer::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::vector<RecordedRequest> RecordingServer::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t RecordingServer::count() const {
    std::lock_guard lock(mutex_);
    return requests_.size();
}

}  // namespace corvanta::testing
