// The host programs a tool is made for: their texts, display names, tool file
// names and the readers of a host text.
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvanta::storage {

enum class SoftwareType { Blender, SketchUp, Rhino, Revit };

// Declaration order (used in the argument error's list of accepted texts).
inline constexpr std::array<SoftwareType, 4> kSoftwareTypes = {SoftwareType::Blender, SoftwareType::SketchUp,
                                                               SoftwareType::Rhino, SoftwareType::Revit};
// Order in which a tool known only by its id is looked up.
inline constexpr std::array<SoftwareType, 4> kLookupOrder = {SoftwareType::SketchUp, SoftwareType::Revit,
                                                             SoftwareType::Blender, SoftwareType::Rhino};

std::string_view to_string(SoftwareType type);       // "blender", "sketchup", ... (also the folder name)
std::string_view display_name(SoftwareType type);    // "Blender", "SketchUp", ...
std::string_view tool_file_name(SoftwareType type);  // "tool.rb" for SketchUp, else "tool.py"

// Exact reading: only the four lower-case texts.
std::optional<SoftwareType> software_type_from_text(std::string_view text);
// Free host text as the storage layer accepts it: its ASCII lower-case form
// must be one of the four texts.
std::optional<SoftwareType> software_type_from_host(std::string_view host);
// Argument reader; the reason reads "unknown variant `X`, expected one of
// `blender`, `sketchup`, `rhino`, `revit`".
Result<SoftwareType> parse_software_type(const json::Json& value);

// A JSON value as the readers' reasons name it: null, boolean `true`,
// integer `3`, string "x", sequence, map.
std::string describe(const json::Json& v);

}  // namespace corvanta::storage
