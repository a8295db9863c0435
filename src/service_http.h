// Small shared pieces of the requests to the identity and cloud services:
// strict reading of answer records, status texts, bearer-token JSON requests.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "util/http.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta::service {

// A parser's reason without the echo of the text it read ("last read: ..."),
// which may hold a token.
std::string parser_reason(const std::string& what);

// Parses an answer body that must be a JSON object (repeated keys refused).
Result<json::Json> parse_object(std::string_view body);

// Field readers of a JSON object; errors name the field, never its value.
Result<std::string> required_text(const json::Json& object, const char* key);
Result<bool> required_bool(const json::Json& object, const char* key);
Result<const json::Json*> required_object(const json::Json& object, const char* key);
// Absent or null: nullopt.
Result<std::optional<std::string>> optional_text(const json::Json& object, const char* key);

// "404 Not Found", or "599 <unknown status code>" for a code without a phrase.
std::string status_display(long status);

inline bool is_success(long status) { return status >= 200 && status <= 299; }

// How long a request may take to connect and in all (the HTTP client's defaults).
struct RequestTimeouts {
    long connect_ms = http::Request{}.connect_timeout_ms;
    long total_ms = http::Request{}.timeout_ms;
};

// Sends a JSON body with "Authorization: Bearer <token>". Follows no
// redirect, and the HTTP client refuses plain http except to loopback hosts,
// so the token goes nowhere else.
Result<http::Response> send_json_with_token(const std::string& method, const std::string& url, const std::string& token,
                                            std::string body, RequestTimeouts timeouts = {});

}  // namespace corvanta::service
