/*
 * Runs the loader commands through a real dispatcher against temporary folders and checks the
 * reply text, the files on disk, the status scan and the log. A test usually plants host version
 * folders, sends a command by name with JSON arguments, then reads the outcome back through the
 * helpers of the shared fixture. A derived fixture adds small Revit and Rhino packages plus a
 * shell script that plays the package manager. Paths must be set before the app is built, so tests
 * that edit them rebuild it before the next command. The last test runs the generated Blender
 * startup script in Python.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <algorithm>
#include <future>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dispatcher.h"
#include "loader_commands.h"
#include "loader_installer.h"
#include "loader_manager.h"
#include "logger.h"
#include "support/support.h"
#include "util/files.h"
#include "util/process.h"

using namespace corvanta;
using corvanta::testing::read_file;
using corvanta::testing::temp_paths;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

namespace {

namespace fs = std::filesystem;
namespace li = corvanta::loader_installer;
namespace lm = corvanta::loader_manager;

// Set by the build. Installed files are compared with the loaders in the source tree, so these
// tests follow the shipped loaders when those change.
const fs::path kSourceDir = CORVANTA_SOURCE_DIR;

// Every path below root (relative, sorted), to show that nothing changed.
std::vector<std::string> tree(const fs::path& root) {
    std::vector<std::string> out;
    // With an error code a root that does not exist gives an empty list instead of throwing, and
    // an error during the walk ends it with what was gathered so far.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        out.push_back(fs::relative(it->path(), root).string());
    // Directory order is unspecified, so two snapshots compare equal only once sorted.
    std::sort(out.begin(), out.end());
    return out;
}

// Folds outcome and text into one string, so a single comparison checks both. A successful payload
// is JSON text: a command with nothing to return reads as ok:null and a string keeps its quotes.
std::string text_of(const Reply& r) { return r.ok() ? "ok:" + *r : "err:" + r.error(); }

class LoaderCommands : public ::testing::Test {
protected:
    // Must stay above paths, whose initializer reads it, because members are initialized in
    // declaration order. It is also destroyed after the app and the dispatcher.
    TempDir dir;
    Paths paths = temp_paths(dir.path(), true);  // resources: the source tree's loaders/
    std::unique_ptr<App> app;
    Dispatcher dispatcher;

    // Builds the app from paths as they stand now. A derived fixture that changes paths has to do
    // so before it calls this.
    void SetUp() override {
        rebuild_app();
        commands::register_loader_commands(dispatcher);
        logger::init(paths.log_dir);
    }
    // TearDown runs before the members are destroyed, so the logger stops while the temporary
    // folder still exists.
    void TearDown() override { logger::shutdown(); }

    // Call after every edit of paths. The dispatcher keeps its registered commands, since it is
    // handed the app anew with each call.
    void rebuild_app() { app = std::make_unique<App>(paths, std::make_shared<NullEventSink>()); }

    // Parses the arguments, dispatches, and waits for the reply, so synchronous and asynchronous
    // commands look alike to the tests. Argument errors found by a command come back as an error
    // reply, whereas args_json itself has to be well-formed JSON.
    Reply call(const std::string& cmd, const std::string& args_json = "{}") {
        auto args = Args::parse(cmd, args_json);
        EXPECT_TRUE(args.ok()) << args_json;
        // A promise can only be moved. Holding it through a shared pointer keeps the callback
        // copyable and the promise alive until the reply arrives.
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            *app, Call{cmd, std::move(*args), "main", [p](Reply r) { p->set_value(std::move(r)); }}));
        // Blocks until the callback has run. A command must reply exactly once: with no reply this
        // waits forever, and a second set_value throws.
        return f.get();
    }

    // Uses the same lookup as the code under test, so the folders planted by a test are the ones a
    // command scans. Neither helper creates anything.
    fs::path host(lm::Host h) const { return lm::host_folder(paths, h); }
    fs::path blender(const std::string& v) const { return host(lm::Host::Blender) / v; }

    // The whole log of the current test. Finding a line shows that it was written at some point,
    // not that the latest call wrote it.
    std::string log() const { return read_file(paths.log_dir / logger::kLogFileName); }

    // Scans the disk anew on each call, so it reflects what the last command left. An unknown id
    // gives a default status with no versions.
    lm::SoftwareLoaderStatus status(const std::string& id) {
        for (auto& s : lm::get_all_loader_statuses(paths).statuses)
            if (s.software == id) return s;
        return {};
    }
    // Keeps the order of the scan, which the test of collected failures relies on to predict the
    // order of the error lines.
    std::vector<std::string> detected(const std::string& id) {
        std::vector<std::string> out;
        for (auto& v : status(id).versions) out.push_back(v.version);
        return out;
    }
};

TEST_F(LoaderCommands, FiveCommandsTwoOfThemSynchronous) {
    // Comparing the whole set makes registration order irrelevant, while an added or dropped
    // command still fails the test.
    std::set<std::string> names;
    for (const auto& n : dispatcher.names()) names.insert(n);
    EXPECT_EQ(names, (std::set<std::string>{"check_loader_versions", "get_loader_path", "get_loader_status",
                                            "install_loader", "uninstall_loader"}));
    EXPECT_TRUE(dispatcher.is_sync("get_loader_status"));
    EXPECT_TRUE(dispatcher.is_sync("check_loader_versions"));
    EXPECT_FALSE(dispatcher.is_sync("install_loader"));
    EXPECT_FALSE(dispatcher.is_sync("uninstall_loader"));
    EXPECT_FALSE(dispatcher.is_sync("get_loader_path"));

    // An empty version folder means the host is there but the loader is not: the status reads
    // not_installed and the version check has nothing to list.
    fs::create_directories(blender("4.2"));
    auto status = call("get_loader_status");
    ASSERT_TRUE(status.ok());
    auto parsed = json::parse_strict(*status);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["statuses"][0]["overall_status"], "not_installed");
    EXPECT_EQ(text_of(call("check_loader_versions")), R"(ok:{"loaders":[]})");
    EXPECT_NE(log().find("[corvanta_lib::commands][INFO] Getting loader status for all software"), std::string::npos);
    EXPECT_NE(log().find("[corvanta_lib::commands][INFO] Checking loader versions across all installed software"),
              std::string::npos);
}

// Covers a missing key, a wrong type and an unknown enum value. The path command takes a fixed set
// of names and rejects others while reading arguments; install takes any string and judges the
// name in its body.
TEST_F(LoaderCommands, ArgumentsAreCheckedBeforeTheBody) {
    EXPECT_EQ(text_of(call("install_loader", R"({"version":"4.2"})")),
              "err:invalid args `software` for command `install_loader`: command install_loader missing required key "
              "software");
    EXPECT_EQ(
        text_of(call("uninstall_loader", R"({"software":"blender","version":5})")),
        "err:invalid args `version` for command `uninstall_loader`: invalid type: integer `5`, expected a string");
    EXPECT_EQ(text_of(call("get_loader_path", R"({"softwareType":"Blender"})")),
              "err:invalid args `softwareType` for command `get_loader_path`: unknown variant `Blender`, expected one "
              "of `blender`, `sketchup`, `rhino`, `revit`");
    // The install body logs this word, so its absence shows that the body never ran. The search is
    // case-sensitive and would not match "Uninstalling".
    EXPECT_EQ(log().find("Installing"), std::string::npos);
}

TEST_F(LoaderCommands, LoaderPathIsBelowHomeAndNotCreated) {
    // The reply is a JSON string, so the expected path goes through the same dump to get the same
    // quoting and escaping.
    EXPECT_EQ(text_of(call("get_loader_path", R"({"softwareType":"revit"})")),
              "ok:" + json::dump(json::Json((paths.home / "Documents/Corvanta/tools/revit").string())));
    EXPECT_FALSE(fs::exists(paths.home / "Documents"));
    // With an empty home the command reports an error instead of returning a path relative to the
    // working directory.
    paths.home.clear();
    rebuild_app();
    EXPECT_EQ(text_of(call("get_loader_path", R"({"softwareType":"blender"})")), "err:Failed to get home directory");
}

TEST_F(LoaderCommands, BlenderInstallIntoEveryDetectedVersionAndRemoveAgain) {
    // Blender's own per-user folder on Linux, not the Windows layout.
    EXPECT_EQ(host(lm::Host::Blender), paths.user_config_dir / "blender");
    // A decoy in the Windows layout. It must be neither counted, so two versions are detected and
    // not three, nor written to, so it is still empty after the install.
    fs::create_directories(paths.user_data_dir / "Blender Foundation/Blender/4.0");
    fs::create_directories(blender("4.2"));
    fs::create_directories(blender("3.4"));
    // An older extension under another folder name, planted before the install to show that the
    // install leaves it alone and that the status scan reads it.
    write_file(blender("3.4") / "extensions/user_default/corvanta/blender_manifest.toml", "version = \"0.1.0\"\n");
    // An explicit null version means the same as leaving the key out: every detected version is a
    // target, and the log shows the filter as None.
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"blender","version":null})")), "ok:null");
    EXPECT_EQ(detected("blender").size(), 2u);
    // 4.2 loads extensions; 3.4 only classic add-ons.
    for (auto [v, rel] : {std::pair{"3.4", "scripts/addons/corvanta_loader"},
                          std::pair{"4.2", "extensions/user_default/corvanta_loader"}}) {
        SCOPED_TRACE(v);
        fs::path pkg = blender(v) / rel;
        EXPECT_EQ(read_file(pkg / "blender_manifest.toml"),
                  read_file(kSourceDir / "loaders/blender/blender_manifest.toml"));
        EXPECT_TRUE(fs::exists(pkg / "__init__.py"));
        EXPECT_TRUE(fs::exists(pkg / "library.py"));
        // The startup script goes into both versions, whichever form the package takes.
        EXPECT_EQ(read_file(blender(v) / "scripts/startup/corvanta_enable.py"), li::blender_enable_script());
        EXPECT_NE(
            log().find(std::string("[corvanta_lib::loader_installer][INFO] Installed Blender loader for version ") + v),
            std::string::npos);
    }
    // Each version gets one form only. A copy in the other folder would leave two loaders in the
    // same Blender.
    EXPECT_FALSE(fs::exists(blender("3.4") / "extensions/user_default/corvanta_loader"));
    EXPECT_FALSE(fs::exists(blender("4.2") / "scripts/addons/corvanta_loader"));
    EXPECT_TRUE(fs::is_empty(paths.user_data_dir / "Blender Foundation/Blender/4.0"));
    EXPECT_NE(log().find("Installing blender loader (version filter: None)"), std::string::npos);
    // 3.4's older extension folder at 0.1.0 is read before the add-on.
    EXPECT_EQ(status("blender").overall_status, "needs_update");
    fs::remove_all(blender("3.4") / "extensions");
    EXPECT_EQ(status("blender").overall_status, "up_to_date") << "the shipped manifest carries 0.3.0";

    // An add-on copy in a version that now takes extensions. Uninstall has to clear this as well,
    // so it cannot stop at the form that install would choose for 4.2.
    write_file(blender("4.2") / "scripts/addons/corvanta_loader/__init__.py", "old");
    write_file(blender("3.4") / "extensions/user_default/corvanta/blender_manifest.toml", "version = \"0.1.0\"\n");
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"blender"})")), "ok:null");
    for (const char* v : {"3.4", "4.2"}) {
        EXPECT_FALSE(fs::exists(blender(v) / "extensions/user_default/corvanta_loader"));
        EXPECT_FALSE(fs::exists(blender(v) / "scripts/startup/corvanta_enable.py"));
        EXPECT_FALSE(fs::exists(blender(v) / "scripts/addons/corvanta_loader"));
    }
    // The older extension folder is not ours to remove; the status scan still reads it.
    EXPECT_TRUE(fs::exists(blender("3.4") / "extensions/user_default/corvanta/blender_manifest.toml"));
    // 3.4 still counts as installed through the older folder and 4.2 no longer does, which makes
    // partial. That takes precedence here although 3.4 is also outdated at 0.1.0.
    EXPECT_EQ(status("blender").overall_status, "partial");
    EXPECT_NE(log().find("Uninstalling blender loader (version filter: None)"), std::string::npos);
}

TEST_F(LoaderCommands, OneGivenVersionIsInstalledEvenWhenNotDetected) {
    // A version given by the caller skips detection, so the missing 9.9 folder is created on the
    // way.
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"blender","version":"9.9"})")), "ok:null");
    EXPECT_TRUE(fs::exists(blender("9.9") / "extensions/user_default/corvanta_loader/blender_manifest.toml"));
    EXPECT_NE(log().find("Installing blender loader (version filter: Some(\"9.9\"))"), std::string::npos);
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"blender","version":"9.9"})")), "ok:null");
    EXPECT_FALSE(fs::exists(blender("9.9") / "extensions/user_default/corvanta_loader"));
    // Removing where nothing is installed succeeds and says so.
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"blender","version":"1.0"})")), "ok:null");
    EXPECT_NE(log().find("Uninstalled Blender loader for version 1.0"), std::string::npos);
    // Quotes are allowed in a folder name, so this passes the name check. The log prints the
    // filter in quotes and escapes those inside it.
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"blender","version":"say \"hi\""})")), "ok:null");
    EXPECT_NE(log().find(R"(Uninstalling blender loader (version filter: Some("say \"hi\"")))"), std::string::npos);
}

TEST_F(LoaderCommands, ReinstallReplacesFilesAndKeepsStrayOnes) {
    // The target already holds an old package with one file that the package no longer ships.
    fs::path pkg = blender("4.2") / "extensions/user_default/corvanta_loader";
    write_file(pkg / "__init__.py", "stale");
    write_file(pkg / "gone_from_package.py", "left over");
    write_file(blender("4.2") / "scripts/startup/corvanta_enable.py", "old script");
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"blender"})")), "ok:null");
    EXPECT_EQ(read_file(pkg / "__init__.py"), read_file(kSourceDir / "loaders/blender/__init__.py"));
    // Install copies over the existing folder without emptying it first, so files outside the
    // package survive an update. Only uninstall removes the folder as a whole.
    EXPECT_EQ(read_file(pkg / "gone_from_package.py"), "left over");
    EXPECT_EQ(read_file(blender("4.2") / "scripts/startup/corvanta_enable.py"), li::blender_enable_script());
}

TEST_F(LoaderCommands, UnknownOrUndetectedSoftware) {
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"maya"})")), "err:Unknown software: maya");
    // Names are matched with their case, so this is as unknown as maya.
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"Blender"})")), "err:Unknown software: Blender");
    // Without a version, uninstall works on detected versions; an unknown name has none, so there
    // is nothing to do and it succeeds. With a version there is one target, which then fails and
    // carries the version as its prefix.
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"maya"})")), "ok:null");
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"maya","version":"1"})")),
              "err:1: Unsupported software: maya");
    // Nothing detected is an error for install, since the user would get no loader, but a success
    // for uninstall, since the wanted state already holds.
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"blender"})")),
              "err:No blender installations detected on this system");
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"blender"})")), "ok:null");
    EXPECT_EQ(tree(paths.user_data_dir), std::vector<std::string>{});
}

TEST_F(LoaderCommands, VersionsThatDoNotNameOneFolderFailBeforeTheDisk) {
    fs::create_directories(blender("4.2"));
    // Blender's folders lie under the config directory and the other hosts' elsewhere, so both
    // roots have to be compared.
    auto trees = [&] { return std::pair{tree(paths.user_data_dir), tree(paths.user_config_dir)}; };
    auto before = trees();
    // Text that is empty, climbs or stays in place, or holds either kind of slash could lead
    // outside the one version folder. "SketchUp 2024" is the full folder name where only 2024
    // belongs.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"blender", ""},
        {"blender", "."},
        {"blender", ".."},
        {"blender", "a/b"},
        {"blender", "../../x"},
        {"revit", "a\\\\b"},
        {"sketchup", "SketchUp 2024"},
        {"rhino", ".."},
    };
    for (const auto& [software, version] : cases) {
        for (const char* cmd : {"install_loader", "uninstall_loader"}) {
            SCOPED_TRACE(std::string(cmd) + " " + software + " " + version);
            // The version is pasted into the JSON as it is, so a case must already be escaped for
            // JSON.
            auto r = call(cmd, R"({"software":")" + software + R"(","version":")" + version + R"("})");
            ASSERT_FALSE(r.ok());
            // The C++ literal for the Revit case holds a, two backslashes and b. JSON decodes that
            // to a single backslash, which is what the command sees and prints.
            std::string shown = version == "a\\\\b" ? "a\\b" : version;
            EXPECT_EQ(r.error(), shown + ": Invalid version folder name: \"" + shown + "\"");
        }
    }
    // Checked once after all 16 calls, eight cases with two commands each, so a write by any of
    // them shows up here.
    EXPECT_EQ(trees(), before);
}

TEST_F(LoaderCommands, FailedTargetsAreCollectedAndTheOthersStillRun) {
    fs::create_directories(blender("4.1"));
    fs::create_directories(blender("4.2"));
    fs::create_directories(blender("4.3"));
    // A file where the package folder belongs makes that version fail.
    write_file(blender("4.1") / "scripts", "in the way");
    write_file(blender("4.3") / "extensions", "in the way");
    auto r = call("install_loader", R"({"software":"blender"})");
    ASSERT_FALSE(r.ok());

    std::vector<std::string> expected;
    // Built from the detected order, because errors are reported in the order in which the
    // versions are handled. Three versions less 4.2 leave two lines.
    for (const auto& v : detected("blender"))
        if (v != "4.2") expected.push_back(v + ": Failed to install Blender loader for " + v + ": Not a directory");
    std::string joined = expected[0] + "\n" + expected[1];
    EXPECT_EQ(r.error(), joined);
    // The startup script of 4.2 shows that a failed version does not end the loop for the others.
    EXPECT_TRUE(fs::exists(blender("4.2") / "scripts/startup/corvanta_enable.py"));
    EXPECT_EQ(status("blender").overall_status, "partial");
}

TEST_F(LoaderCommands, FoldersWhoseVersionTextLeadsElsewhereAreSkipped) {
    // Detection turns a folder name into version text, and install turns that text back into a
    // folder. Where the round trip ends at a different folder, as this doubled prefix would at
    // "SketchUp 7", the folder is skipped, or install would create a stray one.
    fs::create_directories(host(lm::Host::SketchUp) / "SketchUp SketchUp 7");
    fs::create_directories(host(lm::Host::SketchUp) / "SketchUpPro");
    // A lone 0xff byte, like 0xfe below, is not valid UTF-8, so the name has no exact text form
    // that could lead back to it.
    fs::create_directories(host(lm::Host::SketchUp) / "SketchUp \xff");
    fs::create_directories(blender("\xfe"));
    auto before = tree(paths.user_data_dir);
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"sketchup"})")),
              "err:No sketchup installations detected on this system");
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"blender"})")),
              "err:No blender installations detected on this system");
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"sketchup"})")), "ok:null");
    EXPECT_EQ(tree(paths.user_data_dir), before) << "no stray SketchUp 7, SketchUpPro or unknown folder";

    // One proper folder beside the odd ones is enough for install to succeed, and the odd ones are
    // still passed over.
    fs::create_directories(host(lm::Host::SketchUp) / "SketchUp 2024");
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"sketchup"})")), "ok:null");
    EXPECT_FALSE(fs::exists(host(lm::Host::SketchUp) / "SketchUp 7"));
    EXPECT_FALSE(fs::exists(blender("unknown")));
}

TEST_F(LoaderCommands, BareSketchUpFolderIsTheEmptyVersionAndStaysReachable) {
    // "SketchUp " alone reads as the empty version; it names its own folder.
    fs::path plugins = host(lm::Host::SketchUp) / "SketchUp " / "SketchUp/Plugins";
    // The scan takes the version from the ext.version line; 0.2.0 is below the shipped 0.3.0,
    // hence needs_update.
    write_file(plugins / "corvanta_loader.rb", "ext.version = '0.2.0'\n");
    ASSERT_EQ(detected("sketchup"), std::vector<std::string>{""});
    EXPECT_EQ(status("sketchup").overall_status, "needs_update");

    EXPECT_EQ(text_of(call("install_loader", R"({"software":"sketchup"})")), "ok:null");
    EXPECT_EQ(status("sketchup").overall_status, "up_to_date");
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"sketchup"})")), "ok:null");
    EXPECT_EQ(status("sketchup").overall_status, "not_installed");
    EXPECT_FALSE(fs::exists(plugins / "corvanta_loader.rb"));
    // Given by a caller, the empty text still names no folder.
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"sketchup","version":""})")),
              "err:: Invalid version folder name: \"\"");
}

TEST_F(LoaderCommands, SketchUpInstallAndRemove) {
    // No SketchUp folder exists yet, so install creates the whole chain. The uninstall further
    // down gives no version and has to find that folder by detection.
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"sketchup","version":"2024"})")), "ok:null");
    fs::path plugins = host(lm::Host::SketchUp) / "SketchUp 2024/SketchUp/Plugins";
    // The loader is a script plus a folder of the same name beside it, and uninstall has to remove
    // both.
    EXPECT_EQ(read_file(plugins / "corvanta_loader.rb"), read_file(kSourceDir / "loaders/sketchup/corvanta_loader.rb"));
    EXPECT_TRUE(fs::exists(plugins / "corvanta_loader/main.rb"));
    EXPECT_TRUE(fs::exists(plugins / "corvanta_loader/library.rb"));
    auto s = status("sketchup");
    ASSERT_EQ(s.versions.size(), 1u);
    EXPECT_EQ(s.versions[0].version, "2024");
    EXPECT_EQ(s.versions[0].installed_loader_version, "0.3.0") << "the shipped loader's ext.version";
    EXPECT_NE(log().find("Installed SketchUp loader for version 2024"), std::string::npos);

    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"sketchup"})")), "ok:null");
    EXPECT_FALSE(fs::exists(plugins / "corvanta_loader.rb"));
    EXPECT_FALSE(fs::exists(plugins / "corvanta_loader"));
    // The Plugins folder is SketchUp's own and may hold other plugins, so it stays.
    EXPECT_TRUE(fs::exists(plugins));
    EXPECT_NE(log().find("Uninstalled SketchUp loader for version 2024"), std::string::npos);
}

TEST_F(LoaderCommands, MissingResourcesOrFolders) {
    // The resource folder exists but holds no loaders, so the failure comes from the copy and not
    // from finding the resource folder.
    paths.resource_dir = dir.path() / "empty-resources";
    fs::create_directories(paths.resource_dir);
    rebuild_app();
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"blender","version":"4.2"})")),
              "err:4.2: Failed to install Blender loader for 4.2: No such file or directory");
    // The target folder is made before the package is read, so a failed install leaves it behind
    // empty. The status must not take that empty folder for an installed loader.
    EXPECT_TRUE(fs::is_empty(blender("4.2") / "extensions/user_default/corvanta_loader"));
    EXPECT_FALSE(status("blender").versions.at(0).loader_installed);
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"sketchup","version":"2024"})")),
              "err:2024: Failed to copy corvanta_loader.rb: No such file or directory");

    // An empty resource path fails earlier, with a message of its own. Only its start is compared.
    paths.resource_dir.clear();
    rebuild_app();
    auto r = call("install_loader", R"({"software":"blender","version":"4.2"})");
    EXPECT_EQ(r.error().rfind("4.2: Failed to get resource dir: ", 0), 0u) << r.error();

    // Starts again from complete paths, so that the two cleared directories are the only cause of
    // the errors. Blender needs the config directory and the others the data directory, yet they
    // share one message.
    paths = temp_paths(dir.path(), true);
    paths.user_data_dir.clear();
    paths.user_config_dir.clear();
    rebuild_app();
    for (const char* software : {"blender", "sketchup", "revit"}) {
        SCOPED_TRACE(software);
        for (const char* cmd : {"install_loader", "uninstall_loader"})
            EXPECT_EQ(text_of(call(cmd, std::string(R"({"software":")") + software + R"(","version":"2024"})")),
                      "err:2024: Could not resolve AppData directory");
    }
}

// ---- Revit and Rhino: their binaries are not built here, so the tests make
// package trees of their own. ----

class PackageTrees : public LoaderCommands {
protected:
    // The packages are written and resource_dir is set before the base SetUp, which builds the app
    // from paths. Each file has its own text, so a test can tell which runtime was copied. The
    // net48 Revit tree has no .addin file on purpose, to show that install works without one.
    void SetUp() override {
        paths.resource_dir = dir.path() / "resources";
        write_file(paths.resource_dir / "loaders/revit/net8/Corvanta/Corvanta.dll", "net8 dll");
        write_file(paths.resource_dir / "loaders/revit/net8/Corvanta/sub/extra.dll", "net8 extra");
        write_file(paths.resource_dir / "loaders/revit/net8/Corvanta.addin", "<AddIn><Version>0.3.0</Version></AddIn>");
        write_file(paths.resource_dir / "loaders/revit/net48/Corvanta/Corvanta.dll", "net48 dll");
        write_file(paths.resource_dir / "loaders/rhino/net7/corvanta_loader.yak", "yak for rhino 7");
        write_file(paths.resource_dir / "loaders/rhino/net48/corvanta_loader.yak", "yak for rhino 8");
        LoaderCommands::SetUp();
    }

    // A stand-in for Rhino's package manager: records its arguments, the mode
    // of the folder it was handed and the package it got, then exits with
    // the given code.
    fs::path fake_yak(int exit_code) {
        fs::path yak = dir.path() / "bin" / "yak";
        fs::path rec = dir.path() / "bin";
        // calls and modes are appended to and so cover all runs in a test, while received is
        // overwritten and holds the last package only. Recording comes before the exit, so a
        // failing run leaves its records too, and both output streams get text for the error
        // messages.
        write_file(yak,
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >> '" +
                       (rec / "calls").string() +
                       "'\n"
                       "if [ \"$1\" = install ]; then\n"
                       "  stat -c %a \"$(dirname \"$2\")\" >> '" +
                       (rec / "modes").string() +
                       "'\n"
                       "  cat \"$2\" > '" +
                       (rec / "received").string() +
                       "'\n"
                       "fi\n"
                       "printf 'out text'\nprintf 'err text' >&2\nexit " +
                       std::to_string(exit_code) + "\n");
        // The script is started as a program, which needs the execute bit.
        fs::permissions(yak, fs::perms::owner_all);
        return yak;
    }
    std::string recorded(const char* name) { return read_file(dir.path() / "bin" / name); }
};

TEST_F(PackageTrees, RevitRuntimeByYear) {
    // Years from 2025 up take net8, and a leading plus is accepted. Text that is no whole number
    // falls back to net48, as does 99999999999, which is above 2025 but too large for 32 bits.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"2025", "net8"},  {"+2025", "net8"}, {"2030", "net8"}, {"2024", "net48"},
        {"1999", "net48"}, {"20x5", "net48"}, {"", "net48"},    {"99999999999", "net48"},
    };
    for (const auto& [year, runtime] : cases) {
        SCOPED_TRACE(year);
        EXPECT_EQ(li::revit_runtime(year), runtime);
    }
}

TEST_F(PackageTrees, RevitInstallTakesTheRuntimeOfEachYearAndRemoves) {
    fs::path addins = host(lm::Host::Revit);
    // The two years lie on either side of the runtime switch, so one install has to use both
    // trees.
    fs::create_directories(addins / "2025");
    fs::create_directories(addins / "2024");
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"revit"})")), "ok:null");
    EXPECT_EQ(read_file(addins / "2025/Corvanta/Corvanta.dll"), "net8 dll");
    EXPECT_EQ(read_file(addins / "2025/Corvanta/sub/extra.dll"), "net8 extra");
    EXPECT_TRUE(fs::exists(addins / "2025/Corvanta.addin"));
    EXPECT_EQ(read_file(addins / "2024/Corvanta/Corvanta.dll"), "net48 dll");
    EXPECT_FALSE(fs::exists(addins / "2024/Corvanta.addin")) << "the manifest is optional";
    EXPECT_EQ(status("revit").overall_status, "up_to_date");
    EXPECT_NE(log().find("Installed Revit loader for year 2025"), std::string::npos);

    // With a year given only that folder is cleared. 2024 keeps its loader, so the host turns
    // partial.
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"revit","version":"2025"})")), "ok:null");
    EXPECT_FALSE(fs::exists(addins / "2025/Corvanta"));
    EXPECT_FALSE(fs::exists(addins / "2025/Corvanta.addin"));
    EXPECT_EQ(status("revit").overall_status, "partial");
    EXPECT_NE(log().find("Uninstalled Revit loader for year 2025"), std::string::npos);

    // Unlike the manifest, the Corvanta folder is required. 2023 takes net48, whose folder has
    // just been removed.
    fs::remove_all(paths.resource_dir / "loaders/revit/net48/Corvanta");
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"revit","version":"2023"})")),
              "err:2023: Failed to copy Revit loader files: No such file or directory");
}

TEST_F(PackageTrees, RhinoPackageManagerAndPackageByVersion) {
    // The part before the first dot decides: a number up to 7 means Rhino 7, anything else Rhino
    // 8. 10.1 gives 8 because 10 is compared as a number, and ".5", "abc" and the empty text give
    // 8 because they have no leading number.
    const std::vector<std::pair<std::string, int>> cases = {
        {"7.0", 7}, {"6", 7}, {"0.1", 7}, {"8.0", 8}, {"10.1", 8}, {".5", 8}, {"abc", 8}, {"", 8},
    };
    for (const auto& [version, rhino] : cases) {
        SCOPED_TRACE(version);
        auto info = li::rhino_yak_info(version);
        EXPECT_EQ(info.yak_exe, "C:\\Program Files\\Rhino " + std::to_string(rhino) + "\\System\\yak.exe");
        EXPECT_EQ(info.package,
                  rhino == 7 ? "loaders/rhino/net7/corvanta_loader.yak" : "loaders/rhino/net48/corvanta_loader.yak");
    }
}

TEST_F(PackageTrees, RhinoStepsFailHereWithoutTouchingTheDisk) {
    // Gives install a detected version to work on. The Windows program path does not exist on this
    // platform, so both commands stop at the check for yak.exe.
    fs::create_directories(host(lm::Host::Rhino) / "8.0");
    auto before = tree(dir.path());
    EXPECT_EQ(text_of(call("install_loader", R"({"software":"rhino"})")),
              "err:8.0: yak.exe not found at C:\\Program Files\\Rhino 8\\System\\yak.exe. Is Rhino installed?");
    EXPECT_EQ(text_of(call("uninstall_loader", R"({"software":"rhino","version":"7.0"})")),
              "err:7.0: yak.exe not found at C:\\Program Files\\Rhino 7\\System\\yak.exe");
    auto after = tree(dir.path());
    // Paths that start with "data" are dropped from both lists, so the comparison covers the rest
    // of the temporary folder, such as the planted resources.
    after.erase(
        std::remove_if(after.begin(), after.end(), [](const std::string& p) { return p.rfind("data", 0) == 0; }),
        after.end());
    before.erase(
        std::remove_if(before.begin(), before.end(), [](const std::string& p) { return p.rfind("data", 0) == 0; }),
        before.end());
    EXPECT_EQ(after, before);
}

TEST_F(PackageTrees, RhinoInstallHandsAPrivateCopyToThePackageManager) {
    fs::path yak = fake_yak(0);
    // Passing the program in replaces only the fixed Windows path; the package is still chosen by
    // the version.
    ASSERT_TRUE(li::install_rhino_loader_with(*app, "8.0", yak).ok());
    ASSERT_TRUE(li::install_rhino_loader_with(*app, "7.0", yak).ok());
    // The record holds the last run, which was for 7.0.
    EXPECT_EQ(recorded("received"), "yak for rhino 7");
    // One line per install. 700 means that only the owner can enter the folder or change the
    // package before it is read.
    EXPECT_EQ(recorded("modes"), "700\n700\n");
    std::string calls = recorded("calls");
    auto first = calls.substr(0, calls.find('\n'));
    auto second = calls.substr(calls.find('\n') + 1);
    // Drops the final newline, so that both lines are compared without one.
    second.pop_back();
    // The folder name ends in a part that differs for each install, so only the start and the file
    // name can be checked.
    EXPECT_EQ(first.rfind("install " + (paths.temp_dir / "corvanta_rhino_install.").string(), 0), 0u) << first;
    EXPECT_TRUE(first.ends_with("/corvanta_loader.yak")) << first;
    EXPECT_NE(first, second) << "each install gets a fresh folder";
    EXPECT_TRUE(fs::is_empty(paths.temp_dir)) << "the temporary folder is removed again";
    EXPECT_NE(log().find("Installed Rhino loader for version 8.0"), std::string::npos);

    ASSERT_TRUE(li::uninstall_rhino_loader_with("8.0", yak).ok());
    // The record only grows, so cutting off the length read earlier leaves the new line alone.
    // Uninstall passes the package name, not a file.
    EXPECT_EQ(recorded("calls").substr(calls.size()), "uninstall Corvanta\n");
    EXPECT_NE(log().find("Uninstalled Rhino loader for version 8.0"), std::string::npos);
}

TEST_F(PackageTrees, RhinoFailuresNameTheirCause) {
    fs::path yak = fake_yak(3);
    auto s = li::install_rhino_loader_with(*app, "8.0", yak);
    ASSERT_FALSE(s.ok());
    // Standard output comes first, then standard error, joined by a space.
    EXPECT_EQ(s.error(), "yak install failed (exit status: 3): out text err text");
    EXPECT_TRUE(fs::is_empty(paths.temp_dir));
    s = li::uninstall_rhino_loader_with("8.0", yak);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "yak uninstall failed (exit status: 3): out text err text");

    fs::path missing = dir.path() / "no-yak";
    EXPECT_EQ(li::install_rhino_loader_with(*app, "8.0", missing).error(),
              "yak.exe not found at " + missing.string() + ". Is Rhino installed?");
    EXPECT_EQ(li::uninstall_rhino_loader_with("8.0", missing).error(), "yak.exe not found at " + missing.string());

    // This is the package for Rhino 8. The program exists here, so the check after it is reached.
    fs::remove(paths.resource_dir / "loaders/rhino/net48/corvanta_loader.yak");
    EXPECT_EQ(
        li::install_rhino_loader_with(*app, "8.0", yak).error(),
        "Bundled .yak file not found at " + (paths.resource_dir / "loaders/rhino/net48/corvanta_loader.yak").string());

    // This file passes the existence check but cannot be started. Version 7.0 is used because the
    // package for 8.0 was removed just above.
    write_file(dir.path() / "not-a-program", "plain text");
    auto r = li::install_rhino_loader_with(*app, "7.0", dir.path() / "not-a-program");
    EXPECT_EQ(r.error().rfind("Failed to run yak.exe: ", 0), 0u) << r.error();
    EXPECT_TRUE(fs::is_empty(paths.temp_dir));
}

// ---- The Blender enable script, run against a stand-in bpy module ----

struct EnableRun {
    json::Json calls;
    std::string printed;
    bool script_exists = true;
};

process::Output run_python(const std::vector<std::string>& args) {
    process::Spec spec;
    spec.program = "python3";
    spec.args = args;
    // Keeps Python from leaving __pycache__ folders beside the scripts it imports.
    spec.env_set["PYTHONDONTWRITEBYTECODE"] = "1";
    auto out = process::run(spec, std::chrono::seconds(30));
    EXPECT_TRUE(out.ok()) << (out.ok() ? "" : out.error());
    // A run that could not be completed is already recorded as a failure above; the caller then
    // goes on with a default result.
    return out.ok() ? *out : process::Output{};
}

TEST_F(LoaderCommands, EnableScriptCompilesAndEnablesTheExtension) {
    std::string script = li::blender_enable_script();
    // The three bytes are an en dash in UTF-8. The space after them also ends the last hex escape,
    // which would otherwise take in the "e" of "enables".
    EXPECT_EQ(script.substr(0, script.find('\n')),
              "# Auto-generated by Corvanta \xE2\x80\x93 enables the Corvanta extension on first launch.");
    const std::string ext = "bl_ext.user_default.corvanta_loader";
    struct Case {
        // Switches for the harness: a bare operator name makes that operator fail, "cancel:" makes
        // it answer CANCELLED, and "version:" sets the Blender version.
        std::vector<std::string> failing;
        std::vector<std::string> calls;  // operator and its module argument, if any
        std::string printed;
    };
    // The script tries the extension name, then the add-on name, and saves preferences only once
    // one was enabled. A failed save is printed and not raised.
    const std::vector<Case> cases = {
        {{}, {"preferences.addon_enable " + ext, "wm.save_userpref"}, ""},
        {{"wm.save_userpref"},
         {"preferences.addon_enable " + ext, "wm.save_userpref"},
         "Corvanta: could not save preferences: wm.save_userpref failed\n"},
        {{"preferences.addon_enable"},
         {"preferences.addon_enable " + ext, "preferences.addon_enable corvanta_loader"},
         "Corvanta: could not auto-enable extension\n"},
        // A missing add-on is only printed by Blender and the operator answers
        // CANCELLED: that is not enabled, and nothing is saved.
        {{"cancel:preferences.addon_enable"},
         {"preferences.addon_enable " + ext, "preferences.addon_enable corvanta_loader"},
         "Corvanta: could not auto-enable extension\n"},
        // Blender before 4.2 has no extensions: importing bl_ext there only
        // prints tracebacks at its start, so only the add-on name is tried.
        {{"version:4.1.1"}, {"preferences.addon_enable corvanta_loader", "wm.save_userpref"}, ""},
        {{"version:3.4.1", "cancel:preferences.addon_enable"},
         {"preferences.addon_enable corvanta_loader"},
         "Corvanta: could not auto-enable extension\n"},
        {{"version:4.2.0"}, {"preferences.addon_enable " + ext, "wm.save_userpref"}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printed);
        // The script deletes itself when run, so each case needs a new install.
        fs::remove_all(blender("4.2"));
        ASSERT_EQ(text_of(call("install_loader", R"({"software":"blender","version":"4.2"})")), "ok:null");
        fs::path installed = blender("4.2") / "scripts/startup/corvanta_enable.py";
        auto compiled = run_python({"-m", "py_compile", installed.string()});
        EXPECT_TRUE(compiled.success()) << compiled.err;

        // The harness comes first, then the installed script, then the switches of this case.
        std::vector<std::string> args = {(kSourceDir / "tests/loaders/run_enable_script.py").string(),
                                         installed.string()};
        args.insert(args.end(), c.failing.begin(), c.failing.end());
        auto out = run_python(args);
        ASSERT_TRUE(out.success()) << out.err;
        auto result = json::parse_strict(out.out);
        ASSERT_TRUE(result.ok()) << out.out;
        std::vector<std::string> calls;
        // Each entry is an operator name followed by its keyword arguments. An enable call becomes
        // "preferences.addon_enable corvanta_loader", while the save has no module and stays a
        // bare name.
        for (const auto& call : (*result)["calls"]) {
            std::string text = call[0].get<std::string>();
            if (call[1].contains("module")) text += " " + call[1]["module"].get<std::string>();
            calls.push_back(text);
        }
        EXPECT_EQ(calls, c.calls);
        EXPECT_EQ((*result)["printed"], c.printed);
        // The work is done by a timer that first fires after half a second, not while the script
        // is being loaded.
        EXPECT_EQ((*result)["first_interval"], 0.5);
        EXPECT_TRUE((*result)["returned"].is_null()) << "returning nothing makes the timer run once";
        EXPECT_FALSE((*result)["script_exists"].get<bool>()) << "the script deletes itself";
    }
}

}  // namespace
