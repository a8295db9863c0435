/*
 * These helpers make the inputs of real-window tests and watch the results. Claims become an
 * unsigned token, tokens become a JSON token set, and the set becomes the answer of a fake
 * identity endpoint. The environment helpers write into the Desktop, and start_on_page adds the
 * page address before it starts the program, so other settings have to be made before that call.
 * wait_text then polls the page through a UiSession.
 */
#include "support/window_support.h"

#include <cstdint>
#include <filesystem>
#include <vector>

#include "support/frame_harness.h"
#include "util/crypto.h"
#include "util/json.h"

namespace corvanta::testing::frame {

namespace {

// Runs before any test's main: the test binary re-executes itself inside the
// desktop session once (a listing of the tests runs without one).
[[maybe_unused]] const bool session = (ensure_desktop_session(), true);

}  // namespace

std::string quoted(const std::string& s) { return json::dump(json::Json(s)); }

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search goes on one place after the last start, not after its end, so "aa" is found twice
    // in "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

std::string b64url(const std::string& s) {
    return crypto::base64url_encode(std::vector<std::uint8_t>(s.begin(), s.end()));
}

std::string unsigned_token(const json::Json& claims) {
    return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".c2ln";
}

std::string ada_id_token() {
    json::Json claims = {
        {"sub", "user-7"}, {"email", "ada@example.test"}, {"given_name", "Ada"}, {"family_name", "Lovelace"}};
    return unsigned_token(claims);
}

std::string token_set(const std::string& access, const std::string& id, const std::string& refresh) {
    json::Json tokens = {{"access_token", access},
                         {"id_token", id},
                         {"refresh_token", refresh},
                         {"expires_in", 3600},
                         {"token_type", "Bearer"}};
    return tokens.dump();
}

TokenServer::Handler token_endpoint(const std::string& access, const std::string& id, const std::string& refresh) {
    return [tokens = token_set(access, id, refresh)](const httplib::Request& req, httplib::Response& res) {
        if (req.path == "/oauth2/token") {
            res.set_content(tokens, "application/json");
            return;
        }
        res.set_content("{}", "application/json");
    };
}

void offline_with_agent(Desktop& desktop, const std::string& identity, const std::string& api) {
    desktop.set_env("COGNITO_DOMAIN", identity);
    desktop.set_env("API_BASE_URL", api);
    // The proxy is set in both spellings because programs differ in which one they read.
    desktop.set_env("https_proxy", "http://127.0.0.1:9");
    desktop.set_env("HTTPS_PROXY", "http://127.0.0.1:9");
    auto claude = desktop.root() / "bin" / "claude";
    write_file(claude, "#!/bin/sh\necho '2.0.0 (Claude Code)'\n");
    // The permissions are replaced as a whole: the owner can run the script, others get no access.
    fs::permissions(claude, fs::perms::owner_all);
}

pid_t start_on_page(Desktop& desktop, const PageServer& pages, const std::string& page) {
    desktop.set_env("CORVANTA_DEV_URL", pages.origin() + page);
    return desktop.start();
}

bool wait_text(UiSession& ui, const std::vector<std::string>& wanted, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            // One reading of the page is checked for all the texts, so they must be there
            // together. A driver error comes back as text too, lacks them, and leads to another
            // poll.
            std::string t = ui.page_text();
            for (const auto& w : wanted)
                if (t.find(w) == std::string::npos) return false;
            return true;
        },
        timeout);
}

}  // namespace corvanta::testing::frame
