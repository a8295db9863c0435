/*
 * Helpers for trimming, splitting, ASCII case and message text. The trimming and splitting
 * functions return views into the caller's text, which must outlive them; the others return
 * strings of their own or a plain answer. Case handling touches ASCII letters alone, so the bytes
 * of multi-byte characters must match exactly.
 */
#include "util/text.h"

#include <algorithm>
#include <cstring>

#include <system_error>

#include "util/json.h"

namespace corvanta::text {

std::string_view trim(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    // Empty text and text made only of chars end here, so the search from the back always finds
    // something.
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

std::string trimmed(std::string_view text, std::string_view chars) { return std::string(trim(text, chars)); }

std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> out;
    for (std::size_t start = 0;;) {
        const auto at = text.find(separator, start);
        out.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return out;
        // After a trailing separator start equals the size, which substr still accepts: "a," gives
        // "a" and then an empty piece.
        start = at + 1;
    }
}

std::string errno_text(int code) { return std::generic_category().message(code); }

std::string path_text(const std::filesystem::path& path) { return json::sanitize_utf8(path.native()); }

std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = lower_ascii(c);
    return out;
}

bool contains_ignoring_case(std::string_view text, std::string_view needle) {
    auto upper = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; };
    if (needle.empty()) return true;
    if (needle.size() > text.size()) return false;
    // The first letter in either case is looked for with memchr, each case's
    // next place kept until passed: the logger asks this of every line.
    const std::size_t last = text.size() - needle.size();
    const char cases[2] = {lower_ascii(needle[0]), upper(needle[0])};
    const int kinds = cases[0] == cases[1] ? 1 : 2;
    std::size_t next[2] = {0, 0};
    bool stale[2] = {true, true};
    // For "ab" in "aXAb", 'a' is found at 0 and 'A' at 2. The try at 0 fails on 'X', only 'a' is
    // searched again and has no further place, and the try at 2 succeeds.
    for (std::size_t from = 0; from <= last;) {
        std::size_t at = std::string_view::npos;
        for (int k = 0; k < kinds; ++k) {
            if (stale[k] && next[k] != std::string_view::npos) {
                // The range stops at the last start that leaves room for the whole needle, so the
                // comparison below stays inside text. A case without a hit keeps npos and is not
                // searched again.
                const void* hit = std::memchr(text.data() + from, cases[k], last - from + 1);
                next[k] = hit ? static_cast<std::size_t>(static_cast<const char*>(hit) - text.data())
                              : std::string_view::npos;
                stale[k] = false;
            }
            // The nearer of the two cases is tried first, so no possible start is passed over.
            at = std::min(at, next[k]);
        }
        if (at == std::string_view::npos) return false;
        std::size_t j = 1;
        while (j < needle.size() && lower_ascii(text[at + j]) == lower_ascii(needle[j])) ++j;
        if (j == needle.size()) return true;
        from = at + 1;
        for (int k = 0; k < kinds; ++k)
            if (next[k] == at) stale[k] = true;
    }
    return false;
}

}  // namespace corvanta::text
