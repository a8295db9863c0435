#include "tool_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <vector>

#include "storage.h"
#include "util/files.h"
#include "util/json.h"
#include "util/text.h"
#include "util/threads.h"

namespace corvanta::tool_archive {

namespace {

namespace fs = std::filesystem;

// Length of the valid UTF-8 sequence starting at text[i], or 0 when the bytes
// there are no valid sequence (overlong forms and surrogates included).
std::size_t utf8_length_at(std::string_view text, std::size_t i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    unsigned char c = byte(i);
    if (c < 0x80) return 1;
    std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    if (len == 0 || c > 0xF4 || i + len > text.size()) return 0;
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return 0;
    }
    unsigned char d = byte(i + 1);
    if (c == 0xE0 && d < 0xA0) return 0;   // overlong
    if (c == 0xED && d >= 0xA0) return 0;  // surrogate
    if (c == 0xF0 && d < 0x90) return 0;   // overlong
    if (c == 0xF4 && d >= 0x90) return 0;  // above U+10FFFF
    return len;
}

std::string hex_byte(unsigned char value) {
    static const char* kDigits = "0123456789abcdef";
    return {kDigits[value >> 4], kDigits[value & 0xF]};
}

// Last path components left out of every archive (byte-wise suffix match).
constexpr std::array<std::string_view, 8> kSkippedSuffixes = {".git",       "node_modules", ".DS_Store", "Thumbs.db",
                                                              ".gitignore", "__pycache__",  ".pyc",      "desktop.ini"};

bool is_skipped_name(const std::string& name) {
    if (!json::is_valid_utf8(name)) return false;
    for (std::string_view suffix : kSkippedSuffixes) {
        if (name.ends_with(suffix)) return true;
    }
    return false;
}

bool is_within(const fs::path& path, const fs::path& root) {
    auto [r, p] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
    return r == root.end();
}

using files::Fd;

// A ZIP entry without large-file fields holds less than 4 GiB.
constexpr std::uint64_t kMaxPackedFileSize = 0xFFFFFFFFull;

// Files go into the archive and out of it in pieces of this size.
constexpr std::size_t kChunk = 256 * 1024;

Status pack_file(zip::Writer& writer, const fs::path& path, const std::string& name, std::vector<std::uint8_t>& chunk) {
    if (!json::is_valid_utf8(name)) return err("Invalid UTF-8 in path");
    // O_NOFOLLOW: the path was checked (a link already resolved), so a link
    // swapped in since must not be followed; O_NONBLOCK keeps a swapped-in
    // pipe from hanging the walk.
    Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return err("Failed to open file " + quote_path(path) + ": " + text::errno_text(errno));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return err("Failed to read file " + quote_path(path) + ": " + text::errno_text(errno));
    if (!S_ISREG(st.st_mode)) return ok_status();  // no longer a regular file: left out
    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > kMaxPackedFileSize) return err("Failed to write file to zip: file is 4 GiB or larger");
    CV_TRY_CTX(writer.begin_file(name), "Failed to start file in zip: ");
    // What the file holds when it is read, up to the size it had when opened.
    for (std::uint64_t done = 0; done < size;) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), size - done));
        ssize_t n = ::read(fd.get(), chunk.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return err("Failed to read file " + quote_path(path) + ": " + text::errno_text(errno));
        if (n == 0) break;  // shrank while being read
        CV_TRY_CTX(writer.write(chunk.data(), static_cast<std::size_t>(n)), "Failed to write file to zip: ");
        done += static_cast<std::uint64_t>(n);
    }
    CV_TRY_CTX(writer.end_file(), "Failed to write file to zip: ");
    return ok_status();
}

// A file the walk found: the path it is read from and its name in the archive.
struct PackItem {
    fs::path path;
    std::string name;
};

struct PackWalk {
    std::vector<PackItem>& items;
    fs::path root;                 // canonical base: links may not lead out of it
    std::vector<fs::path> active;  // canonical folders on the current walk
};

Status walk_folder(PackWalk& walk, const fs::path& folder, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return err("Failed to read directory " + quote_path(folder) + ": " + ec.message());
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        const fs::directory_entry& entry = *it;
        const std::string name = entry.path().filename().string();
        if (is_skipped_name(name)) continue;
        // A save's temp file (left by a kill) is no part of the tool.
        if (prefix.empty() && files::is_atomic_temp_name(name)) continue;
        const std::string rel = prefix.empty() ? name : prefix + "/" + name;

        fs::file_status own = entry.symlink_status(ec);
        if (ec) return err("Failed to read entry: " + ec.message());
        fs::path target = entry.path();
        if (fs::is_symlink(own)) {
            target = fs::canonical(entry.path(), ec);
            // Dangling or looping links are left out, and so is anything a
            // link reaches outside the tool folder: it must not be published.
            if (ec || !is_within(target, walk.root)) {
                ec.clear();
                continue;
            }
        }
        fs::file_status st = fs::is_symlink(own) ? fs::status(target, ec) : own;
        if (ec) {
            ec.clear();
            continue;
        }
        if (fs::is_regular_file(st)) {
            walk.items.push_back(PackItem{target, rel});
        } else if (fs::is_directory(st)) {
            fs::path real = fs::is_symlink(own) ? target : fs::canonical(target, ec);
            if (ec) return err("Failed to read directory " + quote_path(target) + ": " + ec.message());
            // A folder already on the walk (reached again through a link)
            // would never end.
            if (std::find(walk.active.begin(), walk.active.end(), real) != walk.active.end()) continue;
            walk.active.push_back(real);
            auto sub = walk_folder(walk, target, rel);
            walk.active.pop_back();
            if (!sub.ok()) return sub;
        }
        // Devices, sockets and pipes are left out.
    }
    if (ec) return err("Failed to read entry: " + ec.message());
    return ok_status();
}

// The tool-relative path of a safe entry name; nullopt for a name that must
// not be written. An empty rel with folder set names the tool folder itself.
struct SafeEntry {
    std::string rel;
    bool folder = false;
};

std::optional<SafeEntry> safe_entry(const std::string& name) {
    if (name.empty() || name.find('\0') != std::string::npos) return std::nullopt;
    if (name.front() == '/' || name.find('\\') != std::string::npos) return std::nullopt;
    const bool drive = name.size() >= 2 && std::isalpha(static_cast<unsigned char>(name[0])) && name[1] == ':';
    if (drive) return std::nullopt;

    std::vector<std::string> parts;
    for (std::string_view piece : text::split(name, '/')) {
        std::string part(piece);
        if (text::lower_ascii(part) == ".git") return std::nullopt;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            if (parts.empty()) return std::nullopt;  // would climb out of the tool
            parts.pop_back();
            continue;
        }
        parts.push_back(std::move(part));
    }
    SafeEntry out;
    out.folder = name.back() == '/';
    if (parts.empty()) {
        if (!out.folder) return std::nullopt;
        return out;
    }
    // Agent settings and MCP servers must never arrive with a library tool:
    // the agent would pick them up when it next works in this folder.
    const std::string first = text::lower_ascii(parts.front());
    if (first == ".claude") return std::nullopt;
    if (parts.size() == 1 && first == ".mcp.json") return std::nullopt;
    for (const auto& part : parts) {
        if (!out.rel.empty()) out.rel += '/';
        out.rel += part;
    }
    return out;
}

// The caps on what an archive writes, judged on the total written so far (the
// declared sizes can lie).
struct UnpackBudget {
    const UnpackLimits& limits;
    std::uint64_t archive_size;

    // The error for a written total that breaks a cap.
    std::optional<Error> broken_by(std::uint64_t written) const {
        if (written > limits.max_bytes) return too_big();
        if (limits.max_ratio != 0 && written / limits.max_ratio > archive_size) {
            return err("Zip archive expands to more than " + std::to_string(limits.max_ratio) + " times its size");
        }
        return std::nullopt;
    }
    // Whether a total past both caps could have passed the ratio cap first.
    bool first_cap_unclear(std::uint64_t written) const {
        return written > limits.max_bytes && limits.max_ratio != 0 &&
               limits.max_bytes / limits.max_ratio > archive_size;
    }
    Error too_big() const {
        const std::uint64_t mb = limits.max_bytes / 1000000;
        return err("Zip archive unpacks to more than " + (mb * 1000000 == limits.max_bytes
                                                              ? std::to_string(mb) + " MB"
                                                              : std::to_string(limits.max_bytes) + " bytes"));
    }
};

// Counts the bytes an entry writes, before they are written.
class Meter {
public:
    virtual ~Meter() = default;
    virtual Status add(std::size_t n) = 0;
};

// Entries one after another: the running total against the caps.
class SequentialMeter final : public Meter {
public:
    SequentialMeter(const UnpackBudget& budget, std::uint64_t written) : budget_(budget), written_(written) {}
    Status add(std::size_t n) override {
        written_ += n;
        if (auto broken = budget_.broken_by(written_)) return *broken;
        return ok_status();
    }

private:
    const UnpackBudget& budget_;
    std::uint64_t written_;
};

Status unpack_file(zip::EntryReader& entry, const fs::path& out, const fs::path& shown, Meter& meter,
                   std::vector<std::uint8_t>& chunk) {
    std::error_code ec;
    fs::create_directories(out.parent_path(), ec);
    if (ec) return err("Failed to create parent directory " + quote_path(shown.parent_path()) + ": " + ec.message());
    // Never executable, whatever the entry says; never through a link.
    Fd fd(::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd.valid()) return err("Failed to create file " + quote_path(shown) + ": " + text::errno_text(errno));
    auto failed = [&](const std::string& why) {
        return err("Failed to extract file " + quote_path(shown) + ": " + why);
    };
    for (;;) {
        auto n = entry.read(chunk.data(), chunk.size());
        if (!n.ok()) return failed(n.error());
        if (*n == 0) break;
        CV_TRY(meter.add(*n));
        if (int e = files::write_all(fd.get(), std::string_view(reinterpret_cast<const char*>(chunk.data()), *n)))
            return failed(text::errno_text(e));
    }
    auto closed = entry.close();
    if (!closed.ok()) return failed(closed.error());
    if (int e = fd.close()) return failed(text::errno_text(e));
    return ok_status();
}

}  // namespace

std::string quote_path(const fs::path& path) {
    // The escapes are those of the storage layer's quoting; only bytes that
    // are not UTF-8 are shown differently, as \xNN instead of U+FFFD.
    const std::string& text = path.native();
    std::string out = "\"";
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t run = i;
        for (std::size_t len; run < text.size() && (len = utf8_length_at(text, run)) != 0;) run += len;
        if (run > i) {
            std::string quoted = storage::quoted_path(text.substr(i, run - i));
            out.append(quoted, 1, quoted.size() - 2);
            i = run;
        }
        if (i < text.size()) out += "\\x" + hex_byte(static_cast<unsigned char>(text[i++]));
    }
    out += '"';
    return out;
}

namespace {

// The files under folder that go into its archive, in the archive's order.
Result<std::vector<PackItem>> files_to_pack(const fs::path& folder, const fs::path& base) {
    fs::path rel = folder.lexically_relative(base);
    if (rel.empty() || (!rel.empty() && *rel.begin() == "..")) {
        return err("Failed to get relative path: " + quote_path(base) + " is not a prefix of " + quote_path(folder));
    }
    std::vector<PackItem> items;
    std::error_code ec;
    PackWalk walk{items, fs::canonical(base, ec), {}};
    if (ec) return err("Failed to read directory " + quote_path(base) + ": " + ec.message());
    fs::path real = fs::canonical(folder, ec);
    if (ec) return err("Failed to read directory " + quote_path(folder) + ": " + ec.message());
    walk.active.push_back(real);
    CV_TRY(walk_folder(walk, folder, rel == "." ? std::string() : rel.generic_string()));
    return items;
}

// Packing and unpacking are mostly compressing or inflating files, one core
// each: up to this many threads work on one archive at once.
constexpr std::size_t kArchiveThreads = 4;

// A file of this size or more is compressed into an unnamed file of its own
// while it waits for its turn, instead of into memory.
constexpr std::uint64_t kPartInMemory = 1024 * 1024;

// One file compressed by a writer of its own.
Result<zip::Writer::Part> pack_part(const PackItem& item, const fs::path& temp_dir, files::Fd& part_file,
                                    std::vector<std::uint8_t>& chunk) {
    std::error_code ec;
    const auto size = fs::file_size(item.path, ec);
    std::optional<zip::Writer> writer;
    if (!ec && size >= kPartInMemory) {
        auto file = files::unnamed_temp_file(temp_dir);
        if (!file.ok()) return err("Failed to create zip: " + file.error());
        part_file = std::move(*file);
        CV_LET_CTX(w, zip::Writer::to_file(part_file.get()), "Failed to create zip: ");
        writer.emplace(std::move(w));
    } else {
        CV_LET_CTX(w, zip::Writer::create(), "Failed to create zip: ");
        writer.emplace(std::move(w));
    }
    CV_TRY(pack_file(*writer, item.path, item.name, chunk));
    auto part = writer->take_part();
    if (!part.ok()) return err("Failed to write file to zip: " + part.error());
    return part;
}

// Packing a tool is mostly compressing its files, one core each: the files are
// compressed by a few threads at once (each entry as the writer alone would
// make it) and added in the walk's order, so a large tool packs in a fraction
// of the time, also on a machine whose cores are busy. At most a few finished
// files wait for their turn, the large ones on disk.
Status pack_items(zip::Writer& writer, const std::vector<PackItem>& items, const fs::path& temp_dir) {
    struct Slot {
        std::optional<Result<zip::Writer::Part>> part;
        files::Fd file;
    };
    const std::size_t workers = std::min<std::size_t>({kArchiveThreads, threads::core_count(), items.size()});
    const std::size_t window = 2 * std::max<std::size_t>(workers, 1);
    std::vector<Slot> slots(items.size());
    std::mutex mutex;
    std::condition_variable changed;
    std::size_t next_taken = 0, next_added = 0;
    bool stop = false;
    auto work = [&] {
        std::vector<std::uint8_t> chunk(kChunk);
        for (;;) {
            std::size_t i;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock,
                             [&] { return stop || next_taken >= items.size() || next_taken < next_added + window; });
                if (stop || next_taken >= items.size()) return;
                i = next_taken++;
            }
            files::Fd file;
            auto part = pack_part(items[i], temp_dir, file, chunk);
            std::lock_guard lock(mutex);
            slots[i].file = std::move(file);
            slots[i].part.emplace(std::move(part));
            changed.notify_all();
        }
    };
    std::vector<std::thread> pool;
    try {
        // One file alone is compressed here, as it is added.
        for (std::size_t t = 0; workers > 1 && t < workers; ++t) pool.emplace_back(work);
    } catch (const std::system_error&) {
        // Fewer threads, or this one alone: the same archive, only slower.
    }
    Status result = ok_status();
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::size_t i = 0; i < items.size(); ++i) {
        std::optional<Result<zip::Writer::Part>> part;
        files::Fd file;
        if (pool.empty()) {
            part.emplace(pack_part(items[i], temp_dir, file, chunk));
        } else {
            std::unique_lock lock(mutex);
            changed.wait(lock, [&] { return slots[i].part.has_value(); });
            part = std::move(slots[i].part);
            file = std::move(slots[i].file);
            ++next_added;
            changed.notify_all();
        }
        if (!part->ok()) {
            result = part->take_error();
            break;
        }
        auto added = writer.add_part(**part);
        if (!added.ok()) {
            result = err("Failed to write file to zip: " + added.error());
            break;
        }
    }
    {
        std::lock_guard lock(mutex);
        stop = true;
        changed.notify_all();
    }
    for (auto& t : pool) t.join();
    return result;
}

}  // namespace

Status zip_directory(zip::Writer& writer, const fs::path& folder, const fs::path& base) {
    CV_LET(items, files_to_pack(folder, base));
    std::vector<std::uint8_t> chunk(kChunk);
    for (const auto& item : items) CV_TRY(pack_file(writer, item.path, item.name, chunk));
    return ok_status();
}

Result<zip::Bytes> pack_folder(const fs::path& folder) {
    CV_LET_CTX(writer, zip::Writer::create(), "Failed to create zip: ");
    CV_TRY(zip_directory(writer, folder, folder));
    auto bytes = writer.finish();
    if (!bytes.ok()) return err("Failed to finalize zip: " + bytes.error());
    return bytes;
}

Result<files::FileBytes> pack_folder_to_file(const fs::path& folder, const fs::path& temp_dir) {
    CV_LET_CTX(file, files::unnamed_temp_file(temp_dir), "Failed to create zip: ");
    CV_LET_CTX(writer, zip::Writer::to_file(file.get()), "Failed to create zip: ");
    CV_LET(items, files_to_pack(folder, folder));
    CV_TRY(pack_items(writer, items, temp_dir));
    auto done = writer.finish();
    if (!done.ok()) return err("Failed to finalize zip: " + done.error());
    return files::FileBytes{std::move(file), writer.size()};
}

namespace {

// The entry at index i unpacked into dest. It is opened before anything else
// is judged, so an entry that cannot be read fails whatever it is.
Status unpack_entry(const zip::Reader& reader, std::uint64_t i, const fs::path& dest, const fs::path& shown,
                    Meter& meter, std::vector<std::uint8_t>& chunk) {
    auto access_error = [i](const std::string& why) {
        return err("Failed to access zip entry " + std::to_string(i) + ": " + why);
    };
    auto entry = reader.open_entry(i);
    if (!entry.ok()) return access_error(entry.error());
    auto info = reader.info(i);
    if (!info.ok()) return access_error(info.error());
    if (info->is_link) return ok_status();  // a link could point anywhere once written
    if (info->name_has_nul) return ok_status();
    auto safe = safe_entry(info->name);
    if (!safe) return ok_status();
    const fs::path out = safe->rel.empty() ? dest : dest / safe->rel;
    const fs::path shown_path = safe->rel.empty() ? shown : shown / safe->rel;
    if (safe->folder) {
        std::error_code ec;
        fs::create_directories(out, ec);
        if (ec) return err("Failed to create directory " + quote_path(shown_path) + ": " + ec.message());
        return ok_status();
    }
    return unpack_file(*entry, out, shown_path, meter, chunk);
}

// The entries from first on, one after another, with written bytes already
// counted against the caps.
Status unpack_in_order(const zip::Reader& reader, std::uint64_t first, std::uint64_t written, const fs::path& dest,
                       const fs::path& shown, const UnpackBudget& budget) {
    SequentialMeter meter(budget, written);
    std::vector<std::uint8_t> chunk(kChunk);
    for (std::uint64_t i = first; i < reader.count(); ++i) CV_TRY(unpack_entry(reader, i, dest, shown, meter, chunk));
    return ok_status();
}

// Whether the entries give the same folder in any order: no two of them write
// one path, and no file stands where an entry needs a folder. Paths are
// compared without ASCII case, for a file system that ignores it.
bool order_free(const zip::Reader& reader) {
    std::unordered_set<std::string> files, folders;
    auto add_parents = [&](const std::string& rel) {
        for (std::size_t at = rel.find('/'); at != std::string::npos; at = rel.find('/', at + 1))
            folders.insert(rel.substr(0, at));
    };
    for (std::uint64_t i = 0; i < reader.count(); ++i) {
        auto info = reader.info(i);
        if (!info.ok()) return false;  // its error comes in its turn
        if (info->is_link || info->name_has_nul) continue;
        auto safe = safe_entry(info->name);
        if (!safe || safe->rel.empty()) continue;
        const std::string rel = text::lower_ascii(safe->rel);
        add_parents(rel);
        if (safe->folder) {
            folders.insert(rel);
        } else if (!files.insert(rel).second) {
            return false;
        }
    }
    return std::none_of(files.begin(), files.end(), [&](const std::string& rel) { return folders.contains(rel); });
}

// Below this declared total and this many files the calling thread unpacks
// alone: that takes a few milliseconds, about what starting threads and
// reading the directory again for each of them costs.
constexpr std::uint64_t kParallelBytes = 1024 * 1024;
constexpr std::uint64_t kParallelFiles = 64;

// What unpacking one entry on one of several threads came to.
struct EntryOutcome {
    bool done = false;          // ran to its end, not cut short
    std::uint64_t counted = 0;  // bytes it wrote
    Status status = ok_status();
};

// What the threads share: entries are taken in archive order.
struct SharedUnpack {
    const UnpackBudget& budget;
    std::atomic<std::uint64_t> next{0};
    std::atomic<std::uint64_t> written{0};
    std::atomic<bool> over{false};  // the bytes of all threads broke a cap
    std::atomic<std::uint64_t> first_failed{std::numeric_limits<std::uint64_t>::max()};
};

// One entry among those on other threads: counted into the shared total, and
// cut short once that breaks a cap or an earlier entry has failed (whose
// error is the one to report).
class SharedMeter final : public Meter {
public:
    SharedMeter(SharedUnpack& shared, std::uint64_t index) : shared_(shared), index_(index) {}
    Status add(std::size_t n) override {
        counted_ += n;
        if (shared_.budget.broken_by(shared_.written.fetch_add(n) + n)) shared_.over = true;
        if (shared_.over || index_ > shared_.first_failed) {
            cut_ = true;
            return err("cut short");
        }
        return ok_status();
    }
    bool cut() const { return cut_; }
    std::uint64_t counted() const { return counted_; }

private:
    SharedUnpack& shared_;
    std::uint64_t index_;
    std::uint64_t counted_ = 0;
    bool cut_ = false;
};

// The entries on up to workers threads, each with a reader of its own, with
// the result of unpacking them in order: the outcomes are then gone through
// in archive order, and from the first entry that was cut short, or that
// breaks a cap when counted in order, on, the rest is unpacked in order.
Status unpack_on_threads(const zip::Reader& reader, std::size_t workers, const fs::path& dest, const fs::path& shown,
                         const UnpackBudget& budget) {
    const std::uint64_t count = reader.count();
    std::vector<zip::Reader> others;
    for (std::size_t t = 1; t < workers; ++t) {
        auto other = reader.another();
        if (!other.ok()) break;  // fewer threads: the same result, only slower
        others.push_back(std::move(*other));
    }
    SharedUnpack shared{budget};
    std::vector<EntryOutcome> outcomes(count);
    threads::for_each_index(others.size() + 1, others.size() + 1, [&](std::size_t t) {
        const zip::Reader& mine = t == 0 ? reader : others[t - 1];
        std::vector<std::uint8_t> chunk(kChunk);
        for (;;) {
            const std::uint64_t i = shared.next.fetch_add(1);
            if (i >= count || shared.over || i > shared.first_failed) return;
            SharedMeter meter(shared, i);
            Status status = unpack_entry(mine, i, dest, shown, meter, chunk);
            if (meter.cut()) continue;
            if (!status.ok()) {
                std::uint64_t first = shared.first_failed;
                while (i < first && !shared.first_failed.compare_exchange_weak(first, i)) {
                }
            }
            outcomes[i] = EntryOutcome{true, meter.counted(), std::move(status)};
        }
    });
    std::uint64_t written = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        const EntryOutcome& outcome = outcomes[i];
        const std::uint64_t total = written + outcome.counted;
        if (auto broken = budget.broken_by(total)) {
            // In order, this entry would have broken a cap while writing what
            // it wrote here; which cap, only its pieces can tell when the
            // ratio cap is the lower one and both are passed.
            if (!budget.first_cap_unclear(total)) return *broken;
            return unpack_in_order(reader, i, written, dest, shown, budget);
        }
        if (!outcome.done) return unpack_in_order(reader, i, written, dest, shown, budget);
        if (!outcome.status.ok()) return outcome.status;
        written = total;
    }
    return ok_status();
}

Status unpack_entries(const zip::Reader& reader, std::uint64_t archive_size, const fs::path& dest,
                      const fs::path& shown, const UnpackLimits& limits) {
    const std::uint64_t count = reader.count();
    if (count > limits.max_entries) {
        return err("Zip archive has more than " + std::to_string(limits.max_entries) + " entries");
    }
    UnpackBudget budget{limits, archive_size};
    // The declared sizes can lie, so the budget is also kept while writing;
    // this only spares writing anything when they already say too much.
    std::uint64_t declared = 0, files = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        auto info = reader.info(i);
        if (!info.ok()) continue;
        declared += std::min<std::uint64_t>(info->size, limits.max_bytes + 1);
        if (!info->name.ends_with('/')) ++files;
    }
    if (declared > limits.max_bytes) return budget.too_big();

    const std::size_t workers = std::min<std::uint64_t>({kArchiveThreads, threads::core_count(), files});
    if (workers > 1 && (declared >= kParallelBytes || files >= kParallelFiles) && order_free(reader)) {
        return unpack_on_threads(reader, workers, dest, shown, budget);
    }
    return unpack_in_order(reader, 0, 0, dest, shown, budget);
}

}  // namespace

Status unpack_archive(const zip::Bytes& data, const fs::path& dest, const fs::path& shown, const UnpackLimits& limits) {
    CV_LET_CTX(reader, zip::Reader::open(data), "Failed to read zip archive: ");
    return unpack_entries(reader, data.size(), dest, shown, limits);
}

Status unpack_archive(const files::FileBytes& file, const fs::path& dest, const fs::path& shown,
                      const UnpackLimits& limits) {
    CV_LET_CTX(reader, zip::Reader::open_file(file.fd.get(), file.size), "Failed to read zip archive: ");
    return unpack_entries(reader, file.size, dest, shown, limits);
}

}  // namespace corvanta::tool_archive
