/*
 * Keeps JSON objects in memory, one shared Store per canonical file path, and writes them back
 * whole. Opening goes through a process-wide registry, which hands later callers the object
 * already loaded. Changes are made under the store's mutex and numbered by changes_; persist()
 * compares those numbers with written_ to decide whether a caller must write, wait or return.
 * set(), remove() and clear() stop at memory, while save(), update() and the entry operations go
 * on to persist().
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <cstring>
#include <map>

#include "logger.h"
#include "util/files.h"
#include "util/text.h"
#include "util/time.h"

namespace corvanta {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "corvanta_lib::store";

std::mutex& registry_mutex() {
    static std::mutex m;
    return m;
}

// Callers hold registry_mutex(). The map is never deleted, so it is still there while static
// objects are destroyed at exit.
std::map<fs::path, std::shared_ptr<Store>>& registry() {
    static auto* r = new std::map<fs::path, std::shared_ptr<Store>>();
    return *r;
}

}  // namespace

// Public because make_shared needs it. Stores should come from open(): two objects for one file
// would not share a lock or change numbers.
Store::Store(fs::path path) : path_(std::move(path)) {}

Result<std::shared_ptr<Store>> Store::open(const fs::path& path) {
    std::error_code ec;
    // Works for a file that does not exist yet, and gives different spellings one key:
    // "a/../b/s.json" and "b/s.json" meet in the same store when a exists as a plain folder.
    fs::path canonical = fs::weakly_canonical(fs::absolute(path, ec), ec);
    if (ec) return err(ec.message());
    // Held until the store is registered, so two simultaneous first opens cannot load the file
    // twice. A failed load registers nothing, and the next open tries again.
    std::lock_guard lock(registry_mutex());
    auto& reg = registry();
    if (auto it = reg.find(canonical); it != reg.end()) return it->second;
    auto store = std::make_shared<Store>(canonical);
    store->remove_stale_temp_files();
    {
        std::lock_guard slock(store->mutex_);
        CV_TRY(store->load_locked());
    }
    reg.emplace(canonical, store);
    return store;
}

// Holders of a store keep their object; opening its path afterwards makes a second, separate one.
void Store::reset_registry_for_tests() {
    std::lock_guard lock(registry_mutex());
    registry().clear();
}

// The temp files of files::write_atomic for this store: "." + name + ".tmp-"
// and six characters. Only this process writes them (one instance, one store
// object per file), so any found before the first save is left from a crash.
void Store::remove_stale_temp_files() const {
    const std::string target = path_.filename().string();
    files::remove_leftovers(
        files::leftovers(path_.parent_path(), files::LeftoverKind::File,
                         [&](const std::string& name) { return files::is_atomic_temp_name(name, target); }),
        nullptr, [](const fs::path& p, const std::string& why) {
            logger::warn(kTarget, "Failed to remove " + p.string() + ": " + why);
        });
}

Status Store::load_locked() {
    // Only a file is a store: a folder (or a device) by that name is neither
    // read nor moved aside.
    std::error_code type_ec;
    const auto type = fs::status(path_, type_ec);
    if (type.type() == fs::file_type::not_found) {
        data_ = json::Json::object();
        return {};
    }
    // When the status call itself fails, the type is none and exists() is false, so the read below
    // is still tried.
    if (fs::exists(type) && !fs::is_regular_file(type)) {
        data_ = json::Json::object();
        return err("The store path " + path_.string() + " is not a file");
    }
    auto text = files::read_file(path_);
    if (!text.ok()) {
        data_ = json::Json::object();
        return text.take_error();
    }
    auto parsed = json::parse_strict(*text);
    // The rest of the class relies on data_ being an object, so valid JSON of another kind, such
    // as [1,2], is moved aside too.
    if (parsed.ok() && parsed->is_object()) {
        data_ = std::move(*parsed);
        return {};
    }
    // Never overwrite what we cannot read: keep it aside for the user.
    fs::path aside = path_;
    // Appends to the file name without a separator: "s.json" becomes
    // "s.json.corrupt-1700000000000".
    aside += ".corrupt-" + std::to_string(time::now_millis());
    std::error_code ec;
    fs::rename(path_, aside, ec);
    if (ec) return err("store file cannot be read and cannot be moved aside: " + ec.message());
    logger::warn(kTarget, "Store file " + path_.string() + " could not be parsed; moved aside to " + aside.string());
    data_ = json::Json::object();
    return {};
}

Status Store::write_file(const std::string& text) const {
    std::error_code ec;
    fs::path dir = path_.parent_path();
    if (!fs::exists(dir, ec)) {
        fs::create_directories(dir, ec);
        if (ec) return err(ec.message());
        // Applies only to a folder made here; an existing one keeps its mode.
        fs::permissions(dir, fs::perms::owner_all, ec);
    }
    return files::write_atomic(path_, text, 0600);
}

// Example: with written_ at 4, caller A writes change 5 while B and C make 6 and 7 and wait. A
// finishes, written_ becomes 5 and A returns. B or C then writes once with covered at 7, which
// satisfies both.
Status Store::persist(std::unique_lock<std::mutex>& lock, std::uint64_t target) {
    for (;;) {
        if (written_ >= target) return {};
        if (!writing_) {
            // Write everything changed so far, without holding up other changes.
            writing_ = true;
            const std::uint64_t covered = changes_;
            // Text and covered are taken under the same lock, so the number matches the content
            // exactly; changes made after the unlock get higher numbers and need another write.
            const std::string text = json::dump(data_, 2);
            lock.unlock();
            Status result = write_file(text);
            lock.lock();
            writing_ = false;
            if (result.ok() && covered > written_) written_ = covered;
            // Counted for failed writes as well, because waiters watch this number to learn that a
            // write has ended.
            ++attempts_;
            last_covered_ = covered;
            last_result_ = result;
            written_cv_.notify_all();
            if (!result.ok() && covered >= target) return result;
            continue;
        }
        const std::uint64_t seen = attempts_;
        written_cv_.wait(lock, [&] { return attempts_ != seen; });
        // Only a failed write that included this caller's change is its error. After one that
        // began too early to carry it, the loop goes round and this caller may write itself.
        if (!last_result_.ok() && last_covered_ >= target && written_ < target) return last_result_;
    }
}

// A null stored with set() comes back as a JSON null, distinct from nullopt for a missing key.
std::optional<json::Json> Store::get(const std::string& key) const {
    std::lock_guard lock(mutex_);
    auto it = data_.find(key);
    if (it == data_.end()) return std::nullopt;
    return *it;
}

bool Store::has(const std::string& key) const {
    std::lock_guard lock(mutex_);
    return data_.contains(key);
}

// One lock covers the whole copy, whereas keys() followed by get() can see changes made in
// between.
json::Json Store::snapshot() const {
    std::lock_guard lock(mutex_);
    return data_;
}

std::vector<std::string> Store::keys() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> out;
    for (auto it = data_.begin(); it != data_.end(); ++it) out.push_back(it.key());
    return out;
}

std::size_t Store::length() const {
    std::lock_guard lock(mutex_);
    return data_.size();
}

// Raises the change number without writing; the next write by any caller carries the change along.
void Store::set(const std::string& key, json::Json value) {
    std::lock_guard lock(mutex_);
    data_[key] = std::move(value);
    ++changes_;
}

bool Store::remove(const std::string& key) {
    std::lock_guard lock(mutex_);
    ++changes_;
    return data_.erase(key) > 0;
}

void Store::clear() {
    std::lock_guard lock(mutex_);
    data_ = json::Json::object();
    ++changes_;
}

Status Store::reload() {
    std::unique_lock lock(mutex_);
    // A write in flight would put an older object back over what is read.
    written_cv_.wait(lock, [&] { return !writing_; });
    CV_TRY(load_locked());
    // Both numbers move on together: from changes_ 7, both become 8, and a following save() asks
    // for 9 and so still writes.
    written_ = ++changes_;  // memory and file agree again
    return {};
}

Status Store::save() {
    std::unique_lock lock(mutex_);
    // Always writes, also when nothing changed (the file may have gone).
    return persist(lock, ++changes_);
}

// The callback runs with mutex_ held, which is not recursive, so it must not call methods of the
// same store. If the write fails, the change stays in memory and goes out with the next successful
// one.
Status Store::update(const std::string& key, const std::function<Status(json::Json& value)>& change) {
    std::unique_lock lock(mutex_);
    // A copy, so that a change that gives up leaves nothing behind.
    json::Json value = data_.contains(key) ? data_[key] : json::Json();
    CV_TRY(change(value));
    if (value.is_null())
        data_.erase(key);
    else
        data_[key] = std::move(value);
    return persist(lock, ++changes_);
}

Status Store::update_in_place(const std::string& key, const std::function<void(json::Json& value)>& change) {
    std::unique_lock lock(mutex_);
    // Creates a null under an absent key. If the callback leaves it null, the erase below removes
    // it again, so delete_entry() on a missing key adds nothing.
    json::Json& value = data_[key];
    change(value);
    if (value.is_null()) data_.erase(key);
    return persist(lock, ++changes_);
}

// Merges one level deep: fields {"x":2,"y":3} over an entry {"x":1,"z":0} give
// {"x":2,"y":3,"z":0}, and a nested object is replaced whole. Fields that are no object still
// leave an entry, empty if it was new.
Status Store::merge_entry(const std::string& key, const std::string& entry, const json::Json& fields) {
    return update_in_place(key, [&](json::Json& map) {
        if (!map.is_object()) map = json::Json::object();
        json::Json& e = map[entry];
        if (!e.is_object()) e = json::Json::object();
        if (fields.is_object()) {
            for (auto it = fields.begin(); it != fields.end(); ++it) e[it.key()] = it.value();
        }
    });
}

// Replaces the entry whole, unlike merge_entry(), so its earlier fields are gone; other entries
// under the key stay.
Status Store::set_entry(const std::string& key, const std::string& entry, json::Json value) {
    return update_in_place(key, [&](json::Json& map) {
        if (!map.is_object()) map = json::Json::object();
        map[entry] = std::move(value);
    });
}

Status Store::delete_entry(const std::string& key, const std::string& entry) {
    return update_in_place(key, [&](json::Json& map) {
        // Anything but an object has no entries; it stays untouched.
        if (map.is_object()) map.erase(entry);
    });
}

}  // namespace corvanta
