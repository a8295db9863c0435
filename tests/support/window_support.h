// Helpers the real-window tests share: the names they use, a string as a
// script literal, counting a text's occurrences, hand-made identity tokens,
// starting the application on a fixture page, waiting for the page's text.
// Linking this file's object also starts the desktop session
// (ensure_desktop_session of frame_harness) before main, so that no window
// test repeats that start.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "support/frame_harness.h"
#include "support/token_server.h"
#include "support/ui_session.h"
#include "util/json.h"

namespace corvanta::testing::frame {

// s as a JSON string literal, to put into a script run in the page.
std::string quoted(const std::string& s);
// How many times what occurs in text, overlapping occurrences included.
std::size_t count(const std::string& text, const std::string& what);
// s in base64url without padding, as the parts of a token are.
std::string b64url(const std::string& s);
// An identity token with these claims and a made-up signature: the core
// decodes such tokens without checking the signature.
std::string unsigned_token(const json::Json& claims);

// The identity token of the user the sign-in tests sign in: Ada Lovelace,
// ada@example.test, subject user-7.
std::string ada_id_token();

// The token endpoint's answer: a token set of these tokens, valid an hour.
std::string token_set(const std::string& access, const std::string& id, const std::string& refresh);
// An identity service stand-in's answers: that token set for every code sent
// to its token endpoint, {} on any other path.
TokenServer::Handler token_endpoint(const std::string& access, const std::string& id, const std::string& refresh);

// Points the application at the given services; every other HTTPS request
// meets a closed port, and the agent program is found (no installer runs).
void offline_with_agent(Desktop& desktop, const std::string& identity, const std::string& api);

// Points the application at the fixture page `page` of pages and starts it;
// the process id, as Desktop::start gives it.
pid_t start_on_page(Desktop& desktop, const PageServer& pages, const std::string& page);

// Waits until the page's text holds every one of the given texts.
bool wait_text(UiSession& ui, const std::vector<std::string>& wanted, std::chrono::milliseconds timeout);

}  // namespace corvanta::testing::frame

// The names every window test uses: the core's, the test support's, these
// helpers', time literals and Json. A test file brings them in with one
// `using namespace corvanta::testing::window_names;`.
namespace corvanta::testing::window_names {
using namespace corvanta;
using namespace corvanta::testing;
using namespace corvanta::testing::frame;
using namespace std::chrono_literals;
using json::Json;
}  // namespace corvanta::testing::window_names
