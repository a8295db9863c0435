// The one logging facade: levelled records with a module target, written to the
// size-limited log file. Secrets are redacted before a record is written.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "util/json.h"
#include "util/result.h"

namespace corvanta::logger {

enum class Level { Error, Warn, Info, Debug, Trace };

inline constexpr std::size_t kMaxLogBytes = 40000;
inline constexpr const char* kLogFileName = "corvanta.log";

// The target of the records that belong to no one module: the frame and its
// services, the dispatcher and the application's start. A module logs under
// its own "corvanta_lib::<module>", named once in its header or source.
inline constexpr std::string_view kLibTarget = "corvanta_lib";

// A record whose line would not fit the file on its own is cut to fit, and
// ends in " [record cut: <kept> of <total> bytes shown]"; the forwarder gets it
// as the file does.
//
// Opens (creates) the log file in log_dir. Records written before init, or
// after a failed init, are dropped.
void init(const std::filesystem::path& log_dir);
void shutdown();
std::filesystem::path log_file_path();

// Records below info (debug, trace) are dropped.
void write(Level level, std::string_view target, std::string_view message);
inline void error(std::string_view target, std::string_view message) { write(Level::Error, target, message); }
inline void warn(std::string_view target, std::string_view message) { write(Level::Warn, target, message); }
inline void info(std::string_view target, std::string_view message) { write(Level::Info, target, message); }
inline void debug(std::string_view target, std::string_view message) { write(Level::Debug, target, message); }

// Registers a text that must never reach the log (a token, key, code or
// verifier). Texts shorter than 8 characters are ignored to avoid mangling
// ordinary words. The values of ANTHROPIC_API_KEY and AWS_BEARER_TOKEN_BEDROCK
// in the process environment are registered before the first record.
void register_secret(std::string_view secret);
// Applies the redaction that write() applies: registered secrets, API keys
// ("sk-ant-..."), JWT-shaped texts and bearer credentials become "[REDACTED]";
// overlapping secrets are hidden together.
std::string redact(std::string_view text);
// The same for every text inside a JSON value, before it is written out.
json::Json redact_json(const json::Json& value);

// The lines of one output stream, each logged as a record of its own (the
// agent's raw output): a credential at the start of a line after one that
// ends in the bearer scheme word is hidden as it would be on one line.
// Threads: one stream's reader.
class LineRedactor {
public:
    // The line as it may be logged.
    std::string next(std::string_view line);
    // The same, but none when the line may be logged as it is: the agent's
    // lines can be megabytes, and almost none needs a change.
    std::optional<std::string> changed(std::string_view line);
    // Whether the last line ended in the scheme word (its credential may follow).
    bool pending() const { return after_scheme_; }

private:
    bool after_scheme_ = false;
};

// Receives every record after redaction (the frame forwards them to the pages
// as "log://log").
using Forwarder = std::function<void(Level, std::string_view target, std::string_view message)>;
void set_forwarder(Forwarder forwarder);

std::string_view level_name(Level level);  // "ERROR", "WARN", "INFO", ...

// A front-end log record.
struct LogMessage {
    std::string level;
    std::string category;
    std::string message;
    std::optional<json::Json> details;  // missing and null both mean none

    // Object form (other keys ignored) or the array form of four elements.
    static Result<LogMessage> from_json(const json::Json& value);
};

void log_direct(std::string_view category, std::string_view message,
                const std::optional<std::string>& details = std::nullopt);
// log_direct with details written as indented JSON (two blanks), redacted
// before they are escaped.
void log_direct_json(std::string_view category, std::string_view message, const json::Json& details);
// log_direct with details that are the JSON line as it was read (value is
// that line parsed): the text is logged as it came, without formatting it
// anew; a line whose escapes hide a secret is written from its redacted value.
void log_direct_json_line(std::string_view category, std::string_view message, std::string_view line,
                          const json::Json& value);
// A page record. Per category, a record whose message begins with a
// credential after one whose message ended in the bearer scheme word has it
// hidden, as the lines of one stream are: a page may log a text line by line.
void log_to_terminal(const LogMessage& record);
// Page records in order, written to the file together.
void log_to_terminal(std::span<const LogMessage> records);

}  // namespace corvanta::logger
