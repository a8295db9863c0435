// Updates and restart: the commands check_for_updates,
// download_and_install_update and restart_app over the updater service.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "contract_names.h"
#include "updater_service.h"
#include "util/result.h"

namespace corvanta {
class App;
class Dispatcher;
}  // namespace corvanta

namespace corvanta::updater {

inline constexpr const char* kLogTarget = updates::kLogTarget;
// kEventDownloadProgress is sent to every window while an update downloads,
// each time the whole percent grows: {received, total, percent} (percent with
// one decimal, as logged).

// Bytes received so far and the announced total (never 0).
using DownloadProgress = std::function<void(std::uint64_t received, std::uint64_t total)>;

// Registers the three commands over the packaged updater settings.
void register_commands(Dispatcher& dispatcher);
// The same over another updater (tests).
void register_commands(Dispatcher& dispatcher, updates::UpdaterFactory factory);

// The offered version when it is newer than the running one.
Result<std::optional<std::string>> check_for_updates(const updates::UpdaterFactory& factory);
// Checks again, then downloads, verifies and installs; fails with
// "No update available" when nothing newer is offered. progress hears of each
// piece of a download whose length is announced.
Status download_and_install_update(const updates::UpdaterFactory& factory, const DownloadProgress& progress = {});
// Asks the frame to relaunch; only answers when that failed.
Status restart_app(App& app);

// "Download progress: 25.0%"
std::string progress_line(std::uint64_t received, std::uint64_t total);

}  // namespace corvanta::updater
