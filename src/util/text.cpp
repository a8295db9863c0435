#include "util/text.h"

#include "util/json.h"

namespace corvanta::text {

std::string path_text(const std::filesystem::path& path) { return json::sanitize_utf8(path.native()); }

}  // namespace corvanta::text
