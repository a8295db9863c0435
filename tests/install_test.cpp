// The install and release scripts, run for real: scripts/install.sh into a
// temp prefix (application folder, launcher, desktop entry, icon, handler of
// corvanta:// links), a sign-in link opened with `gio open` reaching the
// running installed instance through the installed desktop entry, and a
// release made by scripts/release.sh installed by the updater with the key
// that a build would carry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>

#include <regex>

#include "support/frame_harness.h"
#include "support/loopback_server.h"
#include "support/support.h"
#include "updater.h"
#include "updater_service.h"
#include "util/process.h"

using namespace corvanta;
using namespace corvanta::testing::frame;
using namespace std::chrono_literals;
using corvanta::testing::read_file;
using corvanta::testing::write_file;
using json::Json;
namespace updates = corvanta::updates;

namespace {

// Nobody reads the value; the initialiser is there for its call, which runs with the other globals
// and so ahead of the test bodies.
[[maybe_unused]] const bool session = (ensure_desktop_session(), true);

const fs::path kScripts = fs::path(CORVANTA_SOURCE_DIR) / "scripts";

// Ends a program started for the test when the test ends.
struct Started {
    pid_t pid = -1;
    // Runs on every way out of the test, also when a failed ASSERT returns early. A copy would end
    // the same pid twice, so the tests build the object in place.
    ~Started() { end_child(pid); }
};

// Every entry below root with its kind ("d", "l:<target>" or "f:<content>").
std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        // Looks at the link itself and not at its target, so a link to a folder is recorded with
        // the place it points to. The iterator does not descend into such links either.
        auto st = it->symlink_status();
        // Paths are relative to root and the map is sorted, so two snapshots can be compared with
        // ==.
        std::string rel = it->path().lexically_relative(root).string();
        if (fs::is_symlink(st))
            out[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (fs::is_directory(st))
            out[rel] = "d";
        else
            out[rel] = "f:" + read_file(it->path());
    }
    return out;
}

std::size_t count(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    // The search moves on by one character, so overlapping matches count: "aa" occurs twice in
    // "aaa".
    for (auto pos = text.find(what); pos != std::string::npos; pos = text.find(what, pos + 1)) ++n;
    return n;
}

// What an installation into prefix must hold.
void expect_installed(const fs::path& prefix) {
    // Uses EXPECT throughout, so one missing piece does not hide the others. The release test
    // calls this again after an update, so a package has to bring all of it too, the marker
    // included.
    fs::path app = prefix / "lib/corvanta";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app / "corvanta"))) << "a copy, not a link into the build";
    EXPECT_EQ(read_file(app / "corvanta"), read_file(binary_path()));
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(app / updates::kInstallMarker)));
    for (const char* rel : {"prompts/plan/base.md", "loaders/blender/__init__.py",
                            "loaders/blender/blender_manifest.toml", "loaders/sketchup/corvanta_loader.rb"}) {
        EXPECT_EQ(read_file(app / rel), read_file(fs::path(CORVANTA_SOURCE_DIR) / rel)) << rel;
        // Checks the first part of the path, for example "prompts" for prompts/plan/base.md: the
        // top folder must be a real one, since files read through a link into the source tree
        // would compare equal as well.
        EXPECT_FALSE(fs::is_symlink(app / fs::path(rel).begin()->string())) << rel;
    }
    // The target is relative to the bin folder, so the link stays valid if the whole prefix is
    // moved.
    EXPECT_EQ(fs::read_symlink(prefix / "bin/corvanta"), "../lib/corvanta/corvanta");
    EXPECT_EQ(fs::canonical(prefix / "bin/corvanta"), fs::canonical(app / "corvanta"));
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/128x128/apps/com.corvanta.png"));
    EXPECT_TRUE(fs::exists(prefix / "share/icons/hicolor/32x32/apps/com.corvanta.png"));
    std::string entry = read_file(prefix / "share/applications/com.corvanta.desktop");
    EXPECT_NE(entry.find("MimeType=x-scheme-handler/corvanta;\n"), std::string::npos) << entry;
    EXPECT_NE(entry.find("Icon=com.corvanta\n"), std::string::npos) << entry;
}

}  // namespace

TEST(Install, SignInLinkReachesTheRunningInstanceThroughTheInstalledEntry) {
    PageServer pages;
    Desktop desktop;
    // A prefix that needs the desktop entry's quoting: a blank, "$", a quote.
    fs::path prefix = desktop.root() / "my $apps \"x\"" / "prefix";
    desktop.set_env("BUILD_DIR", CORVANTA_BINARY_DIR);
    // Lets GLib find the entry and the link handler below the prefix, ahead of those of the
    // system.
    desktop.set_env("XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/share");
    auto installed =
        desktop.run("bash", {(kScripts / "install.sh").string(), "--prefix", prefix.string(), "--no-build"}, {}, 120s);
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_NE(installed.out.find("Installed Corvanta in " + (prefix / "lib/corvanta").string()), std::string::npos)
        << installed.out;
    expect_installed(prefix);
    std::string entry = read_file(prefix / "share/applications/com.corvanta.desktop");
    // Two layers of escaping meet here. Inside a quoted Exec word "$" and the quote take a
    // backslash, and the entry's string rules then double each backslash, so $ becomes \\$ in the
    // file. The C++ literal doubles them once more.
    EXPECT_NE(entry.find("Exec=\"" + (desktop.root() / "my \\\\$apps \\\\\"x\\\\\"/prefix/bin/corvanta").string() +
                         "\" %u\n"),
              std::string::npos)
        << entry;
    // (xdg-mime's own query splits data folders at blanks; GLib's does not.)
    auto handler = desktop.run("gio", {"mime", "x-scheme-handler/corvanta"}, {}, 30s);
    // rfind with position 0 can match only at the start, so this asks whether the output begins
    // with the text.
    EXPECT_EQ(handler.out.rfind("Default application for ", 0), 0u) << handler.out;
    EXPECT_NE(handler.out.find(": com.corvanta.desktop\n"), std::string::npos) << handler.out;

    // Installing again replaces the folder of the earlier installation.
    write_file(prefix / "lib/corvanta/left-over.txt", "from an older version");
    installed =
        desktop.run("bash", {(kScripts / "install.sh").string(), "--prefix", prefix.string(), "--no-build"}, {}, 120s);
    ASSERT_EQ(installed.status, 0) << installed.out;
    EXPECT_FALSE(fs::exists(prefix / "lib/corvanta/left-over.txt"));

    // The installed program runs; a sign-in redirect opened as a link goes
    // through the desktop entry to a second launch that hands it over.
    desktop.set_env("CORVANTA_DEV_URL", pages.origin() + "/bridge");
    Started app{desktop.spawn((prefix / "bin/corvanta").string(), {}, desktop.root() / "installed-app.out")};
    ASSERT_GT(app.pid, 0);
    ASSERT_TRUE(pages.wait_result("main-ready", 90s)) << desktop.log();
    ASSERT_TRUE(pages.wait_result("settings-ready", 60s)) << desktop.log();
    const std::string callback = "corvanta://auth/callback?code=INSTALLEDCODE42&state=st4te";
    auto opened = desktop.run("gio", {"open", callback}, {}, 60s);
    ASSERT_EQ(opened.status, 0) << opened.out;
    // The second link waits until the first has been handed over. Each one travels through a
    // launch of its own, so without this wait they could arrive in either order and the comparison
    // of the list below would fail at random.
    ASSERT_TRUE(wait_until([&] { return count(desktop.log(), "Single instance received deep link: ") >= 1; }, 60s))
        << desktop.log();
    ASSERT_EQ(desktop.run("gio", {"open", "corvanta://done"}, {}, 60s).status, 0);
    auto events = pages.wait_result("main-events", 60s);
    ASSERT_TRUE(events) << desktop.log();
    EXPECT_EQ((*events)["links"], Json::array({callback, "corvanta://done"}));
    std::string log = desktop.log();
    // The launches made by gio must pass on their link before they log a start of their own; a
    // second line would mean a second full instance.
    EXPECT_EQ(count(log, "Starting Corvanta in"), 1u) << "one instance: the link went to the running one\n" << log;
    EXPECT_NE(log.find("Single instance received deep link: corvanta://auth/callback?code="), std::string::npos) << log;
    // With WNOHANG, waitpid gives 0 while the child is running and its pid once it has ended.
    EXPECT_EQ(::waitpid(app.pid, nullptr, WNOHANG), 0) << "the installed instance still runs";
}

// Without a detected desktop (no XDG_CURRENT_DESKTOP: i3, a bare X session)
// xdg-open reads the entry itself and takes the first word of Exec as the
// program, quotes and all: a path that needs no quoting is written bare, so
// that the sign-in link reaches the installed program and a build-tree one
// (scripts/install_desktop_entry.sh) alike; GIO runs the same entry.
TEST(Install, ASignInLinkComesBackThroughXdgOpenWithoutADesktopAndThroughGio) {
    Desktop desktop;
    // Nothing in this path should need quoting, in contrast to the prefix of the test above; the
    // bare Exec line checked below depends on that.
    const fs::path prefix = desktop.root() / "prefix";
    desktop.set_env("BUILD_DIR", CORVANTA_BINARY_DIR);
    desktop.set_env("XDG_DATA_DIRS", (prefix / "share").string() + ":/usr/share");
    auto installed =
        desktop.run("bash", {(kScripts / "install.sh").string(), "--prefix", prefix.string(), "--no-build"}, {}, 120s);
    ASSERT_EQ(installed.status, 0) << installed.out;
    // Where install_desktop_entry.sh is expected to put the entry for the build-tree program.
    const fs::path user_entry = desktop.root() / "xdg-data/applications/com.corvanta.desktop";
    struct Case {
        const char* name;
        fs::path program;
        fs::path entry;
    };
    const Case cases[] = {
        {"installed", prefix / "bin/corvanta", prefix / "share/applications/com.corvanta.desktop"},
        {"build tree", binary_path(), user_entry},
    };
    // The order matters: the test creates the user's entry only in the second round, when the
    // installed entry of the same name has already been checked.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.entry == user_entry) {
            auto made =
                desktop.run("bash", {(kScripts / "install_desktop_entry.sh").string(), c.program.string()}, {}, 60s);
            ASSERT_EQ(made.status, 0) << made.out;
        }
        // The line feeds at both ends make this a match of the whole line, so a quoted path would
        // fail.
        EXPECT_NE(read_file(c.entry).find("\nExec=" + c.program.string() + " %u\n"), std::string::npos)
            << read_file(c.entry);
        // A new server for each round, so that results of the first program cannot pass for those
        // of the second. It is declared before app and therefore outlives it.
        PageServer pages;
        desktop.set_env("CORVANTA_DEV_URL", pages.origin() + "/bridge");
        Started app{desktop.spawn(c.program.string(), {}, desktop.root() / "app.out")};
        ASSERT_GT(app.pid, 0);
        ASSERT_TRUE(pages.wait_result("main-ready", 90s)) << desktop.log();
        const std::string callback = "corvanta://auth/callback?code=GENERICMODE7&state=st4te";
        // The real xdg-open (the desktop's bin folder holds a recording one).
        auto generic =
            desktop.run("env",
                        {"-u", "XDG_CURRENT_DESKTOP", "-u", "DESKTOP_SESSION", "-u", "GNOME_DESKTOP_SESSION_ID", "-u",
                         "KDE_FULL_SESSION", "/usr/bin/xdg-open", callback},
                        {}, 60s);
        // xdg-open recognises a desktop by the four variables that env removed; without them it
        // takes its generic way and reads the entry itself.
        EXPECT_EQ(generic.status, 0) << generic.out;
        // This link goes through GIO, so a single run covers both readers of the same entry.
        ASSERT_EQ(desktop.run("gio", {"open", "corvanta://done"}, {}, 60s).status, 0);
        auto events = pages.wait_result("main-events", 60s);
        ASSERT_TRUE(events) << desktop.log();
        EXPECT_EQ((*events)["links"], Json::array({callback, "corvanta://done"}));
        EXPECT_EQ(::waitpid(app.pid, nullptr, WNOHANG), 0) << "the instance still runs";
    }
}

// Exec is quoted only where the path needs it, by the desktop-entry rules;
// a path that no entry can name safely is refused.
TEST(Install, TheDesktopEntryQuotesOnlyWhereThePathNeedsIt) {
    Desktop desktop;
    const fs::path dir = desktop.root() / "entries";
    // Each path with the Exec line expected for it. "~" and the single quote force the quotes but
    // take no backslash. A backslash in the path is escaped once for the quoted word and once more
    // for the string value, so one becomes four in the file.
    const std::pair<std::string, std::string> written[] = {
        {"/opt/corvanta/bin/corvanta", "Exec=/opt/corvanta/bin/corvanta %u"},
        {"/opt/a=b,c+d@e/corvanta", "Exec=/opt/a=b,c+d@e/corvanta %u"},
        {"/home/ada/my apps/corvanta", "Exec=\"/home/ada/my apps/corvanta\" %u"},
        {"/opt/~ada/corvanta", "Exec=\"/opt/~ada/corvanta\" %u"},
        {"/opt/it's/corvanta", "Exec=\"/opt/it's/corvanta\" %u"},
        {"/opt/a$b/\"x\"/c`d", "Exec=\"/opt/a\\\\$b/\\\\\"x\\\\\"/c\\\\`d\" %u"},
        {"/opt/back\\slash/corvanta", "Exec=\"/opt/back\\\\\\\\slash/corvanta\" %u"},
    };
    for (const auto& [program, exec] : written) {
        // The entry of the previous round must go, or a script that wrote nothing could still
        // leave a file to read. Removing a file that is not there is no error.
        fs::remove(dir / "com.corvanta.desktop");
        auto r = desktop.run("cmake",
                             {"-DCORVANTA_EXEC=" + program, "-DCORVANTA_ENTRY_DIR=" + dir.string(), "-P",
                              (fs::path(CORVANTA_SOURCE_DIR) / "cmake/desktop_entry.cmake").string()},
                             {}, 60s);
        EXPECT_EQ(r.status, 0) << program;
        // Matched together with its line feeds, so extra quotes or arguments would not slip
        // through.
        EXPECT_NE(read_file(dir / "com.corvanta.desktop").find("\n" + exec + "\n"), std::string::npos)
            << program << "\n"
            << read_file(dir / "com.corvanta.desktop");
    }
    // A percent sign, a line feed, a tab and a path that is not absolute: each must make the
    // script fail.
    for (const std::string program : {"/opt/100%/corvanta", "/opt/a\nb/corvanta", "/opt/a\tb/corvanta", "corvanta"}) {
        fs::remove(dir / "com.corvanta.desktop");
        auto r = desktop.run("cmake",
                             {"-DCORVANTA_EXEC=" + program, "-DCORVANTA_ENTRY_DIR=" + dir.string(), "-P",
                              (fs::path(CORVANTA_SOURCE_DIR) / "cmake/desktop_entry.cmake").string()},
                             {}, 60s);
        EXPECT_NE(r.status, 0) << program;
        // A failure has to leave no entry behind, not even a partial one.
        EXPECT_FALSE(fs::exists(dir / "com.corvanta.desktop")) << program;
    }
}

TEST(Install, AFolderThatIsNotAnInstallationIsNotReplaced) {
    Desktop desktop;
    // A path with % cannot be named by a desktop entry that GLib accepts.
    auto percent = desktop.run(
        "bash", {(kScripts / "install.sh").string(), "--prefix", (desktop.root() / "100%").string(), "--no-build"}, {},
        60s);
    // Status 2 stands for a prefix that cannot be used, while the foreign folder below gives 1;
    // the two numbers keep the refusals apart.
    EXPECT_EQ(percent.status, 2);
    EXPECT_FALSE(fs::exists(desktop.root() / "100%"));
    fs::path prefix = desktop.root() / "prefix";
    // A folder with the application's name but without the marker that expect_installed looks for.
    write_file(prefix / "lib/corvanta/mine.txt", "someone else's");
    desktop.set_env("BUILD_DIR", CORVANTA_BINARY_DIR);
    auto r =
        desktop.run("bash", {(kScripts / "install.sh").string(), "--prefix", prefix.string(), "--no-build"}, {}, 120s);
    EXPECT_EQ(r.status, 1);
    // Compares the whole prefix: the foreign file keeps its content, and no bin or share folder
    // was created before the script gave up.
    EXPECT_EQ(snapshot(prefix),
              (std::map<std::string, std::string>{
                  {"lib", "d"}, {"lib/corvanta", "d"}, {"lib/corvanta/mine.txt", "f:someone else's"}}));
}

TEST(Release, PackageIsInstalledByABuildCarryingItsKey) {
    Desktop desktop;  // private HOME and XDG folders for the scripts
    desktop.set_env("BUILD_DIR", CORVANTA_BINARY_DIR);
    fs::path root = desktop.root();
    fs::path prefix = root / "prefix";
    auto installed =
        desktop.run("bash", {(kScripts / "install.sh").string(), "--prefix", prefix.string(), "--no-build"}, {}, 120s);
    ASSERT_EQ(installed.status, 0) << installed.out;
    fs::path app = prefix / "lib/corvanta";
    // One file inside the application folder, which the update must remove, and one right beside
    // it, which the update must leave alone.
    write_file(app / "only-in-old.txt", "old");
    write_file(prefix / "lib/neighbour.txt", "not ours");
    auto outside_before = snapshot(prefix);
    // Drops the application folder and what lies below it, since the update replaces these; "lib"
    // itself and the neighbour stay in the comparison.
    std::erase_if(outside_before, [](const auto& e) { return e.first.rfind("lib/corvanta", 0) == 0; });

    // A new key pair; the script names the build setting that carries it.
    auto made = desktop.run(
        "bash", {(kScripts / "release.sh").string(), "--new-key", (root / "release.key").string(), "--no-password"}, {},
        60s);
    ASSERT_EQ(made.status, 0) << made.out;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(made.out, m, std::regex("-DCORVANTA_UPDATER_PUBKEY=([A-Za-z0-9+/=]+)\n")))
        << made.out;
    // The match only points into made.out, so the key is copied out here; m is used again for the
    // second key.
    const std::string pubkey = m[1];
    EXPECT_EQ(pubkey.size(), 152u) << "the packaged form of the key";
    // Refuses to overwrite a key.
    EXPECT_NE(
        desktop
            .run("bash",
                 {(kScripts / "release.sh").string(), "--new-key", (root / "release.key").string(), "--no-password"},
                 {}, 60s)
            .status,
        0);

    // The folder has to exist before it is mounted, because httplib refuses a mount point that is
    // not a directory.
    fs::create_directories(root / "out");
    corvanta::testing::LoopbackServer host;
    host.server.set_mount_point("/", (root / "out").string());
    // Started before the release is made, since the address, with its port, is written into the
    // manifest as the base URL.
    host.start();
    auto released =
        desktop.run("bash",
                    {(kScripts / "release.sh").string(), "--key", (root / "release.key").string(), "--base-url",
                     host.url("/"), "--out", (root / "out").string(), "--notes", "Next release", "--no-build"},
                    {}, 300s);
    ASSERT_EQ(released.status, 0) << released.out;
    auto manifest = json::parse_strict(read_file(root / "out/latest.json"));
    ASSERT_TRUE(manifest.ok()) << read_file(root / "out/latest.json");
    EXPECT_EQ((*manifest)["version"], "0.3.0");
    EXPECT_EQ((*manifest)["notes"], "Next release");
    // The package name is built from version and target, and the manifest must point to exactly
    // this name below the base URL.
    const std::string name = "corvanta-0.3.0-" + updates::current_target() + ".tar.gz";
    EXPECT_EQ((*manifest)["platforms"][updates::current_target()]["url"], host.url("/" + name));
    // The blank after the version closes the number, so a longer one such as 0.3.01 would not
    // match.
    EXPECT_NE((*manifest)["platforms"][updates::current_target()]["signature"].get<std::string>().find(
                  "trusted comment: version:0.3.0 "),
              std::string::npos);

    // The installed build, as the release before this one, with the key.
    updates::Settings settings;
    settings.endpoints = {host.url("/latest.json")};
    settings.pubkey = pubkey;
    // Lower than the 0.3.0 in the manifest, so the check has something to offer.
    settings.current_version = "0.2.0";
    settings.install_dir = app;
    settings.executable_name = "corvanta";
    settings.target = updates::current_target();
    // Captures a copy of the settings, so the change of key further down does not reach this
    // factory. Each call creates a new updater.
    auto factory = [settings] { return updates::create_updater(settings); };
    auto offered = updater::check_for_updates(factory);
    ASSERT_TRUE(offered.ok()) << offered.error();
    EXPECT_EQ(*offered, std::optional<std::string>("0.3.0"));
    auto s = updater::download_and_install_update(factory);
    ASSERT_TRUE(s.ok()) << s.error();

    EXPECT_FALSE(fs::exists(app / "only-in-old.txt")) << "the folder was replaced by the package";
    // The launcher lies outside the replaced folder, so this also proves that its link still leads
    // to a working path after the swap.
    expect_installed(prefix);
    auto outside_after = snapshot(prefix);
    std::erase_if(outside_after, [](const auto& e) { return e.first.rfind("lib/corvanta", 0) == 0; });
    EXPECT_EQ(outside_after, outside_before) << "nothing outside the application folder changed";

    // A build with another key refuses the same release.
    auto other = desktop.run(
        "bash", {(kScripts / "release.sh").string(), "--new-key", (root / "other.key").string(), "--no-password"}, {},
        60s);
    // The new match refers to other.out, which like made.out must stay alive while m is read.
    ASSERT_TRUE(std::regex_search(other.out, m, std::regex("-DCORVANTA_UPDATER_PUBKEY=([A-Za-z0-9+/=]+)\n")));
    settings.pubkey = m[1];
    // A new lambda is needed to pick up the changed key; the factory above still holds the first
    // one. The version is still 0.2.0, so the release counts as newer and only the signature can
    // stop it.
    auto refused = updater::download_and_install_update([settings] { return updates::create_updater(settings); });
    ASSERT_FALSE(refused.ok());
    // Checks the reason as well, since a failed download would also give an error.
    EXPECT_NE(refused.error().find("signature key id does not match the public key"), std::string::npos)
        << refused.error();
}
