#include "support/window_support.h"

#include <cstdint>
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
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

std::string b64url(const std::string& s) {
    return crypto::base64url_encode(std::vector<std::uint8_t>(s.begin(), s.end()));
}

std::string unsigned_token(const json::Json& claims) {
    return b64url(R"({"alg":"none"})") + "." + b64url(claims.dump()) + ".c2ln";
}

bool wait_text(UiSession& ui, const std::vector<std::string>& wanted, std::chrono::milliseconds timeout) {
    return wait_until(
        [&] {
            std::string t = ui.page_text();
            for (const auto& w : wanted)
                if (t.find(w) == std::string::npos) return false;
            return true;
        },
        timeout);
}

}  // namespace corvanta::testing::frame
