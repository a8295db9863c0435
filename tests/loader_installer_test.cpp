/*
 * Checks which Blender versions get the extension folder and which the classic add-on folder.
 */
#include <gtest/gtest.h>

#include <utility>

#include "loader_installer.h"

namespace li = corvanta::loader_installer;

TEST(BlenderPackageForm, ExtensionsFromFourTwo) {
    // Parts compare as numbers, so 4.10 is above 4.2. Text without two numeric parts, such as
    // daily, 4 or 3.x, counts as having extensions.
    for (auto [version, extension] :
         {std::pair{"4.2", true}, std::pair{"4.10", true}, std::pair{"5.0", true}, std::pair{"9.9", true},
          std::pair{"4.1", false}, std::pair{"3.4", false}, std::pair{"2.93", false}, std::pair{"daily", true},
          std::pair{"4", true}, std::pair{"3.x", true}}) {
        SCOPED_TRACE(version);
        EXPECT_EQ(li::blender_has_extensions(version), extension);
        EXPECT_EQ(li::blender_package_folder(version),
                  extension ? "extensions/user_default/corvanta_loader" : "scripts/addons/corvanta_loader");
    }
}
