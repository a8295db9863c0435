// Installing and removing the loader add-in of each host program: copies the
// packages shipped under the resource folder's loaders/ into one version
// folder of the host program, or hands Rhino's package to its package manager.
// Every step answers success or one error text; success is logged.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "app.h"
#include "util/result.h"

namespace corvanta::loader_installer {

namespace fs = std::filesystem;

// The resource folder joined with `relative`; whether it exists is not checked.
Result<fs::path> get_resource_path(const App& app, const fs::path& relative);

// Checks a target version before anything on disk is touched: it must name
// exactly one version folder of the host program ("" "." ".." and separators
// are refused; so is a SketchUp version that would not read back as itself).
Status check_version(std::string_view software, std::string_view version);

// The Python file that enables the Blender extension once at Blender's next start.
std::string blender_enable_script();

// Blender 4.2 and later load extensions; earlier versions only classic
// add-ons. A version text that does not read as <major>.<minor> is taken as
// a current Blender.
bool blender_has_extensions(std::string_view version);
// Where the package goes below a Blender version folder:
// extensions/user_default/corvanta_loader, or scripts/addons/corvanta_loader
// before 4.2.
fs::path blender_package_folder(std::string_view version);

Status install_blender_loader(const App& app, const std::string& version);
Status install_sketchup_loader(const App& app, const std::string& version);
Status install_revit_loader(const App& app, const std::string& version);
Status install_rhino_loader(const App& app, const std::string& version);

Status uninstall_blender_loader(const App& app, const std::string& version);
Status uninstall_sketchup_loader(const App& app, const std::string& version);
Status uninstall_revit_loader(const App& app, const std::string& version);
Status uninstall_rhino_loader(const App& app, const std::string& version);

// "net8" for Revit years after 2024, else "net48".
std::string revit_runtime(std::string_view year);

struct YakInfo {
    std::string yak_exe;  // Rhino's package manager (a Windows path)
    std::string package;  // the package, relative to the resource folder
};
YakInfo rhino_yak_info(std::string_view version);

// The Rhino steps with the package manager given explicitly. Rhino's package
// manager exists only on Windows; elsewhere the public steps fail with the
// not-found text at once, and tests drive these with a stand-in program.
Status install_rhino_loader_with(const App& app, const std::string& version, const fs::path& yak_exe);
Status uninstall_rhino_loader_with(const std::string& version, const fs::path& yak_exe);

}  // namespace corvanta::loader_installer
