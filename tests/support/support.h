// Test helpers shared by every suite.
#pragma once

#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app.h"
#include "events.h"
#include "util/json.h"

namespace corvanta::testing {

namespace fs = std::filesystem;

// A fresh folder under the system temp folder, removed at destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

struct RecordedEvent {
    std::string label;  // empty for "all windows"
    std::string event;
    json::Json payload;
};

// Records every event; wait_for blocks until a matching event arrives.
class RecordingSink : public EventSink {
public:
    // held_to_contract: every event sent is checked against the bridge
    // contract (a failure of the running test otherwise); TestApp's sink is.
    explicit RecordingSink(bool held_to_contract = false) : held_to_contract_(held_to_contract) {}
    Status emit(std::string_view event, const json::Json& payload) override;
    Status emit_to(std::string_view label, std::string_view event, const json::Json& payload) override;
    std::vector<RecordedEvent> events() const;
    std::vector<RecordedEvent> named(const std::string& event) const;
    bool wait_for(const std::string& event, std::size_t count = 1, int timeout_ms = 10000) const;

private:
    const bool held_to_contract_;
    mutable std::mutex mutex_;
    mutable std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
};

// Paths rooted in one temp folder: home/, data/, data/logs/, resources/
// (pointing at the source tree's prompts/ and loaders/), tmp/, xdg-data/.
Paths temp_paths(const fs::path& root, bool source_resources = true);

// An App over temp paths with a recording sink held to the bridge contract.
struct TestApp {
    TempDir dir;
    std::shared_ptr<RecordingSink> sink = std::make_shared<RecordingSink>(true);
    std::unique_ptr<App> app;
    explicit TestApp(bool source_resources = true);
};

std::string read_file(const fs::path& path);
void write_file(const fs::path& path, const std::string& content);

// Sets an environment variable for the scope of the object.
class ScopedEnv {
public:
    ScopedEnv(std::string name, const char* value);  // nullptr unsets
    ~ScopedEnv();

private:
    std::string name_;
    bool had_ = false;
    std::string old_;
};

}  // namespace corvanta::testing
