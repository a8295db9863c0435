/*
 * Recognises the application's links by prefix, reduces them to a form fit for the log, and
 * answers a page's `get_current` call from the arguments held in the frame's options.
 */
#include "platform/deep_link.h"

#include "platform/services.h"
#include "util/text.h"

namespace corvanta::platform {

// `substr` clamps to the argument's length, so one shorter than the prefix compares unequal.
bool is_deep_link(std::string_view arg) { return arg.substr(0, kDeepLinkPrefix.size()) == kDeepLinkPrefix; }

std::string loggable_link(std::string_view link) {
    auto cut = link.find_first_of("?#");
    std::string out(link.substr(0, cut));
    // When '#' comes first, a later '?' belongs to the fragment and is dropped with it.
    if (cut == std::string_view::npos || link[cut] == '#') return out;
    std::string_view query = link.substr(cut + 1);
    query = query.substr(0, query.find('#'));
    out += '?';
    bool first = true;
    // Empty pairs are skipped: "?code=x&&b#f" becomes "?code=[REDACTED]&b", where the bare name b
    // stays.
    for (std::string_view pair : text::split(query, '&')) {
        if (!pair.empty()) {
            if (!first) out += '&';
            first = false;
            auto eq = pair.find('=');
            out += std::string(pair.substr(0, eq));
            if (eq != std::string_view::npos) out += "=[REDACTED]";
        }
    }
    return out;
}

std::vector<std::string> deep_links_of(const std::vector<std::string>& argv) {
    std::vector<std::string> out;
    for (std::size_t i = 1; i < argv.size(); ++i)
        if (is_deep_link(argv[i])) out.push_back(argv[i]);
    return out;
}

Plugin deep_link_service() {
    Plugin p{"deep-link", {}, {}};
    // The links this process was started with (a cold start from a link).
    p.commands["get_current"] = [](Frame& f, PluginCall call) {
        auto links = deep_links_of(f.options().argv);
        // Without links the answer is null, not an empty array; repeated calls give the same
        // links, as nothing is consumed.
        if (links.empty()) {
            call.respond(reply_null());
            return;
        }
        json::Json out = json::Json::array();
        for (auto& l : links) out.push_back(l);
        call.respond(reply_json(out));
    };
    return p;
}

}  // namespace corvanta::platform
