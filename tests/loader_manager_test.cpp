/*
 * Plants fake per-user folder trees in a temporary directory and checks what two loader scans,
 * several text parsers and two commands make of them. Scan tests share a fixture whose helpers
 * create version folders and manifests under one set of paths; a scan is then run and its records
 * are looked up by host id and version text. The status scan reports version folders even without
 * a loader, while the check scan lists only loaders it found. The latest loader version is 0.3.0
 * in these tests, so the expected states depend on how the planted text compares with it. The
 * command test goes through a dispatcher instead, with a shell script standing in for blender.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "loader_commands.h"
#include "loader_manager.h"
#include "support/support.h"

using namespace corvanta;
using namespace corvanta::loader_manager;
using corvanta::testing::temp_paths;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

namespace {

namespace fs = std::filesystem;

// The schema_version line comes first on purpose of the key match: a reader that accepted any key
// ending in "version" would return 1.0.0 instead of the argument.
std::string blender_manifest(const std::string& version) {
    return "schema_version = \"1.0.0\"\nid = \"corvanta_loader\"\nversion = \"" + version + "\"\n";
}

// GoogleTest builds a new fixture object for each test, so a test may clear or change the paths
// without affecting the next one.
class LoaderScan : public ::testing::Test {
protected:
    TempDir dir;
    // Initialised from dir, so it has to stay declared after it; members are built in declaration
    // order.
    Paths paths = temp_paths(dir.path(), false);

    // Worked out from paths on each call, so it follows a test that changes the paths halfway
    // through.
    fs::path host(Host h) const { return host_folder(paths, h); }

    // Without a version only the version folder is made, which is how a test gets a detected
    // Blender that has no loader. The default rel is the extension layout; older layouts are
    // passed in, such as scripts/addons/corvanta_loader.
    void blender(const std::string& folder, std::optional<std::string> version,
                 const std::string& rel = "extensions/user_default/corvanta_loader") {
        fs::create_directories(host(Host::Blender) / folder);
        if (version)
            write_file(host(Host::Blender) / folder / rel / "blender_manifest.toml", blender_manifest(*version));
    }

    // Returns a reference into the given result. With a temporary argument it may be used only
    // inside the same full expression, as in status_of(scan, id).overall_status; keep the result
    // in a variable to hold on to the reference. A missing host throws, which fails the test with
    // its id.
    const SoftwareLoaderStatus& status_of(const AllLoaderStatus& all, const std::string& id) {
        for (const auto& s : all.statuses)
            if (s.software == id) return s;
        throw std::runtime_error("no status for " + id);
    }

    // Sorted because the order in which a directory lists its entries is unspecified, so
    // comparisons must not depend on it.
    std::vector<std::string> versions_of(const SoftwareLoaderStatus& s) {
        std::vector<std::string> out;
        for (const auto& v : s.versions) out.push_back(v.version);
        std::sort(out.begin(), out.end());
        return out;
    }

    // Matches the version text exactly and returns the first hit, with the same lifetime rule as
    // status_of.
    const VersionLoaderStatus& version_of(const SoftwareLoaderStatus& s, const std::string& v) {
        for (const auto& e : s.versions)
            if (e.version == v) return e;
        throw std::runtime_error("no version " + v);
    }
};

// Empty base folders must not fail the scan or drop a host: all four are still listed, in fixed
// order and with empty version lists. Comparing the dumped JSON also pins the order of the keys.
TEST_F(LoaderScan, WithoutPerUserFoldersEveryHostIsNotDetected) {
    paths.user_data_dir.clear();
    paths.user_config_dir.clear();
    auto all = get_all_loader_statuses(paths);
    EXPECT_EQ(json::dump(to_json(all)),
              R"({"statuses":[{"software":"blender","versions":[],"overall_status":"not_detected"},)"
              R"({"software":"sketchup","versions":[],"overall_status":"not_detected"},)"
              R"({"software":"rhino","versions":[],"overall_status":"not_detected"},)"
              R"({"software":"revit","versions":[],"overall_status":"not_detected"}]})");
    // The check scan has no per-host entries, so finding no loader leaves an empty list.
    EXPECT_EQ(json::dump(to_json(check_all_loader_versions(paths))), R"({"loaders":[]})");
}

TEST_F(LoaderScan, BlenderIsLookedUpInItsOwnLinuxFolder) {
    // The Windows layout below the data folder is not where Blender looks.
    fs::create_directories(paths.user_data_dir / "Blender Foundation/Blender/4.2");
    EXPECT_EQ(status_of(get_all_loader_statuses(paths), "blender").overall_status, "not_detected");
    // One version with a loader in the older add-on layout and one without give a mixed host,
    // which is what "partial" means below.
    blender("3.4", std::string("0.3.0"), "scripts/addons/corvanta_loader");
    blender("4.2", std::nullopt);
    EXPECT_EQ(host(Host::Blender), paths.user_config_dir / "blender");
    auto all = get_all_loader_statuses(paths);
    EXPECT_EQ(versions_of(status_of(all, "blender")), (std::vector<std::string>{"3.4", "4.2"}));
    EXPECT_TRUE(version_of(status_of(all, "blender"), "3.4").loader_installed);
    EXPECT_EQ(status_of(all, "blender").overall_status, "partial");
    // No configuration folder: not detected, whatever the data folder holds.
    paths.user_config_dir.clear();
    EXPECT_EQ(status_of(get_all_loader_statuses(paths), "blender").overall_status, "not_detected");
}

// Four values of XDG_CONFIG_HOME, of which just the absolute one is used; the others fall back to
// .config below HOME.
TEST(LoaderPaths, ConfigurationFolderComesFromTheEnvironment) {
    corvanta::testing::ScopedEnv home("HOME", "/home/someone");
    struct Case {
        // A null pointer stands for an unset variable, which is a different case from one set to
        // an empty string.
        const char* value;
        fs::path expected;
    } cases[] = {
        {"/tmp/cfg", "/tmp/cfg"},
        {nullptr, "/home/someone/.config"},
        {"", "/home/someone/.config"},
        {"relative/cfg", "/home/someone/.config"},  // a relative value is invalid and ignored
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value ? c.value : "(unset)");
        // Scoped to the loop body, so one case's value is gone before the next case sets its own.
        corvanta::testing::ScopedEnv cfg("XDG_CONFIG_HOME", c.value);
        auto p = Paths::from_environment("/opt/corvanta");
        EXPECT_EQ(p.user_config_dir, c.expected);
        EXPECT_EQ(host_folder(p, Host::Blender), c.expected / "blender");
    }
}

// Makes the version folder of the i-th sample version of a host, with a
// loader at `loader` when given, in that host's own layout.
std::string sample_folder(const Paths& paths, Host h, int i, const std::optional<std::string>& loader) {
    // Indexed by the numeric value of Host, so the rows must keep the order of the enumerators.
    // Each row has two versions, which limits i to 0 and 1.
    static const char* const kVersions[][2] = {{"4.1", "4.2"}, {"2023", "2024"}, {"7.0", "8.0"}, {"2024", "2025"}};
    std::string version = kVersions[static_cast<int>(h)][i];
    // The folder name may differ from the version text: SketchUp's "2024" belongs to the folder
    // "SketchUp 2024".
    fs::path folder = host_folder(paths, h) / version_folder_name(h, version);
    fs::create_directories(folder);
    // The folder already exists here, so the host counts as detected although it has no loader.
    if (!loader) return version;
    switch (h) {
        case Host::Blender:
            write_file(folder / "extensions/user_default/corvanta_loader/blender_manifest.toml",
                       blender_manifest(*loader));
            break;
        case Host::SketchUp:
            // The version is read from a Ruby assignment, where the key is "ext.version" and the
            // value is in single quotes.
            write_file(folder / "SketchUp/Plugins/corvanta_loader.rb", "ext.version = '" + *loader + "'\n");
            break;
        case Host::Rhino:
            // The package folder and the manifest both carry the version. The scans report the
            // manifest's text, as the folder named "1" in the concatenation test shows.
            write_file(folder / "Corvanta" / *loader / "manifest.yml", "name: Corvanta\nversion: " + *loader + "\n");
            break;
        case Host::Revit:
            // The DLL is what marks the loader as installed; the version comes from the .addin
            // file beside its folder. Both are written so that the reported version is the planted
            // one and not a default.
            write_file(folder / "Corvanta/Corvanta.dll", "dll");
            write_file(folder / "Corvanta.addin", "<AddIn><Version>" + *loader + "</Version></AddIn>");
            break;
    }
    return version;
}

// Runs each host through the same five situations, so a rule that holds for one folder layout is
// shown to hold for the others as well.
TEST_F(LoaderScan, OverallStatusOfEveryHostAcrossItsCases) {
    using Loaders = std::vector<std::optional<std::string>>;  // one per sample version folder
    struct Case {
        const char* name;
        Loaders loaders;
        const char* overall;
    };
    // The states depend on the whole host. With 0.3.0 and 0.2.0 each folder has a loader but one
    // differs from the latest, so the host needs an update; with 0.3.0 and none, the gap makes it
    // partial.
    const std::vector<Case> cases = {
        {"no version folder", {}, "not_detected"},
        {"folder without loader", {std::nullopt}, "not_installed"},
        {"some installed", {"0.3.0", std::nullopt}, "partial"},
        {"an older version", {"0.3.0", "0.2.0"}, "needs_update"},
        {"all current", {"0.3.0", "0.3.0"}, "up_to_date"},
    };
    for (Host h : kHosts) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(storage::to_string(h)) + ": " + c.name);
            // Both bases are emptied because Blender lives below the configuration folder:
            // clearing the data folder alone would carry its versions over into the next case and
            // into the checks of the other hosts.
            for (const auto& base : {paths.user_data_dir, paths.user_config_dir}) {
                fs::remove_all(base);
                fs::create_directories(base);
            }
            std::vector<std::pair<std::string, std::optional<std::string>>> expected;
            // Keeps the version text next to the planted loader, so the records can be found by
            // name whatever order the scan returns them in.
            for (std::size_t i = 0; i < c.loaders.size(); ++i)
                expected.emplace_back(sample_folder(paths, h, static_cast<int>(i), c.loaders[i]), c.loaders[i]);
            auto all = get_all_loader_statuses(paths);
            const auto& s = status_of(all, std::string(storage::to_string(h)));
            EXPECT_EQ(s.overall_status, c.overall);
            // Must stop here on a mismatch: the loop below looks up the expected versions alone
            // and would not notice an extra record.
            ASSERT_EQ(s.versions.size(), expected.size());
            for (const auto& [version, loader] : expected) {
                const auto& v = version_of(s, version);
                EXPECT_EQ(v.loader_installed, loader.has_value());
                EXPECT_EQ(v.installed_loader_version, loader);
                EXPECT_EQ(v.latest_loader_version, "0.3.0");
                // A missing loader does not need an update. The test for a value comes first, so
                // an empty optional is not dereferenced and gives false.
                EXPECT_EQ(v.needs_update, loader && *loader != "0.3.0");
            }
            // Files planted for one host must not make another one appear, even where they share a
            // base folder.
            for (Host other : kHosts) {
                if (other == h) continue;
                EXPECT_EQ(status_of(all, std::string(storage::to_string(other))).overall_status, "not_detected");
            }
        }
    }
}

// The comparison is plain text inequality, with no trimming and no version ordering. "0.3.0 " with
// its trailing blank differs from "0.3.0" and so asks for an update, just as "0.3" does.
TEST_F(LoaderScan, InstalledVersionsCompareAsText) {
    for (const char* v : {"0.3.0 ", "v0.3.0", "0.3.0-beta", "0.3"}) {
        SCOPED_TRACE(v);
        fs::remove_all(host(Host::Blender));
        blender("4.2", std::string(v));
        EXPECT_EQ(status_of(get_all_loader_statuses(paths), "blender").overall_status, "needs_update");
    }
}

// A missing loader version is written as null and its key stays in the record, so readers of the
// JSON find the same keys in both cases.
TEST_F(LoaderScan, VersionRecordsKeepTheirKeyOrderAndNull) {
    blender("4.2", std::nullopt);
    auto all = get_all_loader_statuses(paths);
    EXPECT_EQ(json::dump(to_json(status_of(all, "blender"))),
              R"({"software":"blender","versions":[{"version":"4.2","loader_installed":false,)"
              R"("installed_loader_version":null,"latest_loader_version":"0.3.0","needs_update":false}],)"
              R"("overall_status":"not_installed"})");
    // Only three values are passed in; make adds the latest version and derives needs_update from
    // the difference between 0.2.0 and 0.3.0.
    EXPECT_EQ(json::dump(to_json(LoaderInfo::make("Blender", "4.2", "0.2.0"))),
              R"({"software":"Blender","software_version":"4.2","installed_loader_version":"0.2.0",)"
              R"("latest_loader_version":"0.3.0","needs_update":true})");
}

// With two manifests in one version folder, the status scan reads corvanta_loader first and
// reports 0.3.0, while the check scan reads corvanta first and reports 0.2.0. The two results can
// therefore differ for the same disk contents, and changing either search order changes what is
// reported.
TEST_F(LoaderScan, BlenderScansSearchTheManifestsInTheirOwnOrder) {
    blender("4.2", "0.3.0", "extensions/user_default/corvanta_loader");
    blender("4.2", "0.2.0", "extensions/user_default/corvanta");
    auto status = get_all_loader_statuses(paths);
    EXPECT_EQ(status_of(status, "blender").versions.at(0).installed_loader_version, "0.3.0");
    auto check = check_all_loader_versions(paths);
    ASSERT_EQ(check.loaders.size(), 1u);
    // The check scan uses the display name here, whereas the status scan uses the lower-case id.
    EXPECT_EQ(check.loaders[0].software, "Blender");
    EXPECT_EQ(check.loaders[0].installed_loader_version, "0.2.0");
    EXPECT_TRUE(check.loaders[0].needs_update);

    // The older add-on folders are found too, by both scans.
    blender("3.6", "0.1.0", "scripts/addons/corvanta");
    status = get_all_loader_statuses(paths);
    EXPECT_EQ(version_of(status_of(status, "blender"), "3.6").installed_loader_version, "0.1.0");
    // The two entries are 4.2 and 3.6. A version folder counts once, even when it holds two
    // manifests as 4.2 does.
    EXPECT_EQ(check_all_loader_versions(paths).loaders.size(), 2u);
}

// Existence ends the search, not content. In 4.2 the first manifest has no version key, and the
// valid 0.3.0 further down the list is not consulted, so the loader counts as not installed.
TEST_F(LoaderScan, OnlyTheFirstExistingBlenderManifestIsRead) {
    fs::create_directories(host(Host::Blender) / "4.2");
    write_file(host(Host::Blender) / "4.2/extensions/user_default/corvanta_loader/blender_manifest.toml",
               "id = \"corvanta_loader\"\n");
    write_file(host(Host::Blender) / "4.2/scripts/addons/corvanta_loader/blender_manifest.toml",
               blender_manifest("0.3.0"));
    blender("4.1", std::nullopt);
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this manifest cannot be read as text
    // although its key and quotes are in place.
    write_file(host(Host::Blender) / "4.1/extensions/user_default/corvanta_loader/blender_manifest.toml",
               "version = \"\xff\xfe\"\n");
    auto all = get_all_loader_statuses(paths);
    const auto& s = status_of(all, "blender");
    EXPECT_FALSE(version_of(s, "4.2").loader_installed);
    EXPECT_FALSE(version_of(s, "4.1").loader_installed) << "a manifest that is not UTF-8 holds no version";
    EXPECT_EQ(s.overall_status, "not_installed");
}

// The plain file adds no version, while the link to a folder outside the host folder does. The
// linked 4.0 holds no loader, which turns the host from up to date into partial.
TEST_F(LoaderScan, EntriesThatAreNotFoldersAreSkippedAndLinksToFoldersCount) {
    blender("4.2", "0.3.0");
    write_file(host(Host::Blender) / "notes.txt", "x");
    fs::create_directories(dir.path() / "elsewhere" / "4.0");
    fs::create_directory_symlink(dir.path() / "elsewhere" / "4.0", host(Host::Blender) / "4.0");
    auto all = get_all_loader_statuses(paths);
    EXPECT_EQ(versions_of(status_of(all, "blender")), (std::vector<std::string>{"4.0", "4.2"}));
    EXPECT_EQ(status_of(all, "blender").overall_status, "partial");
}

// The loader is still found because the scan works with the real path. Only the text shown for the
// folder is replaced, and since "unknown" does not name the folder it came from, round_trips is
// false.
TEST_F(LoaderScan, FolderNamesThatAreNotUtf8ReadAsUnknown) {
    blender("\xff\xfe", "0.3.0");
    auto all = get_all_loader_statuses(paths);
    ASSERT_EQ(status_of(all, "blender").versions.size(), 1u);
    EXPECT_EQ(status_of(all, "blender").versions[0].version, "unknown");
    EXPECT_TRUE(status_of(all, "blender").versions[0].loader_installed);
    auto folders = list_version_folders(paths, Host::Blender);
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(folders[0].round_trips);
}

// The version text is what remains after the prefix "SketchUp " is taken off, repeatedly if need
// be. "SketchUp SketchUp 7" gives "7", "SketchUp " gives an empty text, and "SketchUpPro" has no
// blank to match and stays whole. "Sketch" is not listed.
TEST_F(LoaderScan, SketchUpFoldersAndTheirVersionTexts) {
    auto su = host(Host::SketchUp);
    // The line "ext = 1" comes first to show that the key must match in full: "ext" is not
    // "ext.version".
    write_file(su / "SketchUp 2024/SketchUp/Plugins/corvanta_loader.rb", "ext = 1\next.version = '0.3.0'\n");
    fs::create_directories(su / "Sketch");
    fs::create_directories(su / "SketchUp SketchUp 7");
    write_file(su / "SketchUpPro/SketchUp/Plugins/corvanta_loader.rb", "ext.version = \"0.2.9\"\n");
    fs::create_directories(su / "SketchUp ");
    auto all = get_all_loader_statuses(paths);
    const auto& s = status_of(all, "sketchup");
    EXPECT_EQ(versions_of(s), (std::vector<std::string>{"", "2024", "7", "SketchUpPro"}));
    EXPECT_EQ(version_of(s, "2024").installed_loader_version, "0.3.0");
    EXPECT_TRUE(version_of(s, "SketchUpPro").needs_update);
    EXPECT_EQ(s.overall_status, "partial");

    // Only the folders that a version text leads back to are install targets.
    std::vector<std::string> round_trips;
    // Going back puts the prefix on once. "2024" leads to "SketchUp 2024" again, but "7" leads to
    // "SketchUp 7", which is not the doubled folder, and "SketchUpPro" would gain a prefix it
    // never had.
    for (const auto& f : list_version_folders(paths, Host::SketchUp))
        if (f.round_trips) round_trips.push_back(f.version);
    std::sort(round_trips.begin(), round_trips.end());
    EXPECT_EQ(round_trips, (std::vector<std::string>{"", "2024"}));

    auto check = check_all_loader_versions(paths);
    // Of the listed folders, "SketchUp 2024" and "SketchUpPro" are the two with a plugin file.
    ASSERT_EQ(check.loaders.size(), 2u);
    for (const auto& l : check.loaders) EXPECT_EQ(l.software, "SketchUp");
}

// Package folders are compared byte by byte, not as numbers. "0.9.0" sorts after "0.10.0" because
// '9' is greater than '1', so 0.9.0 is the version reported.
TEST_F(LoaderScan, RhinoTakesTheLastPackageFolderInByteOrder) {
    auto rh = host(Host::Rhino);
    write_file(rh / "8.0/Corvanta/0.9.0/manifest.yml", "name: Corvanta\nversion: 0.9.0\n");
    write_file(rh / "8.0/Corvanta/0.10.0/manifest.yml", "name: Corvanta\nversion: 0.10.0\n");
    // The part from the plus sign on is cut before comparing, so 0.3.0+12 is reported as 0.3.0 and
    // needs no update.
    write_file(rh / "7.0/Corvanta/0.3.0/manifest.yml", "version: 0.3.0+12\n");
    write_file(rh / "6.0/Corvanta/0.3.0/manifest.yml", "version:0.3.0\n");
    fs::create_directories(rh / "5.0");
    auto all = get_all_loader_statuses(paths);
    const auto& s = status_of(all, "rhino");
    EXPECT_EQ(version_of(s, "8.0").installed_loader_version, "0.9.0");
    EXPECT_EQ(version_of(s, "7.0").installed_loader_version, "0.3.0");
    EXPECT_FALSE(version_of(s, "7.0").needs_update);
    EXPECT_FALSE(version_of(s, "6.0").loader_installed) << "no blank after the colon: no version";
    EXPECT_FALSE(version_of(s, "5.0").loader_installed);
    EXPECT_EQ(s.overall_status, "partial");
}

// The status scan lists only folders whose name passes as a number, which drops "2025_old" and
// "20x5" but keeps "+202", since a leading plus sign is accepted. The check scan has no such
// filter and also finds the loader in "2025_old".
TEST_F(LoaderScan, RevitYearFilterAndAddinVersion) {
    auto rv = host(Host::Revit);
    write_file(rv / "2025/Corvanta/Corvanta.dll", "dll");
    // A blank version element holds no version. With the DLL present the loader still counts as
    // installed and is reported as 0.3.0.
    write_file(rv / "2025/Corvanta.addin", "<AddIn><Version>   </Version></AddIn>");
    write_file(rv / "+202/Corvanta/Corvanta.dll", "dll");
    // The element is found at any depth, and the blanks around 0.2.0 are trimmed.
    write_file(rv / "+202/Corvanta.addin", "<RevitAddIns><AddIn><Version> 0.2.0 </Version></AddIn></RevitAddIns>");
    write_file(rv / "2025_old/Corvanta/Corvanta.dll", "dll");
    fs::create_directories(rv / "2023");
    fs::create_directories(rv / "20x5");
    auto all = get_all_loader_statuses(paths);
    const auto& s = status_of(all, "revit");
    EXPECT_EQ(versions_of(s), (std::vector<std::string>{"+202", "2023", "2025"}));
    EXPECT_EQ(version_of(s, "2025").installed_loader_version, "0.3.0");
    EXPECT_EQ(version_of(s, "+202").installed_loader_version, "0.2.0");
    EXPECT_FALSE(version_of(s, "2023").loader_installed);

    std::vector<std::string> checked;
    for (const auto& l : check_all_loader_versions(paths).loaders) {
        EXPECT_EQ(l.software, "Revit");
        checked.push_back(l.software_version);
    }
    std::sort(checked.begin(), checked.end());
    // The year 2023 is absent because it has no DLL, and "2025_old" is present although it has no
    // .addin file.
    EXPECT_EQ(checked, (std::vector<std::string>{"+202", "2025", "2025_old"}));
}

// The hosts are planted in reverse, so the expected order can come only from the scan and not from
// the order of creation.
TEST_F(LoaderScan, CheckScanConcatenatesHostsInOrder) {
    write_file(host(Host::Revit) / "2024/Corvanta/Corvanta.dll", "dll");
    write_file(host(Host::Rhino) / "8.0/Corvanta/1/manifest.yml", "version: 0.3.0\n");
    write_file(host(Host::SketchUp) / "SketchUp 2023/SketchUp/Plugins/corvanta_loader.rb", "ext.version = '0.3.0'\n");
    blender("4.2", "0.3.0");
    std::vector<std::string> order;
    for (const auto& l : check_all_loader_versions(paths).loaders) order.push_back(l.software);
    EXPECT_EQ(order, (std::vector<std::string>{"Blender", "SketchUp", "Rhino", "Revit"}));
}

TEST(LoaderParsers, KeyValueVersion) {
    struct Case {
        // With a colon as separator the key includes the colon, so it has to stand as a word of
        // its own: "version: 0.3.0" matches, "version:0.3.0" does not.
        std::string content, key;
        char sep;
        std::optional<std::string> expected;
    };
    // The first line with the key decides, even when it has no separator: "version 0.3.0" yields
    // nothing although a good line follows. The value ends at a second separator, so "0.3.0" =
    // extra gives 0.3.0, and nested quotes are stripped. An empty value is an empty string, which
    // differs from no value.
    const std::vector<Case> cases = {
        {"version=\"0.3.0\"", "version", '=', "0.3.0"},
        {"  version = '0.3.0'  ", "version", '=', "0.3.0"},
        {"version 0.3.0\nversion = \"0.3.0\"", "version", '=', std::nullopt},
        {"version =", "version", '=', ""},
        {"name = \"x\"\r\nversion = \"0.2.0\"\r\n", "version", '=', "0.2.0"},
        {"schema_version = \"1.0.0\"\nversion = \"0.3.0\"", "version", '=', "0.3.0"},
        {"version = \"0.3.0\" = extra", "version", '=', "0.3.0"},
        {"version = \"'0.3.0'\"", "version", '=', "0.3.0"},
        {"versions = 2", "version", '=', std::nullopt},
        {"", "version", '=', std::nullopt},
        {"version: 0.3.0", "version:", ':', "0.3.0"},
        {"version:0.3.0", "version:", ':', std::nullopt},
        {"ext.version = '0.3.0'", "ext.version", '=', "0.3.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.content);
        EXPECT_EQ(parse_key_value_version(c.content, c.key, c.sep), c.expected);
    }
}

TEST(LoaderParsers, AddinVersion) {
    // The first opening tag counts, and its closing tag is searched for after it, so a stray
    // closing tag in front does no harm. An unclosed or blank element gives no version.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"<Version>0.3.0</Version>", "0.3.0"},
        {"<a><Version>\n  0.2.1 \n</Version><Version>9</Version></a>", "0.2.1"},
        {"<Version>   </Version>", std::nullopt},
        {"<Version>0.3.0", std::nullopt},
        {"</Version><Version>1</Version>", "1"},
        {"no tag", std::nullopt},
    };
    for (const auto& [content, expected] : cases) {
        SCOPED_TRACE(content);
        EXPECT_EQ(parse_addin_version(content), expected);
    }
}

TEST(LoaderParsers, BlenderVersionOutput) {
    // The result is major and minor only, so 3.4.1 becomes 3.4, the form the version folders use.
    // Both parts must be digits and the word is case-sensitive; lines printed before it are passed
    // over.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"Blender 3.4.1\n\tbuild date: 2023-01-23\n", "3.4"},
        {"Read prefs: x\nBlender 4.2.0 LTS\n", "4.2"},
        {"Blender 10.12\n", "10.12"},
        {"Blender 4\n", std::nullopt},
        {"Blender .2\n", std::nullopt},
        {"Blender 4.x\n", std::nullopt},
        {"blender 4.2.0\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& [output, expected] : cases) {
        SCOPED_TRACE(output);
        EXPECT_EQ(parse_blender_version(output), expected);
    }
}

TEST(LoaderParsers, UnsignedNumbers) {
    // 4294967295 is the largest 32-bit value; one more gives no value instead of wrapping to 0. A
    // single leading plus sign is accepted, but blanks are not trimmed.
    const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
        {"2025", 2025u},
        {"+2025", 2025u},
        {"0", 0u},
        {"4294967295", 4294967295u},
        {"4294967296", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-1", std::nullopt},
        {"20x5", std::nullopt},
        {" 1", std::nullopt},
        {"++1", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(parse_u32(text), expected);
    }
}

// The two loader commands are answered on the main thread: a blender on the
// program path that is slow to say its version holds neither answer up. They
// answer from the folders until it has said it; then the pages are told to
// fetch the status again, which counts its version.
TEST(LoaderCommands, SlowBlenderHoldsNoMainThreadAnswerUp) {
    TempDir dir;
    Paths paths = temp_paths(dir.path(), true);
    auto sink = std::make_shared<corvanta::testing::RecordingSink>(true);
    App app(paths, sink);
    Dispatcher dispatcher;
    commands::register_loader_commands(dispatcher);
    // The script polls for this file. It does not exist yet, so blender stays silent until the
    // test or the guard below creates it.
    const fs::path release = dir / "release";
    // Answers only once the test lets it.
    write_file(dir / "bin" / "blender",
               "#!/bin/sh\nwhile [ ! -e '" + release.string() + "' ]; do sleep 0.05; done\necho 'Blender 4.2.1 LTS'\n");
    fs::permissions(dir / "bin" / "blender", fs::perms::owner_all);
    set_program_path((dir / "bin").string());
    // Declared after the app and the dispatcher, so it is destroyed before them: the script is
    // released and the program path reset even when an assertion leaves the test early.
    struct Restore {
        fs::path release;
        ~Restore() {
            write_file(release, "");  // a blender still asked ends, so nothing waits for it
            set_program_path("");
        }
    } restore{release};
    // Sends one command and returns a future for its reply. The promise is shared with the
    // callback, so it still exists if the reply arrives after this lambda has returned.
    const auto call = [&](const std::string& cmd) {
        auto args = Args::parse(cmd, "{}");
        auto reply = std::make_shared<std::promise<Reply>>();
        auto answer = reply->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            app, Call{cmd, std::move(*args), "main", [reply](Reply r) { reply->set_value(std::move(r)); }}));
        return answer;
    };
    struct Row {
        const char* command;
        const char* answer;  // while blender has not answered
    };
    // Both commands run while the script is still waiting, so the expected answers hold only what
    // the empty folders show.
    for (const Row& row : {Row{"get_loader_status",
                               R"({"statuses":[{"software":"blender","versions":[],"overall_status":"not_detected"},)"
                               R"({"software":"sketchup","versions":[],"overall_status":"not_detected"},)"
                               R"({"software":"rhino","versions":[],"overall_status":"not_detected"},)"
                               R"({"software":"revit","versions":[],"overall_status":"not_detected"}]})"},
                           Row{"check_loader_versions", R"({"loaders":[]})"}}) {
        SCOPED_TRACE(row.command);
        // On its own thread, so that an answer that waits fails here instead of hanging.
        auto answered = std::async(std::launch::async, [&] { return call(row.command).get(); });
        ASSERT_EQ(answered.wait_for(std::chrono::seconds(60)), std::future_status::ready)
            << row.command << " waited for blender --version";
        auto reply = answered.get();
        ASSERT_TRUE(reply.ok()) << reply.error();
        EXPECT_EQ(*reply, row.answer);
    }

    // No event may come before the version is known; otherwise the wait below could be satisfied
    // by an early one.
    EXPECT_TRUE(sink->events().empty());
    write_file(release, "");
    ASSERT_TRUE(sink->wait_for(kEventLoaderStatusChanged, 1, 60000));
    // The event carries no data, so a page learns the new state only by asking again, as the next
    // call does.
    EXPECT_EQ(sink->named(kEventLoaderStatusChanged).at(0).payload, nullptr);
    auto after = call("get_loader_status").get();
    ASSERT_TRUE(after.ok());
    // Blender is the first status. Its version comes from the program's output, where 4.2.1 is
    // shortened to 4.2; no folder exists for it, hence no installed loader.
    const auto versions = json::parse_strict(*after)->at("statuses").at(0).at("versions");
    ASSERT_EQ(versions.size(), 1u) << *after;
    EXPECT_EQ(versions.at(0).at("version"), "4.2");
    EXPECT_EQ(versions.at(0).at("loader_installed"), false);
}

}  // namespace
