// The Blender loader in a real Blender (Debian's, started in the background
// with a private configuration and data folder): installed by install_loader
// into Blender's own per-user folder, enabled at start, listing and running a
// saved tool, offering a failed one to Corvanta, and gone after removal.
#include <gtest/gtest.h>

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dispatcher.h"
#include "loader_commands.h"
#include "loader_installer.h"
#include "loader_manager.h"
#include "logger.h"
#include "support/support.h"
#include "util/json.h"
#include "util/process.h"

using namespace corvanta;
using corvanta::testing::read_file;
using corvanta::testing::temp_paths;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;

namespace {

namespace fs = std::filesystem;
namespace lm = corvanta::loader_manager;

const fs::path kSession = fs::path(CORVANTA_SOURCE_DIR) / "tests/loaders/blender_session.py";
constexpr const char* kGoodTool = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";
constexpr const char* kFailingTool = "0b1c2d3e-4f50-4617-a829-3a4b5c6d7e8f";

std::optional<fs::path> find_blender() {
    const char* path = std::getenv("PATH");
    return process::find_in_path("blender", path ? path : "/usr/bin:/bin");
}

class RealBlender : public ::testing::Test {
protected:
    TempDir dir;
    Paths paths = temp_paths(dir.path(), true);
    std::unique_ptr<App> app;
    Dispatcher dispatcher;
    fs::path blender_exe;

    void SetUp() override {
        auto found = find_blender();
        // scripts/deps.sh installs Debian's blender; only a machine where it
        // cannot be installed gets here without one.
        if (!found) GTEST_SKIP() << "blender is not installed (Debian package blender) and could not be installed";
        blender_exe = *found;
        app = std::make_unique<App>(paths, std::make_shared<NullEventSink>());
        commands::register_loader_commands(dispatcher);
        logger::init(paths.log_dir);
        // The desktop's link handler and a web browser, each recording the links it is given.
        for (const auto& [name, file] :
             {std::pair{"xdg-open", opened_file()}, std::pair{"record-url", browser_file()}}) {
            auto recorder = dir / "bin" / name;
            write_file(recorder, "#!/bin/sh\nprintf '%s\\n' \"$1\" >> \"" + file.string() + "\"\n");
            fs::permissions(recorder, fs::perms::owner_all);
        }
    }
    void TearDown() override { logger::shutdown(); }

    // The links handed to the desktop's handler (xdg-open), and to a web browser.
    fs::path opened_file() const { return dir / "opened.txt"; }
    fs::path browser_file() const { return dir / "browser.txt"; }
    // What the last Blender start printed.
    std::string printed;

    Reply call(const std::string& cmd, const std::string& args_json) {
        auto args = Args::parse(cmd, args_json);
        EXPECT_TRUE(args.ok()) << args_json;
        auto p = std::make_shared<std::promise<Reply>>();
        auto f = p->get_future();
        EXPECT_TRUE(dispatcher.dispatch(
            *app, Call{cmd, std::move(*args), "main", [p](Reply r) { p->set_value(std::move(r)); }}));
        return f.get();
    }

    std::string blender_status() {
        for (auto& s : lm::get_all_loader_statuses(paths).statuses)
            if (s.software == "blender") return s.overall_status;
        return {};
    }

    // One background start of Blender running a step of the session script;
    // its JSON report.
    json::Json run_blender(const std::string& step, const std::vector<std::string>& extra = {}) {
        fs::path out = dir / ("report-" + step + ".json");
        fs::remove(out);
        process::Spec spec;
        spec.program = blender_exe.string();
        spec.args = {"-b", "-noaudio", "--python-exit-code", "3", "--python", kSession.string(),
                     "--", step,       out.string()};
        spec.args.insert(spec.args.end(), extra.begin(), extra.end());
        spec.cwd = paths.home;
        // Only the temp folders: nothing of the user's own Blender set-up.
        spec.env_remove = {"BLENDER_USER_CONFIG",
                           "BLENDER_USER_SCRIPTS",
                           "BLENDER_USER_DATAFILES",
                           "BLENDER_USER_RESOURCES",
                           "BLENDER_SYSTEM_SCRIPTS",
                           "PYTHONPATH",
                           "PYTHONHOME",
                           "DISPLAY",
                           "WAYLAND_DISPLAY"};
        spec.env_set = {
            {"HOME", paths.home.string()},
            {"XDG_CONFIG_HOME", paths.user_config_dir.string()},
            {"XDG_DATA_HOME", paths.user_data_dir.string()},
            {"XDG_RUNTIME_DIR", (dir / "tmp").string()},
            {"TMPDIR", (dir / "tmp").string()},
            {"BROWSER", (dir / "bin" / "record-url").string()},
            {"PATH", (dir / "bin").string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")}};
        // Bounded only against a Blender that hangs: the test's own limit governs.
        auto r = process::run(spec, std::chrono::seconds(280));
        EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
        if (!r.ok()) return json::Json();
        printed = r->out + r->err;
        EXPECT_FALSE(r->timed_out) << "blender did not finish in time";
        EXPECT_TRUE(r->success()) << step << ":\n" << r->out << r->err;
        auto report = json::parse_strict(read_file(out));
        EXPECT_TRUE(report.ok()) << step << ": no report\n" << r->out << r->err;
        return report.ok() ? *report : json::Json();
    }

    void save_tool(const std::string& id, const std::string& name, const std::string& code) {
        fs::path folder = paths.user_data_dir / kAppIdentifier / "workspaces/blender" / id;
        write_file(folder / "metadata.json", json::dump(json::Json{{"name", name},
                                                                   {"description", "made for the test"},
                                                                   {"software_type", "blender"},
                                                                   {"created_at", "2026-01-01T00:00:00+00:00"},
                                                                   {"updated_at", "2026-01-01T00:00:00+00:00"}}));
        write_file(folder / "tool.py", code);
    }
};

TEST_F(RealBlender, InstallEnablesRunsAndRemoves) {
    // Blender names and makes its own per-user folder on its first start.
    auto version = run_blender("version")["version"].get<std::string>();
    fs::path folder = paths.user_config_dir / "blender" / version;
    fs::create_directories(folder);
    ASSERT_EQ(blender_status(), "not_installed");

    ASSERT_EQ(call("install_loader", R"({"software":"blender"})").ok(), true);
    EXPECT_EQ(blender_status(), "up_to_date");
    ASSERT_TRUE(fs::exists(folder / "scripts/startup/corvanta_enable.py"));
    const std::string module =
        loader_installer::blender_has_extensions(version) ? "bl_ext.user_default.corvanta_loader" : "corvanta_loader";

    // First start: the enable script turns the add-on on and saves that.
    auto first = run_blender("first");
    EXPECT_EQ(first["enable_script_imported"], true) << first.dump();
    EXPECT_EQ(first["timer_registered"], true);
    EXPECT_TRUE(first["timer_returned"].is_null()) << "the timer runs once";
    EXPECT_EQ(first["script_left"], false) << "the enable script deletes itself";
    EXPECT_EQ(first["before"]["enabled"], json::Json::array());
    EXPECT_EQ(first["after"]["enabled"], json::Json::array({module}));
    EXPECT_EQ(first["after"]["panel"], true);
    EXPECT_FALSE(fs::exists(folder / "scripts/startup/corvanta_enable.py"));

    save_tool(kGoodTool, "Add Corvanta Cube",
              "import bpy\n\n\ndef execute():\n"
              "    mesh = bpy.data.meshes.new('Corvanta Cube Mesh')\n"
              "    obj = bpy.data.objects.new('Corvanta Cube', mesh)\n"
              "    bpy.context.scene.collection.objects.link(obj)\n");
    save_tool(kFailingTool, "Broken Tool", "def execute():\n    raise ValueError('nothing selected')\n");

    // A later start: enabled from the saved preferences alone.
    auto later = run_blender("later", {kGoodTool, kFailingTool});
    const auto& state = later["state"];
    EXPECT_EQ(state["enabled"], json::Json::array({module})) << later.dump();
    EXPECT_EQ(state["panel"], true);
    EXPECT_EQ(state["operators"],
              json::Json::array({"CORVANTA_OT_fix_in_corvanta", "CORVANTA_OT_refresh_tools", "CORVANTA_OT_run_tool"}));
    // The panel lists both saved tools by name, sorted.
    json::Json listed = json::Json::array();
    for (const auto& item : later["panel"])
        if (item[0] == "operator" && item[1] == "corvanta.run_tool") listed.push_back(item[2]);
    EXPECT_EQ(listed, json::Json::array({"Add Corvanta Cube", "Broken Tool"})) << later["panel"].dump();

    ASSERT_EQ(later["runs"].size(), 2u) << later.dump();
    EXPECT_EQ(later["runs"][0]["outcome"], json::Json::array({"FINISHED"}));
    EXPECT_EQ(later["runs"][0]["new_objects"], json::Json::array({"Corvanta Cube"}));
    EXPECT_EQ(later["runs"][1]["outcome"][0], "error");
    EXPECT_NE(
        later["runs"][1]["outcome"][1].get<std::string>().find("Broken Tool failed: ValueError: nothing selected"),
        std::string::npos)
        << later["runs"][1].dump();
    EXPECT_EQ(later["runs"][1]["new_objects"], json::Json::array());
    // The panel offers the fix; the fix opens the error link.
    bool offers_fix = false;
    for (const auto& item : later["panel_after_runs"])
        if (item[0] == "operator" && item[1] == "corvanta.fix_in_corvanta") offers_fix = true;
    EXPECT_TRUE(offers_fix) << later["panel_after_runs"].dump();
    EXPECT_EQ(later["fix"], json::Json::array({"FINISHED"}));
    // The link went to the desktop's handler, not to a web browser. The
    // handler is not waited for, so it may finish after Blender.
    for (int i = 0; i < 100 && !fs::exists(opened_file()); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(fs::exists(browser_file())) << read_file(browser_file());
    EXPECT_EQ(read_file(opened_file()), std::string("corvanta://error?tool=") + kFailingTool +
                                            "&error=ValueError%3A+nothing+selected+%28tool.py+line+2%29\n");

    // Removed: the next start has no Corvanta add-on, panel or operators.
    ASSERT_TRUE(call("uninstall_loader", R"({"software":"blender"})").ok());
    EXPECT_EQ(blender_status(), "not_installed");
    auto removed = run_blender("later");
    EXPECT_EQ(removed["state"]["panel"], false) << removed.dump();
    EXPECT_EQ(removed["state"]["imported"], false);
    EXPECT_EQ(removed["state"]["operators"], json::Json::array());
}

// Blender makes its per-user version folder only when it first saves its
// preferences: before that, the Blender found on PATH is the version.
TEST_F(RealBlender, BlenderThatNeverSavedItsPreferencesIsInstalledInto) {
    const char* env_path = std::getenv("PATH");
    lm::set_program_path(env_path ? env_path : "/usr/bin:/bin");
    struct Forget {
        ~Forget() { lm::set_program_path(""); }
    } forget;
    ASSERT_FALSE(fs::exists(paths.user_config_dir / "blender"));
    auto found = lm::program_blender_version();
    ASSERT_TRUE(found) << "blender --version gave no version";
    auto version = run_blender("version")["version"].get<std::string>();
    EXPECT_EQ(*found, version);
    fs::remove_all(paths.user_config_dir / "blender");  // what that start may have left

    ASSERT_EQ(blender_status(), "not_installed");
    auto statuses = lm::get_all_loader_statuses(paths).statuses;
    ASSERT_EQ(statuses[0].versions.size(), 1u);
    EXPECT_EQ(statuses[0].versions[0].version, version);

    auto installed = call("install_loader", R"({"software":"blender"})");
    ASSERT_TRUE(installed.ok()) << installed.error();
    fs::path folder = paths.user_config_dir / "blender" / version;
    EXPECT_TRUE(fs::exists(folder / "scripts/startup/corvanta_enable.py"));
    EXPECT_EQ(blender_status(), "up_to_date");
    ASSERT_EQ(lm::get_all_loader_statuses(paths).statuses[0].versions.size(), 1u) << "the folder is that version";

    // Its first start enables the loader in the form this Blender knows, and
    // prints no traceback for the other form.
    auto first = run_blender("first");
    const std::string module =
        loader_installer::blender_has_extensions(version) ? "bl_ext.user_default.corvanta_loader" : "corvanta_loader";
    EXPECT_EQ(first["after"]["enabled"], json::Json::array({module})) << first.dump() << printed;
    EXPECT_EQ(printed.find("Traceback"), std::string::npos) << printed;
    EXPECT_EQ(printed.find("could not auto-enable"), std::string::npos) << printed;
}

}  // namespace
