// Small text helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::text {

// ASCII white space: blank, tab, line feed, carriage return, form feed,
// vertical tab.
inline constexpr std::string_view kWhitespace = " \t\n\r\f\v";

// The text without the given characters at either end.
std::string_view trim(std::string_view text, std::string_view chars = kWhitespace);
// The same as an own string.
std::string trimmed(std::string_view text, std::string_view chars = kWhitespace);

// The pieces of text between the separators, empty ones included: "a,,b"
// gives "a", "", "b"; "" gives one empty piece. The pieces view text.
std::vector<std::string_view> split(std::string_view text, char separator);

// ASCII letters in lower case; every other byte as it is.
inline char lower_ascii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
std::string lower_ascii(std::string_view text);

// Whether needle stands in text, ASCII letters of either case matching; an
// empty needle stands in any text.
bool contains_ignoring_case(std::string_view text, std::string_view needle);

// The system's text for an errno value ("No such file or directory"), the
// same as strerror's; safe on any thread.
std::string errno_text(int code);

// A path as UTF-8 text for messages and replies: bytes that are not valid
// UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvanta::text
