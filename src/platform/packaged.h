// The packaged application context: identity, version, windows, security
// settings, service settings, permission grants and the embedded front end.
// Built once at start and read-only afterwards.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/acl.h"
#include "platform/backend.h"
#include "platform/embedded.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta::platform {

// A packaged window: the same settings as a window to create, except that url
// names a page of the front end ("index.html") rather than a full address.
using WindowConfig = WindowSpec;

struct PackagedContext {
    std::string product_name;
    std::string identifier;
    std::string version;
    std::string dev_url;  // the development server (loopback)
    std::vector<WindowConfig> windows;
    std::string csp;
    std::vector<std::string> deep_link_schemes;
    std::vector<std::string> updater_endpoints;
    std::string updater_pubkey;
    bool opener_literal_leading_dot = false;
    std::vector<std::string> opener_scope;  // global URL patterns of the opener
    Acl acl;
    std::map<std::string, const embedded::File*, std::less<>> assets;
    json::Json raw;  // the whole configuration

    const embedded::File* asset(std::string_view path) const;
};

// Parses the configuration and permission sets and indexes the packaged files.
Result<std::shared_ptr<const PackagedContext>> build_packaged_context(std::string_view config_json,
                                                                      const std::vector<std::string_view>& capabilities,
                                                                      const std::vector<embedded::File>& files);

// The same, from what is embedded in the executable.
Result<std::shared_ptr<const PackagedContext>> build_embedded_context();

// Decompresses a packaged file.
Result<std::string> asset_bytes(const embedded::File& file);

// A development source must be plain http on the loopback interface with a
// port: http://127.0.0.1:<port>, http://localhost:<port> or http://[::1]:<port>,
// optionally followed by a path.
bool is_loopback_dev_url(std::string_view url);

// Content type for a file name by its extension ("text/html", ...).
std::string mime_type_for(std::string_view path);

}  // namespace corvanta::platform
