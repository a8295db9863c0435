// Permission grants per window for framework and service commands
// ("plugin:<group>|<command>"), and the glob scopes of their arguments.
// Pure logic: no window system here, so it is tested on its own.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvanta::platform {

struct Grant {
    std::set<std::string> windows;        // window labels
    std::vector<json::Json> scope_allow;  // allow entries ({"path": ...} or {"url": ...})
};

class Acl {
public:
    // Reads permission sets of the form
    // {"identifier", "windows": [...], "permissions": ["plugin:g|c", ...],
    //  "scopes": {"plugin:g|c": [{...}, ...]}}.
    static Result<Acl> from_capabilities(const std::vector<std::string_view>& texts);

    // Allowed when a grant of the key names the window and the page is one of
    // the application's own; otherwise "Command <key> not allowed by ACL".
    Status check(std::string_view key, std::string_view window_label, bool own_origin) const;

    // The allow entries of every grant of key that names the window.
    std::vector<json::Json> scopes(std::string_view key, std::string_view window_label) const;

    std::vector<std::string> keys() const;

private:
    std::map<std::string, std::vector<Grant>, std::less<>> grants_;
};

std::string not_allowed_text(std::string_view key);

// Path glob: '*' matches within one component, '**' any number of components.
// Separators '/' (and '\\' inside patterns written for Windows). When
// literal_leading_dot is false, wildcards also match names beginning with '.'.
bool path_glob_match(std::string_view pattern, std::string_view path, bool literal_leading_dot = false);

// URL glob: '*' matches any run of characters.
bool url_glob_match(std::string_view pattern, std::string_view url);

}  // namespace corvanta::platform
