// Helpers for the storage, tool-command and version suites.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "lib.h"
#include "logger.h"
#include "support/support.h"

namespace corvanta::testing {

// Captures every log record for the scope of the object.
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
    bool contains(const std::string& message) const;

private:
    mutable std::mutex mutex_;
    std::vector<Record> records_;
};

// Runs one command through the dispatcher and waits for its reply.
Reply call_command(Dispatcher& dispatcher, App& app, const std::string& command, const json::Json& args);

// git isolated from the user's configuration: no global or system config and a
// temp HOME, for the scope of the object.
class IsolatedGit {
public:
    explicit IsolatedGit(const fs::path& home);

private:
    ScopedEnv global_, nosystem_, home_, prompt_;
};

}  // namespace corvanta::testing
