#include "platform/acl.h"

namespace corvanta::platform {

using json::Json;

std::string not_allowed_text(std::string_view key) { return "Command " + std::string(key) + " not allowed by ACL"; }

Result<Acl> Acl::from_capabilities(const std::vector<std::string_view>& texts) {
    Acl acl;
    for (auto text : texts) {
        CV_LET_CTX(doc, json::parse_strict(text), "invalid permission set: ");
        const Json& cap = doc;
        if (!cap.is_object() || !cap.contains("windows") || !cap["windows"].is_array() ||
            !cap.contains("permissions") || !cap["permissions"].is_array())
            return err("invalid permission set: `windows` and `permissions` lists are required");
        std::set<std::string> windows;
        for (const auto& w : cap["windows"]) {
            if (!w.is_string()) return err("invalid permission set: window labels must be texts");
            windows.insert(w.get<std::string>());
        }
        const Json scopes = cap.value("scopes", Json::object());
        if (!scopes.is_object()) return err("invalid permission set: `scopes` must be an object");
        for (const auto& p : cap["permissions"]) {
            if (!p.is_string()) return err("invalid permission set: permissions must be texts");
            std::string key = p.get<std::string>();
            if (key.rfind("plugin:", 0) != 0 || key.find('|') == std::string::npos)
                return err("invalid permission set: `" + key + "` is not a plugin:<group>|<command> key");
            Grant g;
            g.windows = windows;
            if (auto it = scopes.find(key); it != scopes.end()) {
                if (!it->is_array()) return err("invalid permission set: scope of `" + key + "` must be a list");
                for (const auto& entry : *it) g.scope_allow.push_back(entry);
            }
            acl.grants_[key].push_back(std::move(g));
        }
        for (const auto& [key, _] : scopes.items())
            if (acl.grants_.find(key) == acl.grants_.end())
                return err("invalid permission set: scope for ungranted `" + key + "`");
    }
    return acl;
}

Status Acl::check(std::string_view key, std::string_view window_label, bool own_origin) const {
    if (own_origin) {
        if (auto it = grants_.find(key); it != grants_.end())
            for (const auto& g : it->second)
                if (g.windows.count(std::string(window_label))) return {};
    }
    return err(not_allowed_text(key));
}

std::vector<Json> Acl::scopes(std::string_view key, std::string_view window_label) const {
    std::vector<Json> out;
    if (auto it = grants_.find(key); it != grants_.end())
        for (const auto& g : it->second)
            if (g.windows.count(std::string(window_label)))
                out.insert(out.end(), g.scope_allow.begin(), g.scope_allow.end());
    return out;
}

std::vector<std::string> Acl::keys() const {
    std::vector<std::string> out;
    for (const auto& [k, _] : grants_) out.push_back(k);
    return out;
}

namespace {

std::vector<std::string_view> split_components(std::string_view s, bool backslash_too) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t i = 0; i <= s.size(); ++i) {
        if (i == s.size() || s[i] == '/' || (backslash_too && s[i] == '\\')) {
            out.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return out;
}

// '*' matches any run of characters; with any_char, '?' matches one.
bool wildcard_match(std::string_view pat, std::string_view s, bool any_char) {
    std::size_t p = 0, n = 0, star = std::string_view::npos, mark = 0;
    while (n < s.size()) {
        if (p < pat.size() && pat[p] != '*' && ((any_char && pat[p] == '?') || pat[p] == s[n])) {
            ++p;
            ++n;
        } else if (p < pat.size() && pat[p] == '*') {
            star = p++;
            mark = n;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            n = ++mark;
        } else {
            return false;
        }
    }
    while (p < pat.size() && pat[p] == '*') ++p;
    return p == pat.size();
}

// '*' and '?' within one component.
bool component_match(std::string_view pat, std::string_view name, bool literal_leading_dot) {
    if (literal_leading_dot && !name.empty() && name[0] == '.' && (pat.empty() || pat[0] != '.')) return false;
    return wildcard_match(pat, name, true);
}

bool components_match(const std::vector<std::string_view>& pat, std::size_t pi,
                      const std::vector<std::string_view>& path, std::size_t ni, bool dot) {
    if (pi == pat.size()) return ni == path.size();
    if (pat[pi] == "**") {
        for (std::size_t k = ni; k <= path.size(); ++k) {
            if (dot && k > ni && !path[k - 1].empty() && path[k - 1][0] == '.') break;
            if (components_match(pat, pi + 1, path, k, dot)) return true;
        }
        return false;
    }
    if (ni == path.size()) return false;
    return component_match(pat[pi], path[ni], dot) && components_match(pat, pi + 1, path, ni + 1, dot);
}

}  // namespace

bool path_glob_match(std::string_view pattern, std::string_view path, bool literal_leading_dot) {
    bool windows_pattern = pattern.find('\\') != std::string_view::npos;
    auto pat = split_components(pattern, windows_pattern);
    auto comps = split_components(path, windows_pattern);
    // "dir/**" also means everything below dir, not dir itself only.
    return components_match(pat, 0, comps, 0, literal_leading_dot);
}

bool url_glob_match(std::string_view pat, std::string_view s) { return wildcard_match(pat, s, false); }

}  // namespace corvanta::platform
