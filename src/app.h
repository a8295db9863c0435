// The application handle that command bodies receive: paths, events, the store,
// the managed state objects and the few frame operations the core needs.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <vector>

#include "events.h"
#include "paths.h"
#include "store.h"
#include "util/result.h"

namespace corvanta {

// Frame operations that core modules call. The desktop frame implements it;
// tests use a fake.
class Shell {
public:
    virtual ~Shell() = default;
    // Looks up or creates the settings window and focuses it (main thread).
    virtual Status open_settings_window() = 0;
    // Releases the single-instance guard and replaces the process with a new
    // start of the application.
    virtual Status relaunch() = 0;
};

// Managed state objects, found by type (registered once, in order).
class StateRegistry {
public:
    template <class T>
    void manage(std::shared_ptr<T> state) {
        std::lock_guard lock(mutex_);
        states_[std::type_index(typeid(T))] = state;
        order_.push_back(std::type_index(typeid(T)));
    }
    template <class T>
    std::shared_ptr<T> get() const {
        std::lock_guard lock(mutex_);
        auto it = states_.find(std::type_index(typeid(T)));
        if (it == states_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }
    std::vector<std::type_index> order() const {
        std::lock_guard lock(mutex_);
        return order_;
    }

private:
    mutable std::mutex mutex_;
    std::map<std::type_index, std::shared_ptr<void>> states_;
    std::vector<std::type_index> order_;
};

class App {
public:
    App(Paths paths, std::shared_ptr<EventSink> events, std::shared_ptr<Shell> shell = nullptr)
        : paths_(std::move(paths)), events_(std::move(events)), shell_(std::move(shell)) {}

    const Paths& paths() const { return paths_; }
    EventSink& events() { return *events_; }
    Shell* shell() { return shell_.get(); }
    void set_shell(std::shared_ptr<Shell> shell) { shell_ = std::move(shell); }
    void set_events(std::shared_ptr<EventSink> events) { events_ = std::move(events); }
    StateRegistry& states() { return states_; }

    // The shared store of the data folder's store file.
    Result<std::shared_ptr<Store>> store() const { return Store::open(paths_.store_file()); }

    template <class T>
    std::shared_ptr<T> state() const {
        return states_.get<T>();
    }

private:
    Paths paths_;
    std::shared_ptr<EventSink> events_;
    std::shared_ptr<Shell> shell_;
    StateRegistry states_;
};

}  // namespace corvanta
