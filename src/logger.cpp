#include "logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <utility>
#include <vector>

#include <re2/re2.h>

#include "util/files.h"
#include "util/text.h"
#include "util/time.h"

namespace corvanta::logger {

namespace {

constexpr std::string_view kTarget = "corvanta_lib::logger";
constexpr std::size_t kMinSecretLength = 8;

// Longer texts first, so that a secret holding another is found whole.
struct LongestFirst {
    bool operator()(const std::string& a, const std::string& b) const {
        return a.size() != b.size() ? a.size() > b.size() : a < b;
    }
};

struct State {
    std::mutex mutex;
    std::filesystem::path file;
    int fd = -1;
    std::size_t size = 0;
    std::set<std::string, LongestFirst> secrets;
    Forwarder forwarder;
    // "[date][time][" of the second last written: an agent writes many lines a second.
    int64_t stamp_second = -1;
    std::string stamp;
};

void register_environment_locked(State& s);

State& state() {
    // Never destroyed: records may come from late threads.
    static State* s = [] {
        auto* created = new State();
        register_environment_locked(*created);
        return created;
    }();
    return *s;
}

// A blank, or a blank written as a JSON escape (text from outside may
// already be escaped: an agent printing JSON on its error stream).
constexpr std::string_view kBlanks = R"((?:\s|\\[tnrf]|\\u00(?:0[9a-dA-D]|20)))";

const RE2& jwt_pattern() {
    // Three base64url segments, the first two starting like a JSON object ("eyJ").
    static const RE2 re(R"(eyJ[A-Za-z0-9_-]{4,}\.eyJ[A-Za-z0-9_-]{4,}\.[A-Za-z0-9_-]*)");
    return re;
}

const RE2& bearer_pattern() {
    // The scheme word stays readable; the credential after it is hidden.
    static const RE2 re("(?i)bearer" + std::string(kBlanks) + "+([A-Za-z0-9._~+/=-]{8,})");
    return re;
}

// The scheme word at the end of a line, its credential on the next.
const RE2& bearer_at_end_pattern() {
    static const RE2 re("(?i)\\bbearer" + std::string(kBlanks) + "*$");
    return re;
}

const RE2& credential_at_start_pattern() {
    static const RE2 re("^" + std::string(kBlanks) + "*([A-Za-z0-9._~+/=-]{8,})");
    return re;
}

const RE2& only_blanks_pattern() {
    static const RE2 re("^" + std::string(kBlanks) + "*$");
    return re;
}

// A link of the application's own (a sign-in link carries a one-time code):
// its query, whose values are hidden as the core's own link records hide
// them, wherever the link stands (an engine's parse error quotes it whole).
const RE2& own_link_query_pattern() {
    static const RE2 re(R"(corvanta://[^\s"'<>?#]*\?([^\s"'<>#]*))");
    return re;
}

const RE2& api_key_pattern() {
    static const RE2 re(R"(sk-ant-[A-Za-z0-9_-]+)");
    return re;
}

// Secrets the process may inherit: known from the first record on, not only
// once an agent run hands them on.
constexpr const char* kSecretEnvironment[] = {"ANTHROPIC_API_KEY", "AWS_BEARER_TOKEN_BEDROCK"};

void add_secret_locked(State& s, std::string_view secret) {
    if (secret.size() >= kMinSecretLength) s.secrets.emplace(secret);
}

void register_environment_locked(State& s) {
    for (const char* name : kSecretEnvironment) {
        const char* value = std::getenv(name);
        if (value == nullptr) continue;
        std::string_view v(value);
        add_secret_locked(s, v);
        // Also as the agent would print it back, without surrounding blanks.
        const auto first = v.find_first_not_of(" \t\r\n");
        if (first == std::string_view::npos) continue;
        add_secret_locked(s, v.substr(first, v.find_last_not_of(" \t\r\n") - first + 1));
    }
}

// Closes the file once: the number is free from then on and may belong to a
// file another thread opens, so it is forgotten at once.
void close_locked(State& s) {
    if (s.fd >= 0) ::close(s.fd);
    s.fd = -1;
}

void open_locked(State& s) {
    close_locked(s);
    s.fd = ::open(s.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    s.size = 0;
    if (s.fd >= 0) {
        struct stat st {};
        if (::fstat(s.fd, &st) == 0) s.size = static_cast<std::size_t>(st.st_size);
    }
}

// Marks every byte that belongs to a secret in the text as given (never in an
// escaped rendering of it), then writes each marked run as one "[REDACTED]".
// Marking rather than replacing one secret after another keeps overlapping
// secrets from leaving a part of either behind.
std::string redact_locked(const State& s, std::string_view text) {
    std::vector<bool> hidden;
    auto hide = [&](std::size_t from, std::size_t to) {
        if (hidden.empty()) hidden.assign(text.size(), false);
        for (std::size_t i = from; i < to; ++i) hidden[i] = true;
    };
    for (const auto& secret : s.secrets)
        for (std::size_t pos = text.find(secret); pos != std::string_view::npos; pos = text.find(secret, pos + 1))
            hide(pos, pos + secret.size());
    const re2::StringPiece input(text.data(), text.size());
    auto hide_matches = [&](const RE2& re, int group) {
        re2::StringPiece m[2];
        std::size_t at = 0;
        while (at < text.size() && re.Match(input, at, text.size(), RE2::UNANCHORED, m, group + 1)) {
            const re2::StringPiece& part = m[group];
            const auto start = static_cast<std::size_t>(part.data() - text.data());
            hide(start, start + part.size());
            const auto whole_end = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
            at = whole_end > at ? whole_end : at + 1;
        }
    };
    // Each pattern begins with a literal: text without it cannot match, and
    // most records hold none of them, so the scans are skipped.
    if (text.find("sk-ant-") != std::string_view::npos) hide_matches(api_key_pattern(), 0);
    if (text.find("eyJ") != std::string_view::npos) hide_matches(jwt_pattern(), 0);
    if (text::contains_ignoring_case(text, "bearer")) hide_matches(bearer_pattern(), 1);
    if (text.find("corvanta://") != std::string_view::npos) {
        re2::StringPiece m[2];
        std::size_t at = 0;
        while (at < text.size() && own_link_query_pattern().Match(input, at, text.size(), RE2::UNANCHORED, m, 2)) {
            const auto query_start = static_cast<std::size_t>(m[1].data() - text.data());
            const std::string_view query(m[1].data(), m[1].size());
            for (std::string_view pair : text::split(query, '&')) {
                const auto eq = pair.find('=');
                const auto pair_start = query_start + static_cast<std::size_t>(pair.data() - query.data());
                if (eq != std::string_view::npos && eq + 1 < pair.size() && pair.substr(eq + 1) != "[REDACTED]")
                    hide(pair_start + eq + 1, pair_start + pair.size());
            }
            const auto whole_end = static_cast<std::size_t>(m[0].data() - text.data()) + m[0].size();
            at = whole_end > at ? whole_end : at + 1;
        }
    }
    if (hidden.empty()) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!hidden[i]) {
            out += text[i++];
            continue;
        }
        out += "[REDACTED]";
        while (i < text.size() && hidden[i]) ++i;
    }
    return out;
}

// Every text of a JSON value (member names too) redacted before the value is
// written out, so that escapes such as \t cannot hide a secret.
json::Json redact_json_locked(const State& s, const json::Json& value) {
    if (value.is_string()) return redact_locked(s, value.get_ref<const std::string&>());
    if (value.is_array()) {
        json::Json out = json::Json::array();
        for (const auto& e : value) out.push_back(redact_json_locked(s, e));
        return out;
    }
    if (value.is_object()) {
        json::Json out = json::Json::object();
        for (auto it = value.begin(); it != value.end(); ++it)
            out[redact_locked(s, it.key())] = redact_json_locked(s, it.value());
        return out;
    }
    return value;
}

}  // namespace

void init(const std::filesystem::path& log_dir) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    std::error_code ec;
    std::filesystem::create_directories(log_dir, ec);
    s.file = log_dir / kLogFileName;
    register_environment_locked(s);
    open_locked(s);
}

void shutdown() {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    close_locked(s);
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
    auto& s = state();
    std::lock_guard lock(s.mutex);
    add_secret_locked(s, secret);
}

std::string redact(std::string_view text) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return redact_locked(s, text);
}

json::Json redact_json(const json::Json& value) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    return redact_json_locked(s, value);
}

void set_forwarder(Forwarder forwarder) {
    auto& s = state();
    std::lock_guard lock(s.mutex);
    s.forwarder = std::move(forwarder);
}

namespace {

std::string cut_notice(std::size_t kept, std::size_t total) {
    return " [record cut: " + std::to_string(kept) + " of " + std::to_string(total) + " bytes shown]";
}

// Cuts a redacted message so that its line (head and line break included)
// fits the file, and says so at its end. Cut after redaction: a secret cut in
// half would no longer be recognised.
void fit_record(std::string& message, std::size_t head) {
    const std::size_t room = kMaxLogBytes - head - 1;
    if (message.size() <= room) return;
    const std::size_t total = message.size();
    // The notice with the longest numbers it can have.
    const std::size_t notice = cut_notice(total, total).size();
    std::size_t kept = room > notice ? room - notice : 0;
    // Never half a character: back up to the start of a UTF-8 sequence.
    while (kept > 0 && (static_cast<unsigned char>(message[kept]) & 0xC0) == 0x80) --kept;
    message.resize(kept);
    message += cut_notice(kept, total);
    message.shrink_to_fit();
}

}  // namespace

namespace {

struct Record {
    Level level;
    std::string_view target;
    std::string_view message;
};

// Writes the records in order as the file would take them one by one, but
// with one write for all of them: a page sends its records a list at a time.
// A record that would overflow the file still starts it afresh.
void write_records(std::span<const Record> records) {
    auto& s = state();
    Forwarder forward;
    std::vector<std::string> cleaned;
    cleaned.reserve(records.size());
    {
        std::lock_guard lock(s.mutex);
        forward = s.forwarder;
        const auto t = time::now();
        if (const int64_t second = time::to_seconds(t); second != s.stamp_second) {
            s.stamp = "[" + time::utc_date(t) + "][" + time::utc_time(t) + "][";
            s.stamp_second = second;
        }
        std::string pending;
        const auto write_pending = [&] {
            if (pending.empty()) return;
            (void)files::write_all(s.fd, pending);
            s.size += pending.size();
            pending.clear();
        };
        for (const auto& r : records) {
            std::string& clean = cleaned.emplace_back(redact_locked(s, r.message));
            std::string head = s.stamp;
            head += r.target;
            head += "][";
            head += level_name(r.level);
            head += "] ";
            // One record never takes more than the whole file; the pages get
            // the record as the file has it.
            fit_record(clean, head.size());
            if (s.fd < 0) continue;
            const std::size_t line_size = head.size() + clean.size() + 1;
            // Full file: delete it and start afresh with this record.
            if (s.size + pending.size() > 0 && s.size + pending.size() + line_size > kMaxLogBytes) {
                write_pending();
                close_locked(s);
                ::unlink(s.file.c_str());
                open_locked(s);
                if (s.fd < 0) continue;
            }
            pending.reserve(pending.size() + line_size);
            pending += head;
            pending += clean;
            pending += '\n';
        }
        write_pending();
    }
    if (forward)
        for (std::size_t i = 0; i < records.size(); ++i) forward(records[i].level, records[i].target, cleaned[i]);
}

}  // namespace

void write(Level level, std::string_view target, std::string_view message) {
    if (level == Level::Debug || level == Level::Trace) return;  // global level info
    const Record one{level, target, message};
    write_records(std::span<const Record>(&one, 1));
}

std::string LineRedactor::next(std::string_view line) {
    auto out = changed(line);
    return out ? std::move(*out) : std::string(line);
}

std::optional<std::string> LineRedactor::changed(std::string_view line) {
    std::optional<std::string> out;
    const re2::StringPiece input(line.data(), line.size());
    if (after_scheme_) {
        re2::StringPiece m[2];
        if (credential_at_start_pattern().Match(input, 0, line.size(), RE2::ANCHOR_START, m, 2)) {
            const auto start = static_cast<std::size_t>(m[1].data() - line.data());
            out = std::string(line.substr(0, start)) + "[REDACTED]" + std::string(line.substr(start + m[1].size()));
        }
    }
    // Blank lines between the word and its credential keep it pending. The
    // word's own letters are looked for first: an agent's line rarely has them.
    const bool was_pending = after_scheme_;
    after_scheme_ =
        (text::contains_ignoring_case(line, "bearer") && RE2::PartialMatch(input, bearer_at_end_pattern())) ||
        (was_pending && RE2::FullMatch(input, only_blanks_pattern()));
    return out;
}

Result<LogMessage> LogMessage::from_json(const json::Json& value) {
    LogMessage m;
    if (value.is_array()) {
        if (value.size() != 4)
            return err("invalid length " + std::to_string(value.size()) +
                       ", expected struct LogMessage with 4 elements");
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
    if (!value.is_object())
        return err(std::string("invalid type: ") + value.type_name() + ", expected struct LogMessage");
    const char* names[] = {"level", "category", "message"};
    std::string* fields[] = {&m.level, &m.category, &m.message};
    for (int i = 0; i < 3; ++i) {
        auto it = value.find(names[i]);
        if (it == value.end()) return err(std::string("missing field `") + names[i] + "`");
        if (!it->is_string()) return err(std::string("invalid type: ") + it->type_name() + ", expected a string");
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

void log_direct_json(std::string_view category, std::string_view message, const json::Json& details) {
    log_direct(category, message, json::dump(redact_json(details), 2));
}

namespace {

// Whether an escape of a JSON line can show the redaction of its decoded texts
// a secret that the redaction of the line's text does not see. \uXXXX and \/
// stand for characters a secret is made of; an escaped backslash makes "\t"
// text, which the patterns read as a blank. The blank escapes are read as
// blanks in the text too, and \" and \b stand for characters no pattern takes
// into a secret, unless a registered secret holds a quote or a control
// character.
bool escapes_can_hide(std::string_view line) {
    for (auto at = line.find('\\'); at != std::string_view::npos; at = line.find('\\', at + 2)) {
        if (at + 1 >= line.size()) return true;
        const char next = line[at + 1];
        if (next == 'u' || next == '/' || next == '\\') return true;
    }
    auto& s = state();
    std::lock_guard lock(s.mutex);
    for (const auto& secret : s.secrets)
        for (unsigned char c : secret)
            if (c < 0x20 || c == '"') return true;
    return false;
}

}  // namespace

void log_direct_json_line(std::string_view category, std::string_view message, std::string_view line,
                          const json::Json& value) {
    // Escapes can spell a secret that the text redaction does not see; the
    // decoded value decides then, and only a line with something to hide is
    // written again.
    if (line.find('\\') != std::string_view::npos && escapes_can_hide(line)) {
        json::Json clean = redact_json(value);
        if (clean != value) {
            log_direct(category, message, json::dump(clean));
            return;
        }
    }
    log_direct(category, message, std::string(line));
}

namespace {

// The categories whose last page record ended in the scheme word. Only those
// are kept, and only a few: a page has a handful of categories.
struct PageRecords {
    std::mutex mutex;
    std::map<std::string, LineRedactor> pending;
};

PageRecords& page_records() {
    static auto* p = new PageRecords();
    return *p;
}

constexpr std::size_t kMaxPendingCategories = 64;

std::string page_message(const LogMessage& record) {
    auto& p = page_records();
    std::lock_guard lock(p.mutex);
    auto it = p.pending.find(record.category);
    LineRedactor lines = it != p.pending.end() ? it->second : LineRedactor{};
    auto hidden = lines.changed(record.message);
    if (lines.pending()) {
        if (it == p.pending.end() && p.pending.size() >= kMaxPendingCategories) p.pending.clear();
        p.pending[record.category] = lines;
    } else if (it != p.pending.end()) {
        p.pending.erase(it);
    }
    return hidden ? std::move(*hidden) : record.message;
}

}  // namespace

namespace {

std::pair<Level, std::string> page_record(const LogMessage& record) {
    const std::string message = page_message(record);
    std::string tail;
    if (record.details) {
        tail = " | Details: ";
        try {
            // Sorted keys and two-blank indentation; invalid UTF-8 replaced.
            tail += json::dump(redact_json(*record.details), 2);
        } catch (...) {
        }
    }
    Level level = Level::Info;
    if (record.level == "warn")
        level = Level::Warn;
    else if (record.level == "error")
        level = Level::Error;
    return {level, "[" + record.category + "] " + message + " " + tail};
}

}  // namespace

void log_to_terminal(const LogMessage& record) { log_to_terminal(std::span<const LogMessage>(&record, 1)); }

void log_to_terminal(std::span<const LogMessage> records) {
    std::vector<std::pair<Level, std::string>> texts;
    texts.reserve(records.size());
    for (const auto& record : records) texts.push_back(page_record(record));
    std::vector<Record> lines;
    lines.reserve(texts.size());
    for (const auto& [level, text] : texts) lines.push_back(Record{level, kTarget, text});
    write_records(lines);
}

}  // namespace corvanta::logger
