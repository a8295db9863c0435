/*
 * Sends HTTP requests through libcurl, judges which URLs may be contacted, and encodes text for
 * URLs and forms. send makes one call of send_once per hop; send_once checks the request, sets up
 * a curl handle and runs the transfer. While it runs, libcurl calls on_header, on_body and
 * on_progress, which share one Transfer on send_once's stack and leave flags there that are turned
 * into the error text afterwards. An answer of any status, 404 included, is a result; errors stand
 * for refused requests, failed transfers and files that cannot be written.
 */
#include "util/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include "util/text.h"

namespace corvanta::http {

namespace {

// Setting up libcurl's global state may not be safe while other threads use the library, so
// call_once makes concurrent first callers wait for a single run. parse_url and send_once both
// call this before they touch libcurl.
void global_init() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string lower(std::string s) {
    // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
    // from 0x80 up would be where char is signed.
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

struct UrlParts {
    std::string scheme;
    std::string host;
};

std::optional<UrlParts> parse_url(const std::string& url) {
    global_init();
    std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), &curl_url_cleanup);
    if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
    UrlParts parts;
    char* part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK) return std::nullopt;
    parts.scheme = lower(part);
    // curl_url_get hands over an allocated string, so each part is copied and then freed here,
    // before the pointer is used again.
    curl_free(part);
    part = nullptr;
    if (curl_url_get(u.get(), CURLUPART_HOST, &part, 0) != CURLUE_OK) return std::nullopt;
    parts.host = lower(part);
    curl_free(part);
    return parts;
}

bool is_loopback_host(const std::string& host) {
    // libcurl keeps the brackets around an IPv6 host, hence "[::1]". The comparison is exact and
    // relies on parse_url having lower-cased the host.
    if (host == "localhost" || host == "[::1]") return true;
    // Dotted 127.x.x.x with four decimal parts only.
    if (host.rfind("127.", 0) != 0) return false;
    const auto parts = text::split(host, '.');
    // Names that merely begin like an address, such as "127.example.com", fail the digit test. The
    // tests run left to right: by the time stoi is reached the part has one to three digits, so it
    // can neither throw nor overflow.
    for (std::string_view part : parts)
        if (part.empty() || part.size() > 3 ||
            !std::all_of(part.begin(), part.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
            std::stoi(std::string(part)) > 255)
            return false;
    // A short form such as "127.1" has two parts and is not accepted.
    return parts.size() == 4;
}

// A CR or LF inside a method or header would end its line early, and the rest would be sent as a
// line of its own.
bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

// What the callbacks of one transfer share with send_once. It owns nothing: request and response
// are send_once's, and file is opened and closed there. A redirect hop gets a fresh one, so the
// byte count starts again at 0.
struct Transfer {
    const Request* request = nullptr;
    Response* response = nullptr;
    std::FILE* file = nullptr;
    std::uint64_t received = 0;
    // This flag and write_failed record why on_body stopped, since libcurl reports the same write
    // error for both.
    bool too_large = false;
    bool write_failed = false;
    // Start values that no real report has, so that the first report, even 0 of 0, reaches the
    // caller.
    std::uint64_t last_now = ~0ull, last_total = ~0ull;
    bool following = false;  // redirects are followed by the caller
    long status = 0;         // of the answer being received
};

// 300 and 304 are left out: they are handed to the caller as final answers.
bool is_redirect(long status) {
    return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    // Tested before anything is stored, so neither memory nor the file goes past the limit; a body
    // of exactly max_body_bytes passes. Returning a count other than n makes libcurl abort the
    // transfer.
    if (t->received + n > t->request->max_body_bytes) {
        t->too_large = true;
        return 0;
    }
    t->received += n;
    if (t->file) {
        if (std::fwrite(data, 1, n, t->file) != n) {
            t->write_failed = true;
            return 0;
        }
    } else {
        t->response->body.append(data, n);
    }
    return n;
}

// libcurl passes one whole header line per call, with its line end and without a terminating NUL,
// so the line is copied by length. Returning less than n would abort the transfer, so lines that
// are not understood still return n.
size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    std::size_t n = size * count;
    std::string line(data, n);
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
    // A new status line (after 100 Continue or a redirect) starts a new set.
    if (line.rfind("HTTP/", 0) == 0) {
        t->response->headers.clear();
        auto blank = line.find(' ');
        // The number after the first blank: "HTTP/1.1 302 Found" gives 302. on_progress needs it
        // while the body is still arriving.
        t->status = blank == std::string::npos ? 0 : std::atol(line.c_str() + blank + 1);
        return n;
    }
    auto colon = line.find(':');
    // The empty line that ends the headers has no colon and ends up here.
    if (colon == std::string::npos) return n;
    std::string name = lower(line.substr(0, colon));
    std::string value = line.substr(colon + 1);
    value.erase(0, value.find_first_not_of(" \t"));
    auto& slot = t->response->headers[name];
    // A repeated header is joined in order of arrival: "a" and then "b" become "a, b".
    slot = slot.empty() ? value : slot + ", " + value;
    return n;
}

// Runs during the transfer, often with unchanged numbers, which are not passed on. A nonzero
// return makes libcurl abort, which is how the caller's false ends a transfer.
int on_progress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t, curl_off_t) {
    auto* t = static_cast<Transfer*>(user);
    auto now = static_cast<std::uint64_t>(dlnow), total = static_cast<std::uint64_t>(dltotal);
    // A redirect's own short body is not what the caller asked for; only the
    // final answer's body counts.
    if (t->following && is_redirect(t->status) && t->response->headers.count("location")) return 0;
    if (now == t->last_now && total == t->last_total) return 0;
    t->last_now = now;
    t->last_total = total;
    return t->request->on_progress(now, total) ? 0 : 1;
}

// Makes exactly one request and does not follow redirects itself. A non-null redirect_url says
// that the caller will: it receives the absolute target, or "" when the answer names none, and
// redirect bodies are kept out of the progress reports.
Result<Response> send_once(const Request& request, std::string* redirect_url) {
    global_init();
    if (!is_allowed_url(request.url))
        return err("refused to send a request to " + request.url + ": only https:// or loopback http:// is allowed");
    // A colon in a name would move the border between name and value, so it is refused together
    // with line breaks and empty names.
    for (const auto& [name, value] : request.headers)
        if (name.empty() || has_line_break(name) || has_line_break(value) || name.find(':') != std::string::npos)
            return err("invalid request header");
    if (has_line_break(request.method) || request.method.empty()) return err("invalid request method");

    std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), &curl_easy_cleanup);
    if (!curl) return err("could not start a transfer");
    CURL* h = curl.get();
    Response response;
    Transfer t;
    t.request = &request;
    t.response = &response;
    t.following = redirect_url != nullptr;
    char error_buffer[CURL_ERROR_SIZE] = {0};

    curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    // Keeps libcurl from using signals for its time-outs, which matters in a program with several
    // threads.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    // Redirects must stay off here: libcurl would go to the next address without is_allowed_url
    // having seen it.
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    // 2 demands that the certificate names the host of the URL; VERIFYPEER alone checks just the
    // chain of trust.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, request.connect_timeout_ms);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, request.timeout_ms);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_buffer);
    // Loopback traffic never goes through a proxy from the environment.
    if (is_loopback_url(request.url)) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");

    // HEAD needs NOBODY and not just the method's name, otherwise libcurl would wait for a body
    // that does not come. GET is libcurl's default and needs no option.
    if (request.method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else if (request.method == "POST") {
        curl_easy_setopt(h, CURLOPT_POST, 1L);
    } else if (request.method != "GET") {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    // POST, PUT and PATCH take this path even when the body is empty, so that a length of 0 is
    // sent.
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT" || request.method == "PATCH") {
        // Setting POSTFIELDS turns the request into a POST, so a GET with a body needs its name
        // put back.
        if (request.method == "GET") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, "GET");
        // libcurl keeps this pointer and does not copy the bytes, so request.body has to stay
        // unchanged until the transfer ends. The explicit size lets the body hold NUL bytes.
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    }

    std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, &curl_slist_free_all);
    std::vector<std::string> lines;
    // In libcurl's notation "Name;" sends a header with an empty value, while "Name:" would remove
    // the header.
    for (const auto& [name, value] : request.headers) lines.push_back(value.empty() ? name + ";" : name + ": " + value);
    lines.push_back("Expect:");  // no 100-continue round trip
    for (const auto& line : lines) {
        // On failure the list so far is untouched and still owned by headers, so returning frees
        // it. On success the result may be the same list, so ownership is released before reset,
        // which would otherwise free it.
        curl_slist* head = curl_slist_append(headers.get(), line.c_str());
        if (!head) return err("could not start a transfer");
        (void)headers.release();
        headers.reset(head);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    // Stops early when the announced length is already too large; on_body covers answers that
    // announce no length.
    curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    if (request.on_progress) {
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
    }

    std::filesystem::path part;
    if (request.download_to) {
        // The body goes to a neighbour of the target first, so the target keeps its old contents
        // until the whole body has arrived.
        part = request.download_to->string() + ".part";
        t.file = std::fopen(part.c_str(), "wb");
        if (!t.file) return err("cannot write " + part.string());
    }

    CURLcode rc = curl_easy_perform(h);
    if (t.file) {
        // Closing flushes what stdio still buffers, so a full disk may show up only here.
        if (std::fclose(t.file) != 0) t.write_failed = true;
        t.file = nullptr;
    }
    std::string failure;
    // The flags come before rc, because a transfer stopped by on_body also ends with a curl error
    // whose text would hide the real reason.
    if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED)
        failure = "response body exceeds " + std::to_string(request.max_body_bytes) + " bytes";
    else if (t.write_failed)
        failure = "cannot write " + part.string();
    else if (rc != CURLE_OK)
        failure = error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
    if (!failure.empty()) {
        if (request.download_to) {
            std::error_code ec;
            std::filesystem::remove(part, ec);
        }
        return err(failure);
    }
    if (request.download_to) {
        std::error_code ec;
        // The status plays no part here: the body of a 404 is moved to the target as well.
        std::filesystem::rename(part, *request.download_to, ec);
        if (ec) {
            std::filesystem::remove(part, ec);
            return err("cannot write " + request.download_to->string());
        }
    }
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.reason = reason_phrase(response.status);
    char* location = nullptr;
    curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
    // The string belongs to the curl handle and is copied before the handle is cleaned up on
    // return.
    if (redirect_url) *redirect_url = location ? location : "";
    return response;
}

}  // namespace

Result<Response> send(const Request& request) {
    if (!request.follow_redirects) return send_once(request, nullptr);
    // Redirects are followed here so that each hop passes the URL check.
    Request hop = request;
    // Counts requests, not redirects: the first one plus up to ten hops. If the eleventh answer is
    // a redirect too, the loop ends in the error.
    for (int i = 0; i <= 10; ++i) {
        std::string location;
        auto response = send_once(hop, &location);
        if (!response.ok()) return response;
        long s = response->status;
        if (!is_redirect(s) || location.empty()) return response;
        hop.url = location;
        // A 303 asks for the result with GET, and a POST answered by 301 or 302 is changed
        // likewise; 307 and 308 repeat the method and the body.
        if (s == 303 || ((s == 301 || s == 302) && hop.method == "POST")) {
            hop.method = "GET";
            hop.body.clear();
        }
    }
    return err("too many redirects");
}

bool is_loopback_url(const std::string& url) {
    auto parts = parse_url(url);
    return parts && (parts->scheme == "http" || parts->scheme == "https") && is_loopback_host(parts->host);
}

// The gate send_once applies to each hop: https to any host, plain http to loopback, nothing else.
bool is_allowed_url(const std::string& url) {
    auto parts = parse_url(url);
    if (!parts) return false;
    if (parts->scheme == "https") return !parts->host.empty();
    return parts->scheme == "http" && is_loopback_host(parts->host);
}

// Derived from the number and not from the status line, because HTTP/2 sends no phrase.
std::string reason_phrase(long status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 102: return "Processing";
        case 103: return "Early Hints";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 203: return "Non-Authoritative Information";
        case 204: return "No Content";
        case 205: return "Reset Content";
        case 206: return "Partial Content";
        case 207: return "Multi-Status";
        case 208: return "Already Reported";
        case 226: return "IM Used";
        case 300: return "Multiple Choices";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 305: return "Use Proxy";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 402: return "Payment Required";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 406: return "Not Acceptable";
        case 407: return "Proxy Authentication Required";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Payload Too Large";
        case 414: return "URI Too Long";
        case 415: return "Unsupported Media Type";
        case 416: return "Range Not Satisfiable";
        case 417: return "Expectation Failed";
        case 418: return "I'm a teapot";
        case 421: return "Misdirected Request";
        case 422: return "Unprocessable Entity";
        case 423: return "Locked";
        case 424: return "Failed Dependency";
        case 425: return "Too Early";
        case 426: return "Upgrade Required";
        case 428: return "Precondition Required";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 451: return "Unavailable For Legal Reasons";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        case 505: return "HTTP Version Not Supported";
        case 506: return "Variant Also Negotiates";
        case 507: return "Insufficient Storage";
        case 508: return "Loop Detected";
        case 510: return "Not Extended";
        case 511: return "Network Authentication Required";
        default: return "";
    }
}

std::string status_text(long status) {
    std::string reason = reason_phrase(status);
    return reason.empty() ? std::to_string(status) : std::to_string(status) + " " + reason;
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "é" (C3 A9) gives "%C3%A9".
// The unsigned type keeps c >> 4 within 0 to 15 as an index into kHex.
std::string url_encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (alnum || c == '-' || c == '.' || c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0x0f]);
        }
    }
    return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& fields) {
    std::string out;
    for (const auto& [name, value] : fields) {
        // Even an empty name with an empty value adds "=", so out is empty for the first field
        // alone. The fields "a b" = "1&2" and "c" = "" give "a%20b=1%262&c="; a space becomes %20,
        // not "+".
        if (!out.empty()) out.push_back('&');
        out += url_encode(name) + "=" + url_encode(value);
    }
    return out;
}

}  // namespace corvanta::http
