/*
 * Parses JSON strictly into sorted (Json) or ordered (OJson) values, writes it back, checks and
 * repairs UTF-8, and reads typed members. Both parse functions go through parse_impl, which tries
 * simdjson first and lets nlohmann with StrictBuilder read whatever that declines, so the two
 * readers must build equal values for any text the fast one accepts. Integers matter most here: a
 * non-negative number from parsed text is held as unsigned, and the number helpers further down
 * test for that kind first. The one state kept between calls is a simdjson parser per thread.
 */
#include "util/json.h"

#include <cctype>
#include <limits>
#include <set>
#include <stdexcept>
#include <vector>

#include <simdjson.h>

namespace corvanta::json {

namespace {

// Builds the value as the parser reads it, refusing a repeated key when the
// object takes it (its own map knows the keys) and nesting beyond kMaxDepth:
// one pass, without a callback per token or a second set of keys per object.
template <class J>
class StrictBuilder {
public:
    using Int = typename J::number_integer_t;
    using Uint = typename J::number_unsigned_t;
    using Float = typename J::number_float_t;
    using Str = typename J::string_t;

    // Complete only when the parse succeeded; after a refusal it holds whatever had been built
    // until then.
    J root;
    std::string error;

    // Each event method returns whether parsing goes on. Scalars do not refuse; only key, open and
    // parse_error can stop the parse.
    bool null() { return put(J(nullptr)); }
    bool boolean(bool v) { return put(J(v)); }
    bool number_integer(Int v) { return put(J(v)); }
    bool number_unsigned(Uint v) { return put(J(v)); }
    bool number_float(Float v, const Str&) { return put(J(v)); }
    bool string(Str& v) { return put(J(std::move(v))); }
    bool binary(typename J::binary_t& v) { return put(J::binary(std::move(v))); }
    bool start_object(std::size_t) { return open(J::object()); }
    bool start_array(std::size_t) { return open(J::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    // Called just inside an object, so the innermost open container is one. The member is added as
    // null and filled by the next value event. For {"a":1,"a":2} the second "a" is refused before
    // its value is read; the message takes the name from the stored member, because k may have
    // been moved from.
    bool key(Str& k) {
        auto& members = open_.back()->template get_ref<typename J::object_t&>();
        auto [at, added] = members.emplace(std::move(k), J());
        if (!added) return refuse("duplicate key `" + at->first + "`");
        slot_ = &at->second;
        return true;
    }
    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& ex) {
        return refuse(ex.what());
    }

private:
    // The open containers, innermost last; a member's or element's place is
    // only taken while its container is the innermost, so none moves meanwhile.
    std::vector<J*> open_;
    // One pointer is enough although objects nest: a key is followed at once by its value, and
    // after an inner container closes, the outer object goes on with a new key or its end.
    J* slot_ = nullptr;  // the member named by the last key

    bool refuse(std::string why) {
        // Keeps the first reason, should a second refusal follow.
        if (error.empty()) error = std::move(why);
        return false;
    }
    // Where the next value goes: the root, a new last element, or the slot of the last key. For
    // {"a":[1]} the object goes to root, the array to the slot of "a", and 1 to an element just
    // pushed onto that array.
    J* place() {
        if (open_.empty()) return &root;
        J* top = open_.back();
        if (top->is_array()) {
            top->push_back(J());
            return &top->back();
        }
        return slot_;
    }
    bool put(J&& v) {
        *place() = std::move(v);
        return true;
    }
    bool open(J&& v) {
        // Checked before place(), so a refused container adds nothing. With kMaxDepth containers
        // open a scalar still fits, but another object or array does not.
        if (open_.size() >= static_cast<std::size_t>(kMaxDepth))
            return refuse("nesting deeper than " + std::to_string(kMaxDepth) + " levels");
        J* at = place();
        *at = std::move(v);
        open_.push_back(at);
        return true;
    }
    // The parser reports an end only for a container it has started, so open_ is not empty here.
    bool close() {
        open_.pop_back();
        return true;
    }
};

// The agent's stream is parsed a line at a time, many lines a second: a fast
// reader checks and builds those documents, and nlohmann's parse (above) reads
// whatever the fast one refuses, so that it alone decides the reason of an
// error and the forms the fast one does not take (a byte order mark, integers
// past 64 bits, a repeated key, nesting past kMaxDepth). Documents past
// kFastLimit go to nlohmann too: the fast reader keeps buffers the size of the
// largest document it read, per thread.
constexpr std::size_t kFastLimit = 64 * 1024;

// Whether the text may hold the integer -0, which nlohmann reads as a signed
// zero and the fast reader as plain 0; a "-0" inside a string may answer yes.
bool may_hold_negative_zero(std::string_view text) {
    for (auto at = text.find("-0"); at != std::string_view::npos; at = text.find("-0", at + 1)) {
        // "-0.5" and "-0e1" are floats, which both readers treat alike. A digit after "-0" can
        // stand only inside a string here, as in "2024-05", because simdjson has already accepted
        // the text.
        const std::size_t end = at + 2;
        if (end < text.size() && (std::isdigit(static_cast<unsigned char>(text[end])) || text[end] == '.' ||
                                  text[end] == 'e' || text[end] == 'E'))
            continue;
        std::size_t before = at;
        while (before > 0 && std::isspace(static_cast<unsigned char>(text[before - 1]))) --before;
        // A number that is a value stands at the start or after one of these characters. In "[1,
        // -0]" the search steps back over the space and finds the comma, while the "-0" of "1e-0"
        // follows an "e" and does not count.
        if (before == 0 || text[before - 1] == '[' || text[before - 1] == ',' || text[before - 1] == ':') return true;
    }
    return false;
}

template <class J>
bool build_fast(const simdjson::dom::element& e, J& out, int depth) {
    using simdjson::dom::element_type;
    // Copies e and all below it into out; false means "let the other reader decide" and leaves out
    // half built. The root has depth 0, so the depth tests below allow as many nested containers
    // as StrictBuilder::open does.
    switch (e.type()) {
        case element_type::ARRAY: {
            if (depth >= kMaxDepth) return false;
            out = J::array();
            auto& items = out.template get_ref<typename J::array_t&>();
            simdjson::dom::array array;
            if (e.get_array().get(array) != simdjson::SUCCESS) return false;
            items.reserve(array.size());
            // The reference from emplace_back stays valid during the recursion, since nothing is
            // added to items until the element is finished.
            for (const simdjson::dom::element item : array)
                if (!build_fast(item, items.emplace_back(), depth + 1)) return false;
            return true;
        }
        case element_type::OBJECT: {
            if (depth >= kMaxDepth) return false;
            out = J::object();
            auto& members = out.template get_ref<typename J::object_t&>();
            simdjson::dom::object object;
            if (e.get_object().get(object) != simdjson::SUCCESS) return false;
            for (const simdjson::dom::key_value_pair member : object) {
                auto [at, added] = members.emplace(std::string(member.key), J());
                // A repeated key gives up here without a message; the second reader finds it again
                // and words the error.
                if (!added || !build_fast(member.value, at->second, depth + 1)) return false;
            }
            return true;
        }
        // nlohmann reads a plain integer without a sign as unsigned.
        case element_type::INT64: {
            // The switch has already established the type, so the unchecked getters are in order
            // here and below.
            const int64_t v = e.get_int64().value_unsafe();
            // 5 is stored as unsigned and -5 as signed, just as StrictBuilder receives them.
            out = v >= 0 ? J(static_cast<uint64_t>(v)) : J(v);
            return true;
        }
        // simdjson uses this type for integers above the int64 range, from 9223372036854775808 on.
        case element_type::UINT64: out = J(e.get_uint64().value_unsafe()); return true;
        case element_type::DOUBLE: out = J(e.get_double().value_unsafe()); return true;
        case element_type::STRING: out = J(typename J::string_t(e.get_string().value_unsafe())); return true;
        case element_type::BOOL: out = J(e.get_bool().value_unsafe()); return true;
        case element_type::NULL_VALUE: out = J(nullptr); return true;
    }
    // A type not listed above also goes to the other reader.
    return false;
}

template <class J>
std::optional<J> parse_fast(std::string_view text) {
    // nullopt says nothing about whether the text is valid, only that this reader did not take it.
    if (text.size() > kFastLimit) return std::nullopt;
    // One parser per thread, because a parse overwrites the parser's buffers. The elements point
    // into those buffers, so everything is copied into out before the function returns.
    thread_local simdjson::dom::parser parser(kFastLimit);
    simdjson::dom::element root;
    if (parser.parse(text.data(), text.size()).get(root) != simdjson::SUCCESS) return std::nullopt;
    J out;
    if (!build_fast(root, out, 0) || may_hold_negative_zero(text)) return std::nullopt;
    return out;
}

template <class J>
Result<J> parse_impl(std::string_view text) {
    // Text that simdjson refuses is read a second time from the start, so invalid input costs two
    // passes and its error text comes from the builder or nlohmann.
    if (auto fast = parse_fast<J>(text)) return std::move(*fast);
    StrictBuilder<J> builder;
    try {
        // The last argument demands that the whole text is used up: anything but white space after
        // the value is an error.
        if (!J::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
            return err(builder.error.empty() ? std::string("invalid JSON") : builder.error);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    return std::move(builder.root);
}

template <class J>
std::optional<int64_t> int_impl(const J& v) {
    // Comes first because is_number_integer() is true for unsigned numbers as well, and reading
    // one above the int64 maximum as int64_t would turn it negative.
    if (v.is_number_unsigned()) {
        auto u = v.template get<uint64_t>();
        if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
        return static_cast<int64_t>(u);
    }
    if (v.is_number_integer()) return v.template get<int64_t>();
    // Floats end here even when whole: 1.0 is not taken as an integer.
    return std::nullopt;
}

}  // namespace

Result<Json> parse_strict(std::string_view text) { return parse_impl<Json>(text); }
Result<OJson> parse_strict_ordered(std::string_view text) { return parse_impl<OJson>(text); }

// Invalid UTF-8 in a string is written as U+FFFD; nlohmann's default would throw. Other characters
// beyond ASCII go out unescaped, and a negative indent gives a single line.
std::string dump(const Json& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::replace);
}
std::string dump(const OJson& value, int indent) {
    return value.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// Appends the text that dump gives for the string, without building a Json value first. An edit to
// the escapes has to keep the two alike.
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
        // Flushes the plain bytes before the one to escape. For a"b the quote at index 1 sends out
        // "a" and moves run to 2; "b" follows with the append after the loop.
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

// A value built in code from an int is held as signed, so non-negative signed numbers are accepted
// too. Negative numbers and floats give nullopt.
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
    // i must be less than s.size(), as the first byte is read unchecked.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    if (c < 0x80) return 1;
    std::size_t n;
    uint32_t cp;
    // The lead byte's high bits give the length and its low bits start the code point. For C3 A9,
    // n is 2 and cp starts at 3; the next byte makes it (3 << 6) | 0x29 = 0xE9.
    if ((c & 0xE0) == 0xC0) {
        n = 2;
        cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3;
        cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4;
        cp = c & 0x07;
    } else
        return 0;
    // A sequence cut off by the end of the text is invalid; without this test the loop would read
    // past it.
    if (i + n > s.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Refuses forms longer than needed: C0 80 decodes to 0, which one byte can hold.
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000)) return 0;
    // Surrogates and anything above U+10FFFF, such as F4 90 80 80 (0x110000), are no characters.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}
}  // namespace

bool is_valid_utf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        auto n = utf8_seq_len(text, i);
        // Must come before the step forward: with n at 0 the loop would stand still.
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
            // Moves on by one byte only, so that a valid character right behind a broken one
            // survives: E2 82 41 becomes two U+FFFD and "A". Valid text comes out unchanged.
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
    // Reached by scalars only. Invalid UTF-8 is replaced while writing so that the parse accepts
    // the text. A float that is not finite comes back as null, and a non-negative signed integer
    // as unsigned.
    return Json::parse(value.dump(-1, ' ', false, OJson::error_handler_t::replace));
}

// Members come out in Json's sorted order; an order lost in to_sorted is not restored.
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

// The pointer leads into object and is good only while that lives and is not changed. A member
// that is present but null gives a pointer to the null value, not nullptr.
const Json* find_member(const Json& object, const char* key) {
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> string_member(const Json& object, const char* key) {
    const Json* m = find_member(object, key);
    // A member of another type counts as missing; required_string tells the two apart.
    if (!m || !m->is_string()) return std::nullopt;
    return m->get<std::string>();
}

std::optional<std::uint32_t> truncated_u32_member(const Json& object, const char* key) {
    const Json* m = find_member(object, key);
    if (!m) return std::nullopt;
    // Keeps the low 32 bits, so 4294967297 becomes 1. Use required_u32 where too large a number
    // has to be an error.
    if (m->is_number_unsigned()) return static_cast<std::uint32_t>(m->get<std::uint64_t>());
    if (m->is_number_integer()) {
        const auto i = m->get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint32_t>(i);
    }
    return std::nullopt;
}

Result<const Json*> required_member(const Json& object, const char* key) {
    // find on a value that is not an object gives end(), so that case is reported as a missing
    // field as well.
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
        // 4294967295 is the largest value accepted; 4294967296 is refused with the number in the
        // message.
        if (n <= std::numeric_limits<std::uint32_t>::max()) return static_cast<std::uint32_t>(n);
        return err(std::string("invalid value for `") + key + "`: integer `" + std::to_string(n) + "`, expected u32");
    }
    // A signed integer from parsed text is negative, since the others are held as unsigned, so it
    // is out of range.
    if (value->is_number_integer())
        return err(std::string("invalid value for `") + key + "`: integer `" +
                   std::to_string(value->get<std::int64_t>()) + "`, expected u32");
    // Floats land here with the other types: 1.0 is an invalid type, not an invalid value.
    return err(std::string("invalid type for `") + key + "`, expected u32");
}

}  // namespace corvanta::json
