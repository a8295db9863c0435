/*
 * Sends real requests through http::send to a server on the loopback interface and checks what
 * comes back, what is refused and what lands on disk. The fixture registers its routes, starts the
 * server and hands out requests aimed at it, which the tests then adjust. Its handlers count every
 * request that reaches them, so a test can prove that a refused request never left the client. The
 * timeout tests do without the fixture, and the URL and encoding tests need no server at all.
 */
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include "support/loopback_server.h"
#include "support/support.h"
#include "util/http.h"

using namespace corvanta;
namespace ct = corvanta::testing;

namespace {

class HttpTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The reply carries the request back: method and body in the content, selected headers
        // under X- names. The request's Content-Type needs its own name because the reply has a
        // Content-Type of its own.
        auto echo = [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            res.set_header("X-Method", req.method);
            res.set_header("X-Seen", req.get_header_value("X-Test"));
            res.set_header("X-Content-Type", req.get_header_value("Content-Type"));
            res.set_content(req.method + ":" + req.body, "text/plain");
        };
        server.server.Get("/echo", echo);
        server.server.Post("/echo", echo);
        server.server.Put("/echo", echo);
        server.server.Patch("/echo", echo);
        server.server.Delete("/echo", echo);
        server.server.Get("/status/(\\d+)", [this](const httplib::Request& req, httplib::Response& res) {
            ++hits;
            res.status = std::stoi(req.matches[1]);
            res.set_content("status body", "text/plain");
        });
        server.server.Get("/redirect", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_redirect("/echo", 302);
        });
        // A 303 tells the client to fetch the target with GET, whatever method was used first.
        server.server.Post("/see-other", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_redirect("/echo", 303);
        });
        server.server.Get("/redirect-away", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_redirect("http://example.com/stolen", 302);
        });
        server.server.Get("/big", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_content(big_body(), "application/octet-stream");
        });
        // httplib adds a header on each call instead of replacing it, so the reply has two X-Many
        // lines.
        server.server.Get("/dup", [this](const httplib::Request&, httplib::Response& res) {
            ++hits;
            res.set_header("X-Many", "a");
            res.set_header("X-Many", "b");
            res.set_content("", "text/plain");
        });
        // Started last, so that no request can arrive before its route exists.
        server.start();
    }

    static std::string big_body() {
        // 1048593 bytes, an odd length that no even buffer size divides. The contents repeat only
        // every 251 bytes, so a chunk lost, doubled or moved by a power of two changes the result;
        // the pattern includes NUL bytes.
        std::string body(1024 * 1024 + 17, '\0');
        for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 31 % 251);
        return body;
    }

    http::Request get(const std::string& path) {
        http::Request r;
        r.url = server.url(path);
        r.timeout_ms = 10000;
        return r;
    }

    ct::LoopbackServer server;
    // Atomic because the handlers run on the server's threads while the test reads it.
    std::atomic<int> hits{0};
};

}  // namespace

TEST_F(HttpTest, MethodsHeadersAndBodies) {
    for (std::string method : {"GET", "POST", "PUT", "PATCH", "DELETE"}) {
        auto req = get("/echo");
        req.method = method;
        // The control byte and the line feed must arrive unchanged; the echo would show a body cut
        // or translated on the way.
        req.body = method == "GET" ? "" : "payload \x01\n";
        req.headers = {{"X-Test", "value " + method}, {"Content-Type", "application/x-test"}};
        auto res = http::send(req);
        ASSERT_TRUE(res.ok()) << method << ": " << res.error();
        EXPECT_EQ(res->status, 200);
        EXPECT_EQ(res->reason, "OK");
        EXPECT_EQ(res->body, method + ":" + req.body);
        // Names are looked up in lower case although the server sent "X-Method".
        EXPECT_EQ(res->headers["x-method"], method);
        EXPECT_EQ(res->headers["x-seen"], "value " + method);
        EXPECT_EQ(res->headers["content-type"], "text/plain");
        if (method != "GET") {
            EXPECT_EQ(res->headers["x-content-type"], "application/x-test");
        }
    }
    auto head = get("/echo");
    // httplib answers HEAD from the GET route but sends no body, so the client must not wait for
    // the announced length.
    head.method = "HEAD";
    auto res = http::send(head);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "");

    auto dup = http::send(get("/dup"));
    ASSERT_TRUE(dup.ok());
    EXPECT_EQ(dup->headers["x-many"], "a, b");
}

TEST_F(HttpTest, StatusAndReason) {
    for (long code : {201L, 404L, 418L, 500L, 503L}) {
        auto res = http::send(get("/status/" + std::to_string(code)));
        ASSERT_TRUE(res.ok()) << res.error();
        EXPECT_EQ(res->status, code);
        EXPECT_EQ(res->reason, http::reason_phrase(code));
        EXPECT_EQ(res->body, "status body");
    }
    EXPECT_EQ(http::reason_phrase(404), "Not Found");
    EXPECT_EQ(http::reason_phrase(305), "Use Proxy");
    EXPECT_EQ(http::reason_phrase(207), "Multi-Status");
    // An unknown code has no phrase, and status_text then gives the bare number without a trailing
    // blank.
    EXPECT_EQ(http::reason_phrase(599), "");
    EXPECT_EQ(http::status_text(404), "404 Not Found");
    EXPECT_EQ(http::status_text(599), "599");
}

TEST_F(HttpTest, RedirectsOnlyWhenAsked) {
    auto res = http::send(get("/redirect"));
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 302);
    EXPECT_EQ(res->reason, "Found");
    EXPECT_EQ(res->headers["location"], "/echo");
    // One hit means that /echo was not fetched behind the caller's back.
    EXPECT_EQ(hits.load(), 1);

    auto follow = get("/redirect");
    follow.follow_redirects = true;
    res = http::send(follow);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "GET:");

    auto post = get("/see-other");
    post.method = "POST";
    post.body = "x";
    post.follow_redirects = true;
    res = http::send(post);
    ASSERT_TRUE(res.ok());
    // The body "x" is gone along with the POST; repeating the original request would have given
    // "POST:x".
    EXPECT_EQ(res->body, "GET:");

    // A followed redirect to plain http:// elsewhere is refused like any other.
    auto away = get("/redirect-away");
    away.follow_redirects = true;
    res = http::send(away);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().find("refused"), std::string::npos) << res.error();
}

TEST_F(HttpTest, NonLoopbackPlainHttpIsRefusedBeforeSending) {
    // Even a proxy from the environment (our server) must see nothing.
    ct::ScopedEnv proxy("http_proxy", server.url("/").c_str());
    ct::ScopedEnv proxy2("HTTP_PROXY", server.url("/").c_str());
    ct::ScopedEnv all("ALL_PROXY", server.url("/").c_str());
    for (const char* url : {"http://example.com/", "http://127.0.0.1.example.com/", "http://localhost@example.com/",
                            "http://10.0.0.1/", "ftp://127.0.0.1/", "file:///etc/passwd", "gopher://localhost/",
                            "http://example.com#@127.0.0.1/", "not a url", ""}) {
        http::Request r;
        r.url = url;
        auto res = http::send(r);
        ASSERT_FALSE(res.ok()) << url;
        EXPECT_NE(res.error().find("refused"), std::string::npos) << url << ": " << res.error();
    }
    // The server stands behind the proxy variables too, so zero rules out a direct request as well
    // as a proxied one.
    EXPECT_EQ(hits.load(), 0);

    // Loopback requests bypass the proxy.
    ct::ScopedEnv dead("http_proxy", "http://127.0.0.1:1/");
    // Going through the proxy on port 1 would not bring back this echo.
    auto res = http::send(get("/echo"));
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->body, "GET:");
}

TEST(HttpUrls, AllowedAndLoopback) {
    struct Case {
        const char* url;
        bool allowed, loopback;
    } cases[] = {
        {"https://example.com/path?q=1", true, false},
        {"HTTPS://Example.COM/", true, false},
        {"http://127.0.0.1:8080/x", true, true},
        {"http://127.1.2.3/", true, true},
        {"http://localhost/", true, true},
        {"http://LOCALHOST:9/", true, true},
        {"http://[::1]:80/", true, true},
        {"https://localhost/", true, true},
        {"http://127.0.0.1.evil.com/", false, false},
        {"http://128.0.0.1/", false, false},
        {"http://127.0.0.256/", false, false},
        {"http://user:pw@example.com/", false, false},
        {"ws://127.0.0.1/", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(http::is_allowed_url(c.url), c.allowed) << c.url;
        EXPECT_EQ(http::is_loopback_url(c.url), c.loopback) << c.url;
    }
}

TEST_F(HttpTest, HeaderInjectionIsRejected) {
    auto req = get("/echo");
    // Written out as it is, this value would end its line and start a second header; the colon in
    // the name below would move the border between name and value.
    req.headers = {{"X-Test", "a\r\nX-Evil: 1"}};
    EXPECT_FALSE(http::send(req).ok());
    req.headers = {{"X-Bad:Name", "a"}};
    EXPECT_FALSE(http::send(req).ok());
    EXPECT_EQ(hits.load(), 0);
}

TEST(HttpTimeout, ServerThatNeverAnswers) {
    // A listening socket that never accepts: the connect succeeds, no reply comes.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 from the initialiser, so bind lets the kernel pick a free one.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof addr;
    // Reads back the port that was picked, in network byte order, hence the ntohs below.
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    http::Request r;
    r.url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/";
    r.timeout_ms = 300;
    auto res = http::send(r);
    // Closed ahead of the checks, since a failing ASSERT returns at once and would leave the
    // socket open.
    close(fd);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().find("timed out"), std::string::npos) << res.error();
}

TEST(HttpTimeout, ConnectionRefused) {
    http::Request r;
    r.url = "http://127.0.0.1:1/";
    auto res = http::send(r);
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(res.error().empty());
}

TEST_F(HttpTest, DownloadToFileWithProgress) {
    ct::TempDir dir;
    auto req = get("/big");
    req.download_to = dir / "out.bin";
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    req.on_progress = [&](std::uint64_t received, std::uint64_t total) {
        // True lets the transfer go on; the next test returns false to stop it.
        seen.emplace_back(received, total);
        return true;
    };
    auto res = http::send(req);
    ASSERT_TRUE(res.ok()) << res.error();
    EXPECT_EQ(res->status, 200);
    // The bytes went to the file only, which appears under its final name with no ".part" left
    // beside it.
    EXPECT_EQ(res->body, "");
    EXPECT_EQ(ct::read_file(dir / "out.bin"), big_body());
    EXPECT_FALSE(fs::exists(dir / "out.bin.part"));
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().first, big_body().size());
    EXPECT_EQ(seen.back().second, big_body().size());
    // Equal neighbours are fine, a count that falls is not.
    for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_GE(seen[i].first, seen[i - 1].first);
}

TEST_F(HttpTest, ProgressCanAbortAndLeavesNoFile) {
    ct::TempDir dir;
    auto req = get("/big");
    req.download_to = dir / "out.bin";
    // Agrees while nothing has arrived and stops at the first bytes, so the abort hits a transfer
    // under way.
    req.on_progress = [](std::uint64_t received, std::uint64_t) { return received == 0; };
    auto res = http::send(req);
    ASSERT_FALSE(res.ok());
    EXPECT_FALSE(fs::exists(dir / "out.bin"));
    EXPECT_FALSE(fs::exists(dir / "out.bin.part"));
}

TEST_F(HttpTest, MaxBodySize) {
    auto req = get("/big");
    req.max_body_bytes = 1000;
    auto res = http::send(req);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error(), "response body exceeds 1000 bytes");

    ct::TempDir dir;
    // The limit of 1000 is still set in req and holds for a download to a file too.
    req.download_to = dir / "f";
    EXPECT_FALSE(http::send(req).ok());
    EXPECT_FALSE(fs::exists(dir / "f"));

    req = get("/big");
    // The limit is inclusive: a body of exactly this size passes.
    req.max_body_bytes = big_body().size();
    res = http::send(req);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(res->body.size(), big_body().size());
}

TEST(HttpEncoding, UrlAndForm) {
    EXPECT_EQ(http::url_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(http::url_encode("a b&c=d/e?f+g%"), "a%20b%26c%3Dd%2Fe%3Ff%2Bg%25");
    // Encoding works on bytes, so one letter of two UTF-8 bytes gives two escapes.
    EXPECT_EQ(http::url_encode("\xc3\xa9"), "%C3%A9");
    // The explicit length keeps the NUL, which would otherwise end the string.
    EXPECT_EQ(http::url_encode(std::string("\0", 1)), "%00");
    // Pairs keep their order, a blank becomes %20 and not "+", and an empty value still leaves
    // "e=".
    EXPECT_EQ(http::form_encode({{"grant_type", "authorization_code"}, {"code", "a/b c"}, {"e", ""}}),
              "grant_type=authorization_code&code=a%2Fb%20c&e=");
    EXPECT_EQ(http::form_encode({}), "");
}
