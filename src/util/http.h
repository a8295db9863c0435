// HTTP client over libcurl: TLS with certificate checks against the system
// store, proxies from the environment, connect and total time-outs, no
// redirects unless asked. Plain http:// only to loopback hosts.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "util/result.h"

namespace corvanta::http {

struct Request {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    long connect_timeout_ms = 10000;
    long timeout_ms = 30000;
    bool follow_redirects = false;  // never for requests that carry a token
    // Called with bytes received so far and the total (0 when unknown);
    // returning false aborts the transfer.
    std::function<bool(std::uint64_t received, std::uint64_t total)> on_progress;
    // When set, the body is streamed to this file instead of memory.
    std::optional<std::filesystem::path> download_to;
    std::uint64_t max_body_bytes = 64ull * 1024 * 1024;
};

struct Response {
    long status = 0;
    std::string reason;                          // the standard reason phrase of status ("Not Found")
    std::map<std::string, std::string> headers;  // names lower-cased
    std::string body;
};

// Sends a request. Refuses a URL that is not https:// or http:// to a loopback
// host ("127.x.x.x", "localhost", "[::1]") before anything is sent. The error
// text is the transport's reason ("Operation timed out after ...").
Result<Response> send(const Request& request);

bool is_allowed_url(const std::string& url);
bool is_loopback_url(const std::string& url);

// "Not Found" for 404, "" for an unknown code.
std::string reason_phrase(long status);
// "404 Not Found" (or "599" alone for an unknown code).
std::string status_text(long status);

std::string url_encode(std::string_view text);  // RFC 3986 unreserved kept
std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace corvanta::http
