// The key-value store: one JSON object per store file, shared by the core and
// every window. One lock per file; every change is one operation under it, and
// a save writes the whole file atomically (temp file, fsync, rename; mode 0600).
//
// Saves are coalesced: one caller at a time writes the file, outside the lock,
// with every change made so far; callers whose changes arrive meanwhile wait
// for the next write, which then carries all of them. Each caller returns only
// once its own change is on disk (or with the error of the write that carried
// it). Threads: any; update() and save() block while the file is written.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace corvanta {

class Store {
public:
    // The shared store object for a file (one per canonical path). Removes
    // temp files that an interrupted save left beside it, then loads the
    // file when it exists; a file that cannot be parsed is renamed aside to
    // "<name>.corrupt-<millis>" and the store starts empty; a path that names
    // a folder or anything else but a file is an error, and is left as it is.
    // A missing file (or
    // missing folders) gives an empty store; the folder is made (0700) on save.
    static Result<std::shared_ptr<Store>> open(const std::filesystem::path& path);
    // Forgets every shared object (tests only).
    static void reset_registry_for_tests();

    const std::filesystem::path& path() const { return path_; }

    // Reads. Each copies under the lock.
    std::optional<json::Json> get(const std::string& key) const;
    bool has(const std::string& key) const;
    json::Json snapshot() const;  // the whole object
    std::vector<std::string> keys() const;
    std::size_t length() const;

    // In-memory changes (saved by save()).
    void set(const std::string& key, json::Json value);
    bool remove(const std::string& key);
    void clear();
    Status reload();  // re-reads the file, replacing the in-memory object
    Status save();    // writes the in-memory object to the file

    // One read-change-write operation: under the file's lock, call change with
    // the current value under key (null when absent), store what it leaves
    // (a null result removes the key) and save the file. The change function
    // may return an error to abort; nothing is then changed or saved.
    Status update(const std::string& key, const std::function<Status(json::Json& value)>& change);

    // Convenience operations on one entry of a top-level object (a non-object
    // value under key counts as an empty object).
    Status merge_entry(const std::string& key, const std::string& entry, const json::Json& fields);
    Status set_entry(const std::string& key, const std::string& entry, json::Json value);
    Status delete_entry(const std::string& key, const std::string& entry);

    explicit Store(std::filesystem::path path);

private:
    // Waits until the file holds change number target, writing it if no one
    // else is; lock holds mutex_.
    Status persist(std::unique_lock<std::mutex>& lock, std::uint64_t target);
    Status write_file(const std::string& text) const;
    Status load_locked();
    void remove_stale_temp_files() const;
    // update() for changes that cannot fail: made on the stored value itself.
    Status update_in_place(const std::string& key, const std::function<void(json::Json& value)>& change);

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    json::Json data_ = json::Json::object();

    std::condition_variable written_cv_;
    std::uint64_t changes_ = 0;       // numbered changes of data_
    std::uint64_t written_ = 0;       // the last change that is on disk
    bool writing_ = false;            // a caller is writing the file
    std::uint64_t attempts_ = 0;      // finished writes, for waiters
    std::uint64_t last_covered_ = 0;  // the last change the last write carried
    Status last_result_;
};

}  // namespace corvanta
