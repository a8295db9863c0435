#include "util/text.h"

#include "util/json.h"

namespace corvanta::textutil {

std::string_view trim(std::string_view text, std::string_view chars) {
    const auto first = text.find_first_not_of(chars);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(chars);
    return text.substr(first, last - first + 1);
}

std::string trimmed(std::string_view text, std::string_view chars) { return std::string(trim(text, chars)); }

std::string path_text(const std::filesystem::path& path) { return json::sanitize_utf8(path.native()); }

}  // namespace corvanta::textutil
