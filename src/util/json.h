// Strict JSON reading and ordered writing shared by every module.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "util/result.h"

namespace corvanta::json {

using Json = nlohmann::json;           // keys in ascending byte order (dynamic values)
using OJson = nlohmann::ordered_json;  // keys in declared order (records)

// Parses one JSON document. Rejects duplicate keys (at any depth) and any text
// after the document. Error text is the parser's reason.
// Nesting deeper than kMaxDepth is refused too.
inline constexpr int kMaxDepth = 512;
Result<Json> parse_strict(std::string_view text);
Result<OJson> parse_strict_ordered(std::string_view text);

// Serialises without throwing: invalid UTF-8 in strings becomes U+FFFD.
// indent < 0 gives compact output.
std::string dump(const Json& value, int indent = -1);
std::string dump(const OJson& value, int indent = -1);

// Appends text as one JSON string, quotes included, escaped exactly as dump()
// escapes it: for writing a record's JSON text directly, without a JSON value
// in between.
void append_quoted(std::string& out, std::string_view text);

// Exact integer reading: a JSON number without fraction that fits the range.
std::optional<int64_t> as_int64(const Json& value);
std::optional<int64_t> as_int64(const OJson& value);
std::optional<uint64_t> as_uint64(const Json& value);

// Members of a JSON object, read leniently: what is missing or of another
// type is none (so is any member of a value that is not an object).
const Json* find_member(const Json& object, const char* key);
std::optional<std::string> string_member(const Json& object, const char* key);
// A non-negative integer cut to its low 32 bits.
std::optional<std::uint32_t> truncated_u32_member(const Json& object, const char* key);

// Members of a JSON object that must be there, read strictly. The reasons
// follow the usual decoder wording: "missing field `key`", "invalid type for
// `key`, expected a string" / "expected u32", "invalid value for `key`:
// integer `N`, expected u32". Only an integer literal is a u32 (600.0 is not).
Result<const Json*> required_member(const Json& object, const char* key);
Result<std::string> required_string(const Json& object, const char* key);
Result<std::uint32_t> required_u32(const Json& object, const char* key);

// The value, or null when there is none.
template <class T>
OJson value_or_null(const std::optional<T>& value) {
    return value ? OJson(*value) : OJson(nullptr);
}

// Replaces byte sequences that are not valid UTF-8 by U+FFFD.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Converts between the two value kinds (ordered -> sorted and back).
Json to_sorted(const OJson& value);
OJson to_ordered(const Json& value);

}  // namespace corvanta::json
