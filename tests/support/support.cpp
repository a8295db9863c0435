/*
 * Gives each test its own folders, application and environment, and records the events the
 * application sends. TestApp ties these together: a temp folder, paths laid out in it, and a sink
 * that checks events against the contract. The sink may be called from other threads, so its list
 * is guarded by a mutex and waiting tests are woken through a condition variable. Destructors undo
 * the set-up by removing folders and restoring variables.
 */
#include "support/support.h"

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "contract.h"
#include "util/process.h"

namespace corvanta::testing {

namespace {
// Test programs are not beside the keeper the application starts from its
// own folder: name the built one.
[[maybe_unused]] const bool keeper_named =
    (process::set_keeper_program(fs::path(CORVANTA_BINARY_DIR) / "corvanta-keeper"), true);
}  // namespace

TempDir::TempDir() {
    const char* base = std::getenv("TMPDIR");
    // An unset and an empty TMPDIR both fall back to the system's temp folder.
    fs::path root = (base && *base) ? fs::path(base) : fs::temp_directory_path();
    std::string pattern = (root / "corvanta-test-XXXXXX").string();
    // mkdtemp creates the folder and replaces the six X characters in place, so pattern holds the
    // real name afterwards.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed for " + pattern);
    path_ = pattern;
}

TempDir::~TempDir() {
    // With the error code, remove_all reports a failure there instead of throwing out of the
    // destructor.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

// Every event the core sends in a test is held to the bridge contract: a
// renamed event or payload field fails the suites that send it.
namespace {
// ADD_FAILURE marks the test as failed without stopping it, so the event is still recorded and
// waiting tests still wake.
void expect_in_contract(std::string_view event, const json::Json& payload) {
    if (auto fits = contract::check_event(event, payload); !fits.ok()) ADD_FAILURE() << fits.error();
}
}  // namespace

Status RecordingSink::emit(std::string_view event, const json::Json& payload) {
    if (held_to_contract_) expect_in_contract(event, payload);
    {
        std::lock_guard lock(mutex_);
        events_.push_back({"", std::string(event), payload});
    }
    cv_.notify_all();
    return {};
}

Status RecordingSink::emit_to(std::string_view label, std::string_view event, const json::Json& payload) {
    if (held_to_contract_) expect_in_contract(event, payload);
    {
        std::lock_guard lock(mutex_);
        events_.push_back({std::string(label), std::string(event), payload});
    }
    cv_.notify_all();
    return {};
}

std::vector<RecordedEvent> RecordingSink::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

std::vector<RecordedEvent> RecordingSink::named(const std::string& event) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_)
        if (e.event == event) out.push_back(e);
    return out;
}

bool RecordingSink::wait_for(const std::string& event, std::size_t count, int timeout_ms) const {
    std::unique_lock lock(mutex_);
    // Events recorded before the call count too: with count 2 and one match already stored, one
    // more is enough. The result is false when the time-out passes first.
    return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
        std::size_t n = 0;
        for (const auto& e : events_)
            if (e.event == event) ++n;
        return n >= count;
    });
}

Paths temp_paths(const fs::path& root, bool source_resources) {
    Paths p;
    p.home = root / "home";
    p.data_dir = root / "data";
    p.log_dir = root / "data" / "logs";
    p.temp_dir = root / "tmp";
    p.user_data_dir = root / "xdg-data";
    p.user_config_dir = root / "xdg-config";
    p.resource_dir = source_resources ? fs::path(CORVANTA_SOURCE_DIR) : root / "resources";
    for (const auto& dir : {p.home, p.data_dir, p.log_dir, p.temp_dir, p.user_data_dir, p.user_config_dir})
        fs::create_directories(dir);
    // The resource folder is created only when it lies under root; otherwise it is the source
    // tree, which is left as it is.
    if (!source_resources) fs::create_directories(p.resource_dir);
    return p;
}

// The folder and the sink are declared before app, so they exist when it is built, and app is
// destroyed before its folder is removed.
TestApp::TestApp(bool source_resources) { app = std::make_unique<App>(temp_paths(dir.path(), source_resources), sink); }

std::string read_file(const fs::path& path) {
    // A file that cannot be opened reads as "", the same as an empty one.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& path, const std::string& content) {
    if (path.has_parent_path()) fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
    // A failed open also leaves the stream in a failed state, so this one check covers both
    // opening and writing.
    if (!out) throw std::runtime_error("cannot write " + path.string());
}

ScopedEnv::ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    // had_ tells an unset variable from one set to "", which old_ alone could not. The value is
    // copied because setenv may invalidate the pointer from getenv.
    if (const char* old = std::getenv(name_.c_str())) {
        had_ = true;
        old_ = old;
    }
    if (value)
        setenv(name_.c_str(), value, 1);
    else
        unsetenv(name_.c_str());
}

ScopedEnv::~ScopedEnv() {
    if (had_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

}  // namespace corvanta::testing
