// A locked keyring at start, with a real gnome-keyring: the stored sign-in is
// found in the locked collection, the Secret Service is asked to unlock it
// (observed on the bus), and the keyring's own prompt decides. Unlocked there,
// the user is still signed in; refused, the sign-in screen says that the
// keyring is locked and what to do, instead of signing the user out silently.
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <sstream>

#include "support/token_server.h"
#include "support/ui_session.h"
#include "support/window_support.h"

using namespace corvanta::testing::window_names;

namespace {

// Locks the login collection, then starts the keyring daemon again, as a new
// session would: it loads the collection from its file, locked.
void lock_and_restart_keyring(Desktop& desktop) {
    auto locked = desktop.run(
        "gdbus", {"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path", "/org/freedesktop/secrets",
                  "--method", "org.freedesktop.Secret.Service.Lock", "['/org/freedesktop/secrets/collection/login']"});
    ASSERT_EQ(locked.status, 0) << locked.out;
    auto restarted = desktop.run("gnome-keyring-daemon", {"--replace", "--components=secrets", "-d"});
    ASSERT_EQ(restarted.status, 0) << restarted.out;
}

// The window of the keyring's prompt (gcr-prompter), or empty.
std::string prompt_window(Desktop& desktop) {
    auto found = desktop.run("xdotool", {"search", "--onlyvisible", "--class", "gcr-prompter"}, {}, 10s);
    std::istringstream in(found.out);
    std::string id;
    std::getline(in, id);
    return id;
}

// Answers the prompt as a user does: types the password (when given) and
// presses Unlock, or presses Cancel.
void answer_prompt(Desktop& desktop, const std::string& window, const std::string& password, bool unlock) {
    desktop.run("xdotool", {"windowfocus", "--sync", window}, {}, 10s);
    if (!password.empty()) desktop.run("xdotool", {"type", "--delay", "30", password}, {}, 30s);
    auto geometry = desktop.run("xdotool", {"getwindowgeometry", "--shell", window}, {}, 10s);
    int width = 0, height = 0;
    std::istringstream in(geometry.out);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("WIDTH=", 0) == 0) width = std::stoi(line.substr(6));
        if (line.rfind("HEIGHT=", 0) == 0) height = std::stoi(line.substr(7));
    }
    // The two buttons at the bottom right: Cancel, then Unlock.
    const int x = unlock ? width - 45 : width - 130;
    desktop.run("xdotool",
                {"mousemove", "--window", window, std::to_string(x), std::to_string(height - 18), "click", "1"}, {},
                10s);
}

}  // namespace

TEST(LockedKeyring, ARestartAsksTheSecretServiceToUnlockAndNeverSignsOutSilently) {
    if (!front_end_built()) GTEST_SKIP() << "the front end is not built (scripts/ui.sh)";
    TokenServer service(token_endpoint("access-1", ada_id_token(), "refresh-1"));
    Desktop desktop;
    // A login keyring whose password the prompt is then given.
    auto keyring = desktop.run("gnome-keyring-daemon", {"--unlock", "--components=secrets"}, "test-password");
    ASSERT_EQ(keyring.status, 0) << keyring.out;
    // The keyring's prompt is a window of its own on this display.
    ASSERT_EQ(desktop.run("dbus-update-activation-environment", {"DISPLAY", "XAUTHORITY"}).status, 0);
    offline_with_agent(desktop, service.base_url(), service.base_url());

    {
        UiSession ui(desktop, program_under_test());
        ASSERT_FALSE(ui.failed()) << ui.error();
        ASSERT_TRUE(wait_text(ui, {"Log In / Sign Up"}, 90s)) << ui.page_text() << "\n" << desktop.log();
        ASSERT_TRUE(ui.invoke("start_login").contains("ok"));
        ASSERT_EQ(desktop.run_to_end({"corvanta://auth/callback?code=keyring-code"}), 0) << desktop.log();
        ASSERT_TRUE(wait_text(ui, {"My Tools", "Ada"}, 90s)) << ui.page_text() << "\n" << desktop.log();
    }
    ASSERT_TRUE(wait_for_instances_to_end(desktop));

    const fs::path bus = desktop.root() / "bus.txt";
    pid_t monitor = desktop.spawn(
        "dbus-monitor", {"--session", "type='method_call',interface='org.freedesktop.Secret.Service',member='Unlock'"},
        bus);
    ASSERT_GT(monitor, 0);
    std::this_thread::sleep_for(1s);
    auto unlocks = [&] { return count(read_file(bus), "member=Unlock"); };

    // Unlocked in the keyring's own prompt: still signed in.
    {
        lock_and_restart_keyring(desktop);
        UiSession ui(desktop, program_under_test());
        ASSERT_FALSE(ui.failed()) << ui.error();
        ASSERT_TRUE(wait_until([&] { return unlocks() >= 1; }, 60s)) << read_file(bus) << "\n" << desktop.log();
        std::string window;
        ASSERT_TRUE(wait_until([&] { return !(window = prompt_window(desktop)).empty(); }, 60s)) << desktop.log();
        fs::create_directories(ui_artifacts_dir());
        desktop.run("import", {"-window", window, (ui_artifacts_dir() / "keyring-unlock-prompt.png").string()}, {},
                    30s);
        answer_prompt(desktop, window, "test-password", true);
        EXPECT_TRUE(wait_text(ui, {"My Tools", "Ada"}, 90s)) << ui.page_text() << "\n" << desktop.log();
    }
    ASSERT_TRUE(wait_for_instances_to_end(desktop));

    // Refused there: the sign-in screen says why and what to do.
    {
        lock_and_restart_keyring(desktop);
        UiSession ui(desktop, program_under_test());
        ASSERT_FALSE(ui.failed()) << ui.error();
        ASSERT_TRUE(wait_until([&] { return unlocks() >= 2; }, 60s)) << read_file(bus) << "\n" << desktop.log();
        std::string window;
        ASSERT_TRUE(wait_until([&] { return !(window = prompt_window(desktop)).empty(); }, 60s)) << desktop.log();
        answer_prompt(desktop, window, "", false);
        EXPECT_TRUE(wait_text(
            ui,
            {"the keyring is locked: unlock it (for example in Passwords and Keys) and try again", "Log In / Sign Up"},
            90s))
            << ui.page_text() << "\n"
            << desktop.log();
        window_screenshot(desktop, "Corvanta", ui_artifacts_dir() / "keyring-refused.png");
    }
    ::kill(monitor, SIGTERM);
    // What the bus saw, for whoever looks.
    fs::create_directories(ui_artifacts_dir());
    std::ofstream(ui_artifacts_dir() / "keyring-unlock-calls.txt") << read_file(bus);
}
