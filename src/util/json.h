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

// Exact integer reading: a JSON number without fraction that fits the range.
std::optional<int64_t> as_int64(const Json& value);
std::optional<int64_t> as_int64(const OJson& value);
std::optional<uint64_t> as_uint64(const Json& value);

// Replaces byte sequences that are not valid UTF-8 by U+FFFD.
std::string sanitize_utf8(std::string_view text);
bool is_valid_utf8(std::string_view text);

// Converts between the two value kinds (ordered -> sorted and back).
Json to_sorted(const OJson& value);
OJson to_ordered(const Json& value);

}  // namespace corvanta::json
