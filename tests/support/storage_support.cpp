#include "support/storage_support.h"

#include <condition_variable>
#include <memory>
#include <optional>

namespace corvanta::testing {

LogCapture::LogCapture() {
    logger::set_forwarder([this](logger::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(target), std::string(message)});
    });
}

LogCapture::~LogCapture() { logger::set_forwarder(nullptr); }

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    return records_;
}

std::vector<std::string> LogCapture::messages(logger::Level level) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        if (r.level == level) out.push_back(r.message);
    return out;
}

bool LogCapture::contains(const std::string& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
        if (r.message == message) return true;
    return false;
}

Reply call_command(Dispatcher& dispatcher, App& app, const std::string& command, const json::Json& args) {
    // Shared with the responder, which may still be unlocking when we return.
    struct Slot {
        std::mutex m;
        std::condition_variable cv;
        std::optional<Reply> reply;
    };
    auto slot = std::make_shared<Slot>();
    Call call;
    call.command = command;
    call.args = Args(command, args);
    call.window_label = "main";
    call.respond = [slot](Reply r) {
        std::lock_guard lock(slot->m);
        slot->reply.emplace(std::move(r));
        slot->cv.notify_all();
    };
    if (!dispatcher.dispatch(app, std::move(call))) return err("not handled: " + command);
    std::unique_lock lock(slot->m);
    slot->cv.wait(lock, [&] { return slot->reply.has_value(); });
    return std::move(*slot->reply);
}

IsolatedGit::IsolatedGit(const fs::path& home)
    : global_("GIT_CONFIG_GLOBAL", "/dev/null"),
      nosystem_("GIT_CONFIG_NOSYSTEM", "1"),
      home_("HOME", home.c_str()),
      prompt_("GIT_TERMINAL_PROMPT", "0") {}

}  // namespace corvanta::testing
