#include "util/process_tree.h"

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>

namespace corvanta::process {

namespace {

struct StatLine {
    char state = '?';
    pid_t parent = 0;
};

// The fields after the command name, which may itself hold blanks and ')'.
std::optional<StatLine> read_stat(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    if (!in) return std::nullopt;
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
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
        std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!text.empty() && text.back() == '\0') text.pop_back();
        for (char& c : text)
            if (c == '\0') c = ' ';
        if (text == command_line && is_alive(pid)) out.push_back(pid);
    }
    return out;
}

}  // namespace corvanta::process
