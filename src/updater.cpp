/*
 * Offers the updater service as commands and turns its results into log lines, replies and
 * progress events. Each check or install builds its own updater from the factory, so an install
 * repeats the check instead of relying on an earlier one. During a download, pieces are summed
 * into a running count, which is logged and passed to a callback; the command's callback thins
 * these reports out before it emits events.
 */
#include "updater.h"

#include <cmath>
#include <cstdio>

#include "app.h"
#include "dispatcher.h"
#include "logger.h"

namespace corvanta::updater {

// total must not be 0, as it is the divisor; the caller here drops such reports first. For
// example, 512 of 2048 bytes gives 51200 / 2048 = "25.0".
std::string progress_line(std::uint64_t received, std::uint64_t total) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", static_cast<double>(received) * 100.0 / static_cast<double>(total));
    return std::string("Download progress: ") + buf + "%";
}

// No newer version is a success with an empty optional, not an error. Failures are both logged and
// returned here.
Result<std::optional<std::string>> check_for_updates(const updates::UpdaterFactory& factory) {
    auto updater = factory();
    if (!updater.ok()) {
        logger::error(kLogTarget, "Updater plugin error: " + updater.error());
        return err("Updater error: " + updater.error());
    }
    auto offer = (*updater)->check();
    if (!offer.ok()) {
        std::string text = "Failed to check for updates: " + offer.error();
        logger::error(kLogTarget, text);
        return err(text);
    }
    const std::string& running = (*updater)->current_version();
    if (!offer->has_value()) {
        logger::info(kLogTarget, "No updates available, running latest version: " + running);
        return std::optional<std::string>();
    }
    logger::info(kLogTarget, "Update available: " + running + " -> " + (*offer)->version);
    return std::optional<std::string>((*offer)->version);
}

Status download_and_install_update(const updates::UpdaterFactory& factory, const DownloadProgress& progress) {
    CV_LET_CTX(updater, factory(), "Updater error: ");
    // The outcome of an earlier check is not kept.
    CV_LET_CTX(offer, (updater)->check(), "Failed to check for updates: ");
    if (!offer.has_value()) return err("No update available");
    logger::info(kLogTarget, "Downloading update version: " + (offer)->version);

    std::uint64_t received = 0;  // this call's own counter
    updates::DownloadEvents events;
    events.on_piece = [&](std::uint64_t piece, std::optional<std::uint64_t> total) {
        // Counted before the test for a total, so bytes that arrive without an announced length
        // are not lost from the sum. Without a total there is no percentage, and neither the log
        // nor progress hears of the piece.
        received += piece;
        if (!total || *total == 0) return;
        logger::info(kLogTarget, progress_line(received, *total));
        if (progress) progress(received, *total);
    };
    events.on_finished = [] { logger::info(kLogTarget, "Download completed"); };
    auto installed = (updater)->download_and_install(*offer, events);
    if (!installed.ok()) return err("Failed to download and install update: " + installed.error());
    logger::info(kLogTarget, "Update installed successfully");
    return {};
}

Status restart_app(App& app) {
    Shell* shell = app.shell();
    if (!shell) return err("Failed to restart: the application frame is not running");
    return shell->relaunch();
}

void register_commands(Dispatcher& dispatcher, updates::UpdaterFactory factory) {
    // The factory is captured by value because the command runs after register_commands has
    // returned and its parameter is gone.
    dispatcher.add_async("check_for_updates", [factory](App&, Args&) -> Reply {
        auto r = check_for_updates(factory);
        if (!r.ok()) return r.take_error();
        return r->has_value() ? reply_text(**r) : reply_null();
    });
    dispatcher.add_async("download_and_install_update", [factory](App& app, Args&) -> Reply {
        // The page shows the percentage; one event per whole percent is enough for that.
        // The whole percent is taken of the figure sent, so that 29.96 and 30.01
        // (both 30.0 when rounded) make one event and the figures only rise.
        int sent = -1;
        auto r = download_and_install_update(factory, [&app, &sent](std::uint64_t received, std::uint64_t total) {
            // Multiplying by 1000 and dividing by 10 after rounding keeps one decimal: 1 of 3
            // bytes gives 333.3, rounded to 333, so percent is 33.3 and whole is 33.
            const double percent = std::round(static_cast<double>(received) * 1000.0 / static_cast<double>(total)) / 10;
            const int whole = static_cast<int>(percent);
            if (whole == sent) return;
            sent = whole;
            const json::Json payload = {{"received", received}, {"total", total}, {"percent", percent}};
            (void)app.events().emit(kEventDownloadProgress, payload);
        });
        if (!r.ok()) return r.take_error();
        return reply_null();
    });
    dispatcher.add_async("restart_app", [](App& app, Args&) -> Reply {
        CV_TRY(restart_app(app));
        return reply_null();
    });
}

void register_commands(Dispatcher& dispatcher) { register_commands(dispatcher, updates::packaged_factory()); }

}  // namespace corvanta::updater
