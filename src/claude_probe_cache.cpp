/*
 * Asks an agent program for its --version or --help and keeps the answers in a JSON file, so an
 * unchanged program need not be started again. program_probe takes the file's identity, looks for
 * a stored answer, and otherwise runs the program and stores what it printed. An answer holds only
 * while path and identity both match. The cache file is read and rewritten under one mutex, while
 * the probe itself runs outside it. help_lists_command then searches such a help text for a
 * command.
 */
#include "claude_binary_detail.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "util/files.h"
#include "util/text.h"

namespace corvanta::claude_binary {

using namespace detail;

namespace {

// The file a path names now (links followed).
struct FileIdentity {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    // Changes with content and metadata and cannot be set back like mtime, so a file rewritten
    // under its old mtime still differs.
    std::int64_t ctime_ns = 0;
    bool operator==(const FileIdentity&) const = default;

    json::Json to_json() const {
        return {{"device", device}, {"inode", inode}, {"size", size}, {"mtime_ns", mtime_ns}, {"ctime_ns", ctime_ns}};
    }
    // All five numbers must be present as integers. None never equals a real identity, so a
    // damaged record leads to a new probe.
    static std::optional<FileIdentity> from_json(const json::Json& v) {
        if (!v.is_object()) return std::nullopt;
        for (const char* key : {"device", "inode", "size", "mtime_ns", "ctime_ns"}) {
            if (!v.contains(key) || !v[key].is_number_integer()) return std::nullopt;
        }
        return FileIdentity{v["device"].get<std::uint64_t>(), v["inode"].get<std::uint64_t>(),
                            v["size"].get<std::int64_t>(), v["mtime_ns"].get<std::int64_t>(),
                            v["ctime_ns"].get<std::int64_t>()};
    }
};

// Follows links, so a link pointed at another file gives another identity. Times become whole
// nanoseconds: 2 s and 5 ns give 2000000005. None when stat fails, and the cache is then left out.
std::optional<FileIdentity> identity_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    auto ns = [](const timespec& t) { return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
    return FileIdentity{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                        static_cast<std::int64_t>(st.st_size), ns(st.st_mtim), ns(st.st_ctim)};
}

// The probes whose answers are kept, by the key of their answer.
const char* answer_key(ProbeKind kind) { return kind == ProbeKind::Version ? "version_output" : "help_output"; }
const char* probe_flag(ProbeKind kind) { return kind == ProbeKind::Version ? "--version" : "--help"; }

// Programs remembered at most; the oldest entry goes first.
constexpr std::size_t kRememberedPrograms = 16;

// Guards the whole read, change and write in remember_answer; without it two threads could each
// write back a list that lacks the other's answer.
std::mutex& probe_cache_mutex() {
    static std::mutex m;
    return m;
}

// {"programs": [{path, file, version_output?, help_output?}, ...]}; anything
// unreadable counts as empty. Under probe_cache_mutex().
json::Json read_probe_cache(const fs::path& file) {
    if (auto text = files::read_file(file); text.ok()) {
        auto doc = json::parse_strict(*text);
        // The entries themselves are not checked here, so both callers test each one before using
        // it.
        if (doc.ok() && doc->is_object() && doc->contains("programs") && (*doc)["programs"].is_array()) return *doc;
    }
    return {{"programs", json::Json::array()}};
}

std::optional<std::string> remembered_answer(const fs::path& file, const std::string& path, const FileIdentity& id,
                                             ProbeKind kind) {
    std::lock_guard lock(probe_cache_mutex());
    const json::Json doc = read_probe_cache(file);
    for (const auto& entry : doc["programs"]) {
        // Compared as JSON values, so an entry whose path is missing or not a string just fails to
        // match.
        if (!entry.is_object() || entry.value("path", json::Json()) != json::Json(path)) continue;
        // The first entry with this path decides: if the file has changed since, its answers are
        // outdated and the caller probes again.
        if (FileIdentity::from_json(entry.value("file", json::Json())) != id) return std::nullopt;
        auto answer = entry.find(answer_key(kind));
        if (answer == entry.end() || !answer->is_string()) return std::nullopt;
        return answer->get<std::string>();
    }
    return std::nullopt;
}

// Rebuilds the list: other programs keep their order and this one moves to the end, with its old
// entry reused if the file is the same and dropped if not.
void remember_answer(const fs::path& file, const std::string& path, const FileIdentity& id, ProbeKind kind,
                     const std::string& answer) {
    std::lock_guard lock(probe_cache_mutex());
    json::Json doc = read_probe_cache(file);
    json::Json entry = {{"path", path}, {"file", id.to_json()}};
    json::Json kept = json::Json::array();
    for (auto& old : doc["programs"]) {
        if (!old.is_object() || old.value("path", json::Json()) != json::Json(path)) {
            kept.push_back(std::move(old));
            continue;
        }
        // The other probe's answer stays while it is of the same file.
        if (FileIdentity::from_json(old.value("file", json::Json())) == id) entry = std::move(old);
    }
    entry[answer_key(kind)] = answer;
    // Added last, so trimming takes the programs written longest ago: 16 others plus this one make
    // 17, and the first is dropped. Looking an answer up does not move its entry.
    kept.push_back(std::move(entry));
    while (kept.size() > kRememberedPrograms) kept.erase(kept.begin());
    doc["programs"] = std::move(kept);

    std::error_code ec;
    // Only a folder created here is limited to its owner; an existing one keeps its permissions.
    if (!fs::exists(file.parent_path(), ec)) {
        fs::create_directories(file.parent_path(), ec);
        fs::permissions(file.parent_path(), fs::perms::owner_all, ec);
    }
    if (auto written = files::write_atomic(file, json::dump(doc), 0600); !written.ok()) {
        // Only a cost: the probe runs again next time.
        debug("Could not remember the " + std::string(probe_flag(kind)) + " answer of " + path + ": " +
              written.error());
    }
}

}  // namespace

namespace detail {

Result<process::Output> program_probe(const std::string& path, ProbeKind kind, const SearchRoots& roots) {
    // Taken before the program runs: if the file is replaced meanwhile, the answer is stored under
    // the old identity and will not match next time.
    const auto id = roots.probe_cache ? identity_of(path) : std::nullopt;
    if (id) {
        if (auto answer = remembered_answer(*roots.probe_cache, path, *id, kind)) {
            debug("Using the remembered " + std::string(probe_flag(kind)) + " answer of " + path);
            process::Output out;
            // Only successful answers are stored, so a remembered one stands for exit code 0.
            out.status.code = 0;
            out.out = std::move(*answer);
            return out;
        }
    }
    auto out = probe(path, {probe_flag(kind)}, roots);
    // Failures go back to the caller unstored, so the next call tries again.
    if (!out.ok() || !out->status.success()) return out;
    // Help may be printed on either stream; joined before storing, it reads the same from a fresh
    // run and from the cache.
    if (kind == ProbeKind::Help) {
        out->out += out->err;
        out->err.clear();
    }
    if (id) remember_answer(*roots.probe_cache, path, *id, kind, out->out);
    return out;
}

}  // namespace detail

std::optional<std::string> program_help(const std::string& path, const SearchRoots& roots) {
    auto out = program_probe(path, ProbeKind::Help, roots);
    if (!out.ok()) {
        warn("Could not read the --help of " + path + ": " + out.error());
        return std::nullopt;
    }
    if (!out->status.success()) {
        warn("Could not read the --help of " + path + ": exit code " + debug_code(out->status.code));
        return std::nullopt;
    }
    // A program may print any bytes, so the text is made valid UTF-8 before it is handed on.
    return json::sanitize_utf8(out->out);
}

std::optional<std::string> program_help(App& app, const std::string& path) {
    return program_help(path, roots_for(app));
}

// Looks only inside the "Commands:" section, so a word in the usage line or in a description does
// not count as a command.
bool help_lists_command(const std::string& help, const std::string& command) {
    std::istringstream in(help);
    bool in_commands = false;
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (text::trimmed(line) == "Commands:") {
            in_commands = true;
            continue;
        }
        // An empty line does not end the section.
        if (!in_commands || line.empty()) continue;
        // The section ends at the next line that is not indented.
        if (line.front() != ' ' && line.front() != '\t') {
            in_commands = false;
            continue;
        }
        // A command's own line: two blanks, its name (aliases joined by "|"),
        // then its arguments; deeper indented lines continue a description.
        if (line.size() < 3 || line[0] != ' ' || line[1] != ' ' || line[2] == ' ' || line[2] == '\t') continue;
        // For "  auth|setup [options]" the blank is found at 12, so 10 characters from 2 give
        // "auth|setup", split into two names. With no blank after the name the count is huge and
        // substr stops at the line's end.
        const std::string names = line.substr(2, line.find_first_of(" \t", 2) - 2);
        for (std::string_view name : text::split(names, '|'))
            if (name == command) return true;
    }
    return false;
}

}  // namespace corvanta::claude_binary
