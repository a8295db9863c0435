/*
 * Reads service answers strictly and sends requests that carry a bearer token. parse_object yields
 * the object; the field readers then check one key each and return its value or an error that
 * names the key, so a caller can stop at the first bad field. send_json_with_token only builds and
 * sends the request: judging the status and reading the body are left to its caller.
 */
#include "service_http.h"

#include "logger.h"

namespace corvanta::service {

std::string parser_reason(const std::string& what) {
    std::string reason = what;
    if (reason.starts_with("[json.exception.")) {
        auto close = reason.find("] ");
        if (close != std::string::npos) reason = reason.substr(close + 2);
    }
    // Drops the echo and all that follows it: of "invalid literal; last read: 'x'; expected string
    // literal" only "invalid literal" stays.
    auto echo = reason.find("; last read:");
    if (echo != std::string::npos) reason = reason.substr(0, echo);
    return reason;
}

Result<json::Json> parse_object(std::string_view body) {
    auto parsed = json::parse_strict(body);
    if (!parsed.ok()) return err(parser_reason(parsed.error()));
    if (!parsed->is_object()) return err("invalid type: expected a JSON object");
    return parsed;
}

Result<std::string> required_text(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_string()) return err(std::string("invalid type for `") + key + "`: expected a string");
    return it->get<std::string>();
}

Result<bool> required_bool(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return err(std::string("missing field `") + key + "`");
    // Nothing is converted: 1 or "true" is refused.
    if (!it->is_boolean()) return err(std::string("invalid type for `") + key + "`: expected a boolean");
    return it->get<bool>();
}

Result<const json::Json*> required_object(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return err(std::string("missing field `") + key + "`");
    if (!it->is_object()) return err(std::string("invalid type for `") + key + "`: expected an object");
    // Points into the caller's object, which must outlive the pointer and stay unchanged while it
    // is used.
    return &*it;
}

Result<std::optional<std::string>> optional_text(const json::Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::optional<std::string>();
    // Only absence and null count as not given; a value of another type is still an error.
    if (!it->is_string()) return err(std::string("invalid type for `") + key + "`: expected a string");
    return std::optional<std::string>(it->get<std::string>());
}

std::string status_display(long status) {
    std::string phrase = http::reason_phrase(status);
    return std::to_string(status) + " " + (phrase.empty() ? "<unknown status code>" : phrase);
}

Result<http::Response> send_json_with_token(const std::string& method, const std::string& url, const std::string& token,
                                            std::string body, RequestTimeouts timeouts) {
    // Done before the request is built, so the logger has the token before anything about this
    // request can be logged.
    logger::register_secret(token);
    http::Request request;
    request.method = method;
    request.url = url;
    request.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "application/json"}};
    request.body = std::move(body);
    // A 3xx answer then comes back as the response itself, and is_success, which takes 200 to 299,
    // counts it as a failure.
    request.follow_redirects = false;
    request.connect_timeout_ms = timeouts.connect_ms;
    request.timeout_ms = timeouts.total_ms;
    return http::send(request);
}

}  // namespace corvanta::service
