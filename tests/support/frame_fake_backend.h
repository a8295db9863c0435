// A window-system backend without windows, for testing the frame's logic:
// posted work waits in a queue that the test drains, evaluated scripts and
// dialogs are recorded.
#pragma once

#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "platform/backend.h"

namespace corvanta::testing::frame {

class FakeBackend : public platform::Backend {
public:
    int run(platform::BackendHost&, int, char**) override { return 0; }
    void post(std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(work));
    }
    // Runs queued work (also work queued while draining) on the calling thread.
    std::size_t drain() {
        std::size_t n = 0;
        while (true) {
            std::function<void()> next;
            {
                std::lock_guard lock(mutex_);
                if (queue_.empty()) return n;
                next = std::move(queue_.front());
                queue_.pop_front();
            }
            next();
            ++n;
        }
    }
    void post_after(std::chrono::milliseconds, std::function<void()> work) override {
        std::lock_guard lock(mutex_);
        later_.push_back(std::move(work));
    }
    // Runs the work posted for later (as if its time had come), then drains.
    void run_later() {
        std::deque<std::function<void()>> due;
        {
            std::lock_guard lock(mutex_);
            due.swap(later_);
        }
        for (auto& work : due) work();
        drain();
    }
    void quit(int status) override { quit_status = status; }

    Status create_window(const platform::WindowSpec& spec) override {
        windows.push_back(spec);
        return {};
    }
    bool has_window(const std::string& label) const override {
        for (const auto& w : windows)
            if (w.label == label) return true;
        return false;
    }
    Status focus_window(const std::string& label) override {
        focused.push_back(label);
        return {};
    }
    std::vector<std::string> window_labels() const override {
        std::vector<std::string> out;
        for (const auto& w : windows) out.push_back(w.label);
        return out;
    }
    // Pages finish every script at once, unless hold_evaluations is set: then
    // finish_evaluations() tells when they have.
    void evaluate(const std::string& label, const std::string& script, std::function<void()> done) override {
        {
            std::lock_guard lock(mutex_);
            scripts.emplace_back(label, script);
            if (hold_evaluations) {
                unfinished_.push_back(std::move(done));
                return;
            }
        }
        done();
    }
    // Finishes the held evaluations, oldest first; how many there were.
    std::size_t finish_evaluations() {
        std::deque<std::function<void()>> held;
        {
            std::lock_guard lock(mutex_);
            held.swap(unfinished_);
        }
        for (auto& done : held) done();
        return held.size();
    }
    // Every window has a title and nothing else to tell; there is no display.
    Result<platform::WindowState> window_state(const std::string&) override {
        platform::WindowState state;
        state.title = "fake";
        return state;
    }
    std::optional<platform::Monitors> monitors() override { return std::nullopt; }
    std::optional<std::optional<platform::Monitor>> monitor_at(platform::Position) override { return std::nullopt; }
    std::optional<platform::Position> cursor_position() override { return std::nullopt; }
    std::optional<std::string> framework_version() override { return std::nullopt; }
    std::optional<Status> toggle_maximize(const std::string&) override { return std::nullopt; }
    Status toggle_inspector(const std::string&) override { return err("no inspector"); }
    void file_dialog(const std::string&, const platform::FileDialogSpec& spec,
                     std::function<void(std::optional<std::vector<std::string>>)> done) override {
        file_specs.push_back(spec);
        done(file_answer);
    }
    void message_dialog(const std::string&, const platform::MessageDialogSpec& spec,
                        std::function<void(bool)> done) override {
        message_specs.push_back(spec);
        done(message_answer);
    }
    Result<std::optional<std::string>> credential_get(const std::string&, const std::string&) override {
        return std::optional<std::string>();
    }
    Status credential_set(const std::string&, const std::string&, const std::string&) override { return {}; }
    Status credential_delete(const std::string&, const std::string&) override { return {}; }
    void release_instance_guard() override {}
    // The desktop's launcher: records the target and answers handler_result
    // (by default: no handler, so the opener goes on to xdg-open).
    void open_with_handler(const std::string& target, std::function<void(Status)> done) override {
        {
            std::lock_guard lock(mutex_);
            handled.push_back(target);
        }
        done(handler_result);
    }
    std::vector<std::string> handled;
    Status handler_result = err("no application is registered as handling this address");

    std::vector<std::pair<std::string, std::string>> evaluated() {
        std::lock_guard lock(mutex_);
        return scripts;
    }

    std::vector<platform::WindowSpec> windows;
    std::vector<std::string> focused;
    std::vector<platform::FileDialogSpec> file_specs;
    std::vector<platform::MessageDialogSpec> message_specs;
    std::optional<std::vector<std::string>> file_answer;
    bool message_answer = false;
    bool hold_evaluations = false;
    int quit_status = -1;

private:
    std::mutex mutex_;
    std::deque<std::function<void()>> queue_;
    std::deque<std::function<void()>> later_;
    std::deque<std::function<void()>> unfinished_;
    std::vector<std::pair<std::string, std::string>> scripts;
};

}  // namespace corvanta::testing::frame
