// The key-value store: one JSON object per store file, shared by the core and
// every window. One lock per file; every change is one operation under it, and
// a save writes the whole file atomically (temp file, fsync, rename; mode 0600).
#pragma once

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
    // The shared store object for a file (one per canonical path). Loads the
    // file when it exists; a file that cannot be parsed is renamed aside to
    // "<name>.corrupt-<millis>" and the store starts empty. A missing file (or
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
    Status save_locked() const;
    Status load_locked();

    std::filesystem::path path_;
    mutable std::mutex mutex_;
    json::Json data_ = json::Json::object();
};

// Writes bytes to path atomically: a temp file in the same folder, fsync,
// rename, fsync of the folder. mode applies to the new file.
Status write_file_atomic(const std::filesystem::path& path, std::string_view bytes, unsigned mode = 0600);

}  // namespace corvanta
