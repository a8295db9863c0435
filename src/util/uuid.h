// Version-4 UUIDs.
#pragma once

#include <string>
#include <string_view>

namespace corvanta::uuid {

std::string new_v4();  // canonical lower-case text form
// 36 characters: hexadecimal digits in groups of 8, 4, 4, 4 and 12 joined by hyphens.
bool is_canonical(std::string_view text);

}  // namespace corvanta::uuid
