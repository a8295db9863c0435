// Drives the built application in a real window: WebKitWebDriver starts the
// executable with --automation inside a Desktop (isolated home and data
// folders, under the desktop session of frame_harness) and runs scripts in
// its main window. Screens of later work use one UiSession each for their
// real-window run; screenshots are kept under build/ui-artifacts.
#pragma once

#include <httplib.h>

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/frame_harness.h"
#include "util/json.h"

namespace corvanta::testing::frame {

class UiSession {
public:
    // Starts the driver and a session of the built executable (or of the
    // given copy of it); failed() tells whether that worked, error() why not.
    explicit UiSession(Desktop& desktop, const std::string& binary = binary_path());
    ~UiSession();
    UiSession(const UiSession&) = delete;
    UiSession& operator=(const UiSession&) = delete;

    bool failed() const { return id_.empty(); }
    const std::string& error() const { return error_; }
    // What the driver and the application it started wrote to their standard
    // streams so far (a crash's last words), for a failure message.
    std::string output() const;

    // Runs a script in the main window's page; its value, or the driver's
    // error object.
    json::Json execute(const std::string& script);
    // The page's visible text (the driver's error as JSON, for a failure message).
    std::string page_text();
    // Runs a script that calls its last argument with the value.
    json::Json execute_async(const std::string& script);
    // Evaluates an expression every 100 ms until it is truthy (a non-empty,
    // non-false, non-null value); that value, or null when the time is up.
    json::Json wait_for(const std::string& expression, std::chrono::milliseconds timeout);
    // Loads the main window's page again and waits until the new document has
    // its bridge: a look or click made sooner could still reach the old page.
    // False when the new page did not come within `timeout`.
    bool reload(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Calls a command through the page bridge: {ok: value} or {err: text}.
    json::Json invoke(const std::string& command, const json::Json& args = json::Json::object());
    // Runs the accessibility engine (axe-core, from the front end's
    // development dependencies) on the current window's page as shown: its
    // violations as a list of {id, impact, nodes}, or the driver's error.
    json::Json axe_violations();

    // The windows the driver reaches (under automation every window, those
    // the pages open included), the one scripts run in, and moving there.
    std::vector<std::string> window_handles();
    std::string current_window();
    bool switch_to_window(const std::string& handle);
    // Waits for a window other than `known` to appear; its handle, or empty.
    std::string wait_for_other_window(const std::string& known, std::chrono::milliseconds timeout);

private:
    json::Json post(const std::string& path, const json::Json& body);

    Desktop& desktop_;
    fs::path out_;
    pid_t driver_ = -1;
    std::unique_ptr<httplib::Client> client_;
    std::string id_;
    std::string error_;
};

// The program a real-window test drives: the build's, or another build of it
// named by CORVANTA_TEST_PROGRAM (an address-sanitizer build, the build of an
// older commit).
std::string program_under_test();

// Waits until no started program of this desktop (found by its HOME) runs
// under automation any more, so that the next start is a primary instance
// again; after a minute they are ended by force. False when one stays.
bool wait_for_instances_to_end(Desktop& desktop);

// A port that is free on the loopback interface right now.
int free_loopback_port();
// Whether dist/ holds the built front end that the executable embeds.
bool front_end_built();

// Where real-window tests keep their screenshots (build/ui-artifacts).
fs::path ui_artifacts_dir();
// Writes a screenshot of the top-level window titled exactly title (X's own
// grab: the driver's screenshot does not work without compositing); its
// number of distinct colours once the page has painted, 0 when no such
// window was found in time.
int window_screenshot(Desktop& desktop, const std::string& title, const fs::path& png,
                      std::chrono::milliseconds timeout = std::chrono::seconds(60));

}  // namespace corvanta::testing::frame
