/*
 * Turns a JSON configuration, capability texts and a table of packaged files into one shared,
 * constant context. The build reads the required identity texts first, then windows, content
 * security policy, plugin settings and permission grants, and indexes the files last. Afterwards a
 * caller finds a file by its path, unpacks it with Brotli and picks a content type by extension,
 * each in a separate call.
 */
#include "platform/packaged.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cctype>

namespace corvanta::platform {

using json::Json;

namespace {

// For required settings: a missing key and a value of another type give the same error, which
// names the key.
Result<std::string> text_at(const Json& obj, const char* key) {
    auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return err(std::string("configuration: `") + key + "` must be a text");
    return it->get<std::string>();
}

// A missing key, or a value for which as_int64 returns nothing, gives the fallback instead of an
// error.
int int_or(const Json& obj, const char* key, int fallback) {
    auto it = obj.find(key);
    if (it == obj.end()) return fallback;
    auto v = json::as_int64(*it);
    return v ? static_cast<int>(*v) : fallback;
}

bool bool_or(const Json& obj, const char* key, bool fallback) {
    auto it = obj.find(key);
    return (it != obj.end() && it->is_boolean()) ? it->get<bool>() : fallback;
}

// Anything but an array gives an empty list, and elements that are not texts are dropped: ["a", 1,
// "b"] becomes a and b.
std::vector<std::string> texts(const Json& v) {
    std::vector<std::string> out;
    if (v.is_array())
        for (const auto& e : v)
            if (e.is_string()) out.push_back(e.get<std::string>());
    return out;
}

}  // namespace

const embedded::File* PackagedContext::asset(std::string_view path) const {
    auto it = assets.find(path);
    return it == assets.end() ? nullptr : it->second;
}

Result<std::shared_ptr<const PackagedContext>> build_packaged_context(std::string_view config_json,
                                                                      const std::vector<std::string_view>& capabilities,
                                                                      const std::vector<embedded::File>& files) {
    CV_LET_CTX(doc, json::parse_strict(config_json), "configuration: ");
    const Json& c = doc;
    if (!c.is_object()) return err("configuration: not an object");
    auto ctx = std::make_shared<PackagedContext>();
    ctx->raw = c;
    CV_LET(name, text_at(c, "productName"));
    ctx->product_name = name;
    CV_LET(id, text_at(c, "identifier"));
    ctx->identifier = id;
    CV_LET(version, text_at(c, "version"));
    ctx->version = version;

    const Json build = c.value("build", Json::object());
    ctx->dev_url = build.value("devUrl", std::string());

    const Json app = c.value("app", Json::object());
    for (const auto& w : app.value("windows", Json::array())) {
        WindowConfig wc;
        CV_LET(label, text_at(w, "label"));
        wc.label = label;
        wc.url = w.value("url", std::string("index.html"));
        // Falls back to the product name, so that must be read before the windows.
        wc.title = w.value("title", ctx->product_name);
        wc.width = int_or(w, "width", 800);
        wc.height = int_or(w, "height", 600);
        wc.min_width = int_or(w, "minWidth", 0);
        wc.min_height = int_or(w, "minHeight", 0);
        wc.resizable = bool_or(w, "resizable", true);
        wc.decorations = bool_or(w, "decorations", true);
        wc.visible = bool_or(w, "visible", true);
        wc.focus = bool_or(w, "focus", true);
        ctx->windows.push_back(std::move(wc));
    }
    const Json security = app.value("security", Json::object());
    ctx->csp = security.value("csp", std::string());
    // A missing policy was read as an empty text, so both cases stop the build here.
    if (ctx->csp.empty()) return err("configuration: a content security policy is required");

    const Json plugins = c.value("plugins", Json::object());
    // An absent level yields an empty object, so the chain down to the schemes ends in an empty
    // list rather than an error.
    const Json deep = plugins.value("deep-link", Json::object()).value("desktop", Json::object());
    ctx->deep_link_schemes = texts(deep.value("schemes", Json::array()));
    const Json updater = plugins.value("updater", Json::object());
    ctx->updater_endpoints = texts(updater.value("endpoints", Json::array()));
    ctx->updater_pubkey = updater.value("pubkey", std::string());
    const Json opener = plugins.value("opener", Json::object());
    ctx->opener_literal_leading_dot = bool_or(opener, "requireLiteralLeadingDot", false);
    ctx->opener_scope = texts(opener.value("scope", Json::array()));

    CV_LET(acl, Acl::from_capabilities(capabilities));
    ctx->acl = std::move(acl);

    // The index keeps addresses of the caller's elements, not copies: the vector must outlive the
    // context and must not be resized. With a repeated path the later entry wins.
    for (const auto& f : files) ctx->assets[f.path] = &f;
    return std::shared_ptr<const PackagedContext>(std::move(ctx));
}

Result<std::shared_ptr<const PackagedContext>> build_embedded_context() {
    return build_packaged_context(embedded::config_json(), embedded::capabilities(), embedded::files());
}

Result<std::string> asset_bytes(const embedded::File& file) {
    std::string out(file.size, '\0');
    // On entry this is the room in the buffer, on return the number of bytes written. If 100 bytes
    // are recorded, a stream that unpacks to 90 succeeds in the decoder and is caught only by the
    // size comparison; one that needs more fails in the decoder itself.
    size_t size = file.size;
    auto r = BrotliDecoderDecompress(file.brotli_size, file.brotli, &size, reinterpret_cast<uint8_t*>(out.data()));
    if (r != BROTLI_DECODER_RESULT_SUCCESS || size != file.size)
        return err(std::string("packaged file ") + file.path + " is damaged");
    return out;
}

bool is_loopback_dev_url(std::string_view url) {
    // Each prefix ends with the colon before the port, so a longer host name that merely begins
    // with localhost matches none.
    for (std::string_view prefix : {"http://127.0.0.1:", "http://localhost:", "http://[::1]:"}) {
        if (url.substr(0, prefix.size()) != prefix) continue;
        std::string_view rest = url.substr(prefix.size());
        std::size_t digits = 0;
        while (digits < rest.size() && std::isdigit(static_cast<unsigned char>(rest[digits]))) ++digits;
        // Once a prefix has matched, the other prefixes are not tried. For a remainder of 5173/app
        // the four digits are cut off and /app is checked next; no digits, or six, means refusal.
        if (digits == 0 || digits > 5) return false;
        rest = rest.substr(digits);
        if (rest.empty()) return true;
        if (rest[0] != '/') return false;
        // Nothing that could move the host: no userinfo, no backslash, no space.
        return rest.find_first_of("@\\ ?#") == std::string_view::npos;
    }
    return false;
}

std::string mime_type_for(std::string_view path) {
    // The last dot counts: Logo.PNG gives png and so image/png, while a.tar.gz gives gz, which is
    // not in the table and becomes application/octet-stream. A path without a dot ends there too.
    auto dot = path.rfind('.');
    std::string ext = dot == std::string_view::npos ? std::string() : std::string(path.substr(dot + 1));
    std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char ch) { return std::tolower(ch); });
    static const std::map<std::string, std::string> types = {
        {"html", "text/html; charset=utf-8"},
        {"htm", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json"},
        {"map", "application/json"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"gif", "image/gif"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"avif", "image/avif"},
        {"bmp", "image/bmp"},
        {"woff", "font/woff"},
        {"woff2", "font/woff2"},
        {"ttf", "font/ttf"},
        {"otf", "font/otf"},
        {"txt", "text/plain; charset=utf-8"},
        {"wasm", "application/wasm"},
        {"mp4", "video/mp4"},
        {"webm", "video/webm"},
    };
    auto it = types.find(ext);
    return it == types.end() ? "application/octet-stream" : it->second;
}

}  // namespace corvanta::platform
