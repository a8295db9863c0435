#include "util/json.h"

#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

namespace corvanta::json {

namespace {

struct Refused : std::runtime_error {
    using std::runtime_error::runtime_error;
};

template <class J>
Result<J> parse_impl(std::string_view text) {
    // One set of seen keys per open object; the parser callback sees keys in
    // document order, so a repeat is caught wherever it stands.
    std::vector<std::set<std::string>> seen;
    auto callback = [&](int depth, typename J::parse_event_t event, J& parsed) -> bool {
        using E = typename J::parse_event_t;
        // Writing and copying values recurse; bound the nesting so that a
        // hostile line cannot exhaust a thread's stack.
        if (depth > kMaxDepth) throw Refused("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        if (event == E::object_start) {
            seen.emplace_back();
        } else if (event == E::object_end) {
            if (!seen.empty()) seen.pop_back();
        } else if (event == E::key && !seen.empty()) {
            const auto& key = parsed.template get_ref<const std::string&>();
            if (!seen.back().insert(key).second) throw Refused("duplicate key `" + key + "`");
        }
        return true;
    };
    try {
        return J::parse(text.begin(), text.end(), callback, true, false);
    } catch (const Refused& e) {
        return err(e.what());
    } catch (const std::exception& e) {
        return err(e.what());
    }
}

template <class J>
std::optional<int64_t> int_impl(const J& v) {
    if (v.is_number_unsigned()) {
        auto u = v.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<int64_t>();
    return std::nullopt;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_impl<Json>(text); }
Result<OJson> parse_strict_ordered(std::string_view text) { return parse_impl<OJson>(text); }

std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const OJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

void append_quoted(std::string& out, std::string_view text) {
    if (!is_valid_utf8(text)) {
        out += dump(Json(std::string(text)));  // the replacement characters dump() writes
        return;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out.reserve(out.size() + text.size() + 2);
    out += '"';
    std::size_t run = 0;  // start of the bytes that go out as they are
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\') continue;
        out.append(text.data() + run, i - run);
        run = i + 1;
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                out += "\\u00";
                out += kHex[c >> 4];
                out += kHex[c & 0xF];
        }
    }
    out.append(text.data() + run, text.size() - run);
    out += '"';
}

std::optional<int64_t> as_int64(const Json& value) { return int_impl(value); }
std::optional<int64_t> as_int64(const OJson& value) { return int_impl(value); }

std::optional<uint64_t> as_uint64(const Json& value) {
    if (value.is_number_unsigned()) return value.get<uint64_t>();
    if (value.is_number_integer()) {
        auto i = value.get<int64_t>();
        if (i >= 0) return static_cast<uint64_t>(i);
    }
    return std::nullopt;
}

namespace {
// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
std::size_t utf8_seq_len(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    uint32_t cp;
    if ((c & 0xE0) == 0xC0) { n = 2; cp = c & 0x1F; }
    else if ((c & 0xF0) == 0xE0) { n = 3; cp = c & 0x0F; }
    else if ((c & 0xF8) == 0xF0) { n = 4; cp = c & 0x07; }
    else return 0;
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto n = utf8_seq_len(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

std::string sanitize_utf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        auto n = utf8_seq_len(text, i);
        if (n == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

Json to_sorted(const OJson& value) {
    // Same tree, sorted containers: rebuild through the text form of each node.
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_sorted(it.value());
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& e : value) out.push_back(to_sorted(e));
        return out;
    }
    return Json::parse(value.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

OJson to_ordered(const Json& value) {
    if (value.is_object()) {
        OJson out = OJson::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = to_ordered(it.value());
        return out;
    }
    if (value.is_array()) {
        OJson out = OJson::array();
        for (const auto& e : value) out.push_back(to_ordered(e));
        return out;
    }
    return OJson::parse(value.dump(-1, ' ', false, Json::error_handler_t::replace));
}

const Json* find_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
    const Json* m = find_member(object, key);
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::uint32_t> truncated_u32_member(const Json& object, const char* key) {
    const Json* m = find_member(object, key);
    if (!m) return std::nullopt;
    if (m->is_number_unsigned()) return static_cast<std::uint32_t>(m->get<std::uint64_t>());
    if (m->is_number_integer()) {
        const auto i = m->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

Result<const Json*> required_member(const Json& object, const char* key) {
    auto it = object.find(key);
    if (it == object.end()) return err(std::string("missing field `") + key + "`");
    return &*it;
}

Result<std::string> required_string(const Json& object, const char* key) {
    CV_LET(value, required_member(object, key));
    if (!value->is_string()) return err(std::string("invalid type for `") + key + "`, expected a string");
    return value->get<std::string>();
}

Result<std::uint32_t> required_u32(const Json& object, const char* key) {
    CV_LET(value, required_member(object, key));
    if (value->is_number_unsigned()) {
        auto n = value->get<std::uint64_t>();
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        return err(std::string("invalid value for `") + key + "`: integer `" + std::to_string(n) + "`, expected u32");
    }
    if (value->is_number_integer())
        return err(std::string("invalid value for `") + key + "`: integer `" +
                   std::to_string(value->get<std::int64_t>()) + "`, expected u32");
    return err(std::string("invalid type for `") + key + "`, expected u32");
}

}  // namespace corvanta::json
