/*
 * Answers questions about process parentage and command lines from what /proc shows at the moment
 * of the call. The lower helpers list the numeric entries of /proc and read one process's files;
 * the queries join the two and skip a process whose file can no longer be read. Nothing is kept
 * between calls, and the listing is not atomic: a process born during it may be missing. A caller
 * that must reach a whole tree therefore has to ask again until the answer is empty.
 */
#include "util/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>

namespace corvanta::process {

namespace {

struct StatLine {
    char state = '?';
    pid_t parent = 0;
};

// A file of /proc/<pid>/, read with plain calls: a process that ends after
// the file was opened makes the read fail (ESRCH), which a stream reports by
// throwing, and the keeper, which calls this, must never throw.
std::optional<std::string> read_proc_file(pid_t pid, const char* name) {
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string text;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n > 0) {
            text.append(chunk, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        ::close(fd);
        if (n < 0) return std::nullopt;
        return text;
    }
}

// The fields after the command name, which may itself hold blanks and ')'.
std::optional<StatLine> read_stat(pid_t pid) {
    const auto read = read_proc_file(pid, "stat");
    if (!read) return std::nullopt;
    const std::string& text = *read;
    // Searching from the end finds the bracket that closes the name: in "7 (a) b) S 1" it is the
    // one after "b", so the state 'S' stands two bytes on and the parent 1 four bytes on.
    const auto close = text.rfind(')');
    if (close == std::string::npos || close + 4 > text.size()) return std::nullopt;
    StatLine s;
    s.state = text[close + 2];
    char* end = nullptr;
    const long parent = std::strtol(text.c_str() + close + 4, &end, 10);
    if (end == text.c_str() + close + 4) return std::nullopt;
    s.parent = static_cast<pid_t>(parent);
    return s;
}

std::vector<pid_t> all_pids() {
    std::vector<pid_t> out;
    DIR* dir = ::opendir("/proc");
    if (!dir) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        // The whole name must be a number, which leaves out entries such as "self" and "meminfo".
        if (pid > 0 && end && *end == '\0') out.push_back(static_cast<pid_t>(pid));
    }
    ::closedir(dir);
    return out;
}

}  // namespace

std::optional<pid_t> parent_of(pid_t pid) {
    auto s = read_stat(pid);
    if (!s) return std::nullopt;
    return s->parent;
}

bool is_alive(pid_t pid) {
    auto s = read_stat(pid);
    return s && s->state != 'Z' && s->state != 'X';
}

std::vector<pid_t> descendants_of(pid_t root) {
    // Indexing by parent lets one pass over /proc serve the whole walk below, instead of one pass
    // for each level.
    std::multimap<pid_t, pid_t> children;
    for (pid_t pid : all_pids())
        if (auto s = read_stat(pid)) children.emplace(s->parent, pid);
    std::vector<pid_t> out;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t parent = todo.back();
        todo.pop_back();
        auto [from, to] = children.equal_range(parent);
        for (auto it = from; it != to; ++it) {
            out.push_back(it->second);
            todo.push_back(it->second);
        }
    }
    return out;
}

std::vector<pid_t> find_by_command_line(const std::string& command_line) {
    std::vector<pid_t> out;
    for (pid_t pid : all_pids()) {
        auto read = read_proc_file(pid, "cmdline");
        if (!read) continue;
        std::string& text = *read;
        // Each argument ends in a NUL, so the last one goes before the others become blanks:
        // "ls\0-l\0" compares as "ls -l".
        if (!text.empty() && text.back() == '\0') text.pop_back();
        for (char& c : text)
            if (c == '\0') c = ' ';
        if (text == command_line && is_alive(pid)) out.push_back(pid);
    }
    return out;
}

}  // namespace corvanta::process
