// Small text helpers shared by every module.
#pragma once

#include <filesystem>
#include <string>

namespace corvanta::text {

// A path as UTF-8 text for messages and replies: bytes that are not valid
// UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace corvanta::text
