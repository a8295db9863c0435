/*
 * Maps the host programs to their fixed texts and reads those texts back. The enum value is the
 * index into both tables, so their order must be that of the declaration, and a new host needs an
 * entry in each. The readers compare against to_string: software_type_from_host lowers the case
 * first, while parse_software_type takes the text exactly and names a value of the wrong JSON type
 * through describe.
 */
#include "software_type.h"

#include <string>

#include "util/text.h"

namespace corvanta::storage {

namespace {

constexpr std::array<std::string_view, 4> kTexts = {"blender", "sketchup", "rhino", "revit"};
constexpr std::array<std::string_view, 4> kDisplay = {"Blender", "SketchUp", "Rhino", "Revit"};

}  // namespace

std::string describe(const json::Json& v) {
    switch (v.type()) {
        case json::Json::value_t::null: return "null";
        case json::Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case json::Json::value_t::number_integer:
        case json::Json::value_t::number_unsigned: return "integer `" + json::dump(v) + "`";
        case json::Json::value_t::number_float: return "floating point `" + json::dump(v) + "`";
        // dump brings its own quotes and escapes, so no backticks are put around it.
        case json::Json::value_t::string: return "string " + json::dump(v);
        case json::Json::value_t::array: return "sequence";
        case json::Json::value_t::object: return "map";
        // Left for the library's kinds that no JSON text yields, such as binary.
        default: return "value";
    }
}

// ---- host programs ----

std::string_view to_string(SoftwareType type) { return kTexts[static_cast<std::size_t>(type)]; }
std::string_view display_name(SoftwareType type) { return kDisplay[static_cast<std::size_t>(type)]; }
std::string_view tool_file_name(SoftwareType type) { return type == SoftwareType::SketchUp ? "tool.rb" : "tool.py"; }

std::optional<SoftwareType> software_type_from_text(std::string_view text) {
    for (SoftwareType t : kSoftwareTypes)
        if (to_string(t) == text) return t;
    return std::nullopt;
}

std::optional<SoftwareType> software_type_from_host(std::string_view host) {
    // "SketchUp" lowers to "sketchup" and matches; blanks are not trimmed, so " revit" does not.
    return software_type_from_text(text::lower_ascii(host));
}

Result<SoftwareType> parse_software_type(const json::Json& value) {
    std::string expected;
    // Built from the same array that software_type_from_text searches, so the error lists just the
    // texts that are accepted.
    for (SoftwareType t : kSoftwareTypes) {
        if (!expected.empty()) expected += ", ";
        expected += "`" + std::string(to_string(t)) + "`";
    }
    if (!value.is_string()) return err("invalid type: " + describe(value) + ", expected one of " + expected);
    // Needs the string test above: get_ref throws on a value of another type.
    const std::string& s = value.get_ref<const std::string&>();
    if (auto t = software_type_from_text(s)) return *t;
    return err("unknown variant `" + s + "`, expected one of " + expected);
}

}  // namespace corvanta::storage
