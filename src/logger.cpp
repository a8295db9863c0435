#include "logger.h"

#include <algorithm>
#include <cstdio>
#include <fcntl.h>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <re2/re2.h>

#include "util/time.h"

namespace corvanta::logger {

namespace {

constexpr std::string_view kTarget = "corvanta_lib::logger";
constexpr std::size_t kMinSecretLength = 8;

struct State {
    std::mutex mutex;
    std::filesystem::path file;
    int fd = -1;
    std::size_t size = 0;
    std::set<std::string, std::greater<>> secrets;  // longest first for overlapping texts
    Forwarder forwarder;
};

State& state() {
    static State* s = new State();  // never destroyed: records may come from late threads
    return *s;
}

const RE2& jwt_pattern() {
    // Three base64url segments, the first two starting like a JSON object ("eyJ").
    static const RE2 re(R"(eyJ[A-Za-z0-9_-]{4,}\.eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
    return re;
}

const RE2& bearer_pattern() {
    static const RE2 re(R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]{8,})");
    return re;
}

void open_locked(State& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    s.size = 0;
    if (s.fd >= 0) {
        struct stat st{};
        if (::fstat(s.fd, &st) == 0) s.size = static_cast<std::size_t>(st.st_size);
    }
}

void write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n <= 0) return;
        data.remove_prefix(static_cast<std::size_t>(n));
    }
}

std::string redact_locked(const State& s, std::string_view text) {
    std::string out(text);
    for (const auto& secret : s.secrets) {
        for (std::size_t pos = out.find(secret); pos != std::string::npos; pos = out.find(secret, pos)) {
            out.replace(pos, secret.size(), "[REDACTED]");
            pos += 10;
        }
    }
    RE2::GlobalReplace(&out, jwt_pattern(), "[REDACTED]");
    RE2::GlobalReplace(&out, bearer_pattern(), "\\1[REDACTED]");
    return out;
}

}  // namespace

void init(const std::filesystem::path& log_dir) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    s.file = log_dir / kLogFileName;
    open_locked(s);
}

void shutdown() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
    s.file.clear();
}

std::filesystem::path log_file_path() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return s.file;
}

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

void register_secret(std::string_view secret) {
    if (secret.size() < kMinSecretLength) return;
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.secrets.emplace(secret);
}

std::string redact(std::string_view text) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return redact_locked(s, text);
}

void set_forwarder(Forwarder forwarder) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.forwarder = std::move(forwarder);
}

void write(Level level, std::string_view target, std::string_view message) {
    if (level == Level::Debug || level == Level::Trace) return;  // global level info
    auto& s = state();
    Forwarder forward;
    std::string clean;
    {
        std::lock_guard lock(s.mutex);
        clean = redact_locked(s, message);
        forward = s.forwarder;
        if (s.fd >= 0) {
            auto t = timeutil::now();
            std::string line;
            line.reserve(clean.size() + target.size() + 40);
            line += '[';
            line += timeutil::utc_date(t);
            line += "][";
            line += timeutil::utc_time(t);
            line += "][";
            line += target;
            line += "][";
            line += level_name(level);
            line += "] ";
            line += clean;
            line += '\n';
            // Full file: delete it and start afresh with this record.
            if (s.size > 0 && s.size + line.size() > kMaxLogBytes) {
                ::close(s.fd);
                ::unlink(s.file.c_str());
                open_locked(s);
            }
            if (s.fd >= 0) {
                write_all(s.fd, line);
                s.size += line.size();
            }
        }
    }
    if (forward) forward(level, target, clean);
}

Result<LogMessage> LogMessage::from_json(const json::Json& value) {
    LogMessage m;
    if (value.is_array()) {
        if (value.size() != 4)
            return err("invalid length " + std::to_string(value.size()) + ", expected struct LogMessage with 4 elements");
        const char* names[] = {"level", "category", "message"};
        std::string* fields[] = {&m.level, &m.category, &m.message};
        for (int i = 0; i < 3; ++i) {
            if (!value[i].is_string())
                return err(std::string("invalid type: ") + value[i].type_name() + ", expected a string for `" +
                           names[i] + "`");
            *fields[i] = value[i].get<std::string>();
        }
        if (!value[3].is_null()) m.details = value[3];
        return m;
    }
    if (!value.is_object()) return err(std::string("invalid type: ") + value.type_name() + ", expected struct LogMessage");
    const char* names[] = {"level", "category", "message"};
    std::string* fields[] = {&m.level, &m.category, &m.message};
    for (int i = 0; i < 3; ++i) {
        auto it = value.find(names[i]);
        if (it == value.end()) return err(std::string("missing field `") + names[i] + "`");
        if (!it->is_string())
            return err(std::string("invalid type: ") + it->type_name() + ", expected a string");
        *fields[i] = it->get<std::string>();
    }
    auto d = value.find("details");
    if (d != value.end() && !d->is_null()) m.details = *d;
    return m;
}

void log_direct(std::string_view category, std::string_view message, const std::optional<std::string>& details) {
    std::string text = "[";
    text += category;
    text += "] ";
    text += message;
    if (details) {
        text += " | Details: ";
        text += *details;
    }
    write(Level::Info, kTarget, text);
}

void log_to_terminal(const LogMessage& record) {
    std::string tail;
    if (record.details) {
        tail = " | Details: ";
        try {
            // Sorted keys and two-blank indentation; invalid UTF-8 replaced.
            tail += json::dump(json::Json(*record.details), 2);
        } catch (...) {
        }
    }
    Level level = Level::Info;
    if (record.level == "warn") level = Level::Warn;
    else if (record.level == "error") level = Level::Error;
    write(level, kTarget, "[" + record.category + "] " + record.message + " " + tail);
}

}  // namespace corvanta::logger
