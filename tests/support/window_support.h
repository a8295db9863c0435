// Helpers every real-window test shares: a string as a script literal,
// counting a text's occurrences, base64url for hand-made tokens. Linking this
// file's object also starts the desktop session (ensure_desktop_session of
// frame_harness) before main, so that no window test repeats that start.
#pragma once

#include <cstddef>
#include <string>

namespace corvanta::testing::frame {

// s as a JSON string literal, to put into a script run in the page.
std::string quoted(const std::string& s);
// How many times what occurs in text, overlapping occurrences included.
std::size_t count(const std::string& text, const std::string& what);
// s in base64url without padding, as the parts of a token are.
std::string b64url(const std::string& s);

}  // namespace corvanta::testing::frame
