// Captures every log record (info and above) while alive.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "logger.h"

namespace corvanta::testing {

class LogCapture {
public:
    struct Record {
        logger::Level level;
        std::string target;
        std::string message;
    };
    LogCapture();
    ~LogCapture();
    std::vector<Record> records() const;
    std::vector<std::string> messages(logger::Level level) const;
    std::vector<std::string> lines() const;  // "LEVEL target: message"
    // Compares the whole message at whatever level; has() also fixes the level, and
    // has_containing() accepts a part of the message.
    bool contains(const std::string& message) const;
    bool has(logger::Level level, const std::string& message) const;
    bool has_containing(logger::Level level, const std::string& part) const;

private:
    // Mutable so that the const queries can lock it. It also makes the object neither copyable nor
    // movable, which keeps the address held by the forwarder valid.
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

}  // namespace corvanta::testing
