/*
 * Keeps log records in memory so that tests can search them. The constructor installs a forwarder
 * that appends to the record list, and the destructor removes it. The forwarder and the queries
 * share one mutex, so a test can query while another thread logs.
 */
#include "support/log_capture.h"

namespace corvanta::testing {

LogCapture::LogCapture() {
    // The forwarder holds this object's address, so it must be cleared before the object goes
    // away. The views are copied into strings because their text need not outlive the call.
    logger::set_forwarder([this](logger::Level level, std::string_view target, std::string_view message) {
        std::lock_guard lock(mutex_);
        records_.push_back({level, std::string(target), std::string(message)});
    });
}

LogCapture::~LogCapture() { logger::set_forwarder(nullptr); }

std::vector<LogCapture::Record> LogCapture::records() const {
    std::lock_guard lock(mutex_);
    // The copy is made under the lock, so later records do not change what the caller holds.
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

std::vector<std::string> LogCapture::lines() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (const auto& r : records_)
        out.push_back(std::string(logger::level_name(r.level)) + " " + r.target + ": " + r.message);
    return out;
}

bool LogCapture::has(logger::Level level, const std::string& message) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
        if (r.level == level && r.message == message) return true;
    return false;
}

bool LogCapture::has_containing(logger::Level level, const std::string& part) const {
    std::lock_guard lock(mutex_);
    for (const auto& r : records_)
        if (r.level == level && r.message.find(part) != std::string::npos) return true;
    return false;
}

}  // namespace corvanta::testing
