// The page shim's text (shim.js, embedded by the build) with the key, the
// system's name, the asset origin and the binary path's address filled in.
#include "platform/frame.h"
#include "platform/shim_script.h"

namespace corvanta::platform {

namespace {

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (std::size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size()))
        s.replace(pos, what.size(), with);
}

}  // namespace

std::string page_shim_script(const std::string& os_name, const std::string& asset_origin, const std::string& key,
                             const std::string& bridge_url) {
    std::string s = kShimSource;
    replace_all(s, "__BRIDGE_URL__", json::dump(json::Json(bridge_url)));
    replace_all(s, "__KEY__", json::dump(json::Json(key)));
    replace_all(s, "__OS__", json::dump(json::Json(os_name)));
    replace_all(s, "__ASSET_ORIGIN__", asset_origin);
    return s;
}

}  // namespace corvanta::platform
