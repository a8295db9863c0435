// The command dispatcher, the arguments of a call and its replies.
//
// A call carries a command name and its named arguments (a JSON object). The
// dispatcher matches the name exactly, runs the synchronous commands at once on
// the calling (main) thread and every other command as its own task; a task
// reads its arguments first, so a missing or ill-typed argument rejects the call
// before the body runs.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "util/files.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta {

using Bytes = std::vector<std::uint8_t>;

// A reply: JSON text of the result, or the error text.
using Reply = Result<std::string>;
Reply reply_null();
Reply reply_json(const json::Json& value);
Reply reply_json(const json::OJson& value);
Reply reply_bytes(const Bytes& bytes);  // written directly as [n,n,...]
// Bytes as an answer: kept raw, with one NUL after them (no JSON text holds
// a NUL), until the bridge writes them in its path's form: the page's binary
// path sends them as they are, the message path as {"$bytes":"<base64>"}
// (binary_reply_json), which Args read wherever they read an array.
Reply reply_binary(const Bytes& bytes);
// Bytes as an answer held in a file (an archive written to disk): the reply
// text only names the file, which waits, open, until it is taken once. The
// binary path streams it to the page; binary_reply_json reads it.
Reply reply_binary_file(files::FileBytes file);
bool is_binary_reply(std::string_view text);  // either form
// The file of a reply_binary_file reply, taken once; nullopt for any other
// text and for a file already taken.
std::optional<files::FileBytes> take_reply_file(std::string_view text);
// The raw bytes of a reply_binary reply (without its NUL).
std::string_view binary_reply_data(std::string_view text);
// {"$bytes":"<base64>"} of a bytes reply of either form (taking its file),
// with spare capacity for the bridge's envelope around it, so that megabytes
// are not copied again.
std::string binary_reply_json(std::string_view text);
inline constexpr std::size_t kReplyEnvelopeRoom = 8;
Reply reply_text(std::string_view text);
Reply reply_bool(bool value);

// The named arguments of one call. Arrays of integers 0..255 that stand
// directly under the arguments object, and values in the binary form
// {"$bytes":"<base64>"}, are kept as raw bytes (read without building a JSON
// tree of numbers); every reader still sees them as arrays.
class Args {
public:
    Args() = default;
    Args(std::string command, json::Json object, std::map<std::string, Bytes> byte_arrays = {});

    // Parses the arguments from JSON text with the byte-array fast path.
    static Result<Args> parse(std::string command, std::string_view json_text);

    const std::string& command() const { return command_; }

    // Typed readers; errors are the framework's argument error naming the key
    // and the command.
    Result<std::string> text(const std::string& key) const;
    Result<std::optional<std::string>> optional_text(const std::string& key) const;
    Result<bool> boolean(const std::string& key) const;
    Result<int64_t> integer(const std::string& key) const;
    Result<std::optional<int64_t>> optional_integer(const std::string& key) const;
    Result<Bytes> bytes(const std::string& key) const;  // moves the stored bytes out
    Result<json::Json> value(const std::string& key) const;  // any JSON value, required
    // Adds raw bytes under a key that the arguments do not hold yet (the
    // bridge's binary path hands them over so, without a text form).
    Status add_bytes(const std::string& key, Bytes data);
    // The same for bytes that the bridge left in a file (a large body).
    Status add_file(const std::string& key, files::FileBytes file);
    // Bytes under key that arrived in a file, taken out to be read in
    // pieces (copies of these Args share the file); null when they did not
    // (then bytes() reads them). bytes() and value() read such a file whole.
    files::SharedFileBytes take_file(const std::string& key) const;

    // A record or enumeration argument read by a parser that returns the
    // reason text on failure (e.g. "unknown variant `Blender`, ...").
    template <class T>
    Result<T> record(const std::string& key, const std::function<Result<T>(const json::Json&)>& parse) const {
        auto v = value(key);
        if (!v.ok()) return v.take_error();
        auto r = parse(*v);
        if (!r.ok()) return argument_error(key, r.error());
        return r;
    }

    // "invalid args `key` for command `cmd`: reason"
    Error argument_error(const std::string& key, const std::string& reason) const;
    Error missing_key(const std::string& key) const;

    const json::Json& raw() const { return object_; }

private:
    const json::Json* find(const std::string& key) const;

    bool holds_bytes(const std::string& key) const { return bytes_.count(key) || files_.count(key); }
    Status load_file(const std::string& key) const;  // a file argument into bytes_

    std::string command_;
    json::Json object_ = json::Json::object();
    mutable std::map<std::string, Bytes> bytes_;
    mutable std::map<std::string, files::SharedFileBytes> files_;
};

using Handler = std::function<Reply(App& app, Args& args)>;

// A call as the frame hands it over. respond is called exactly once, from the
// main thread (sync) or the task's thread (async); the frame marshals replies
// back to the main loop.
struct Call {
    std::string command;
    Args args;
    std::string window_label;
    std::function<void(Reply)> respond;
};

// Runs asynchronous command bodies. spawn fails (and the task never runs)
// when the task cannot be started; stop refuses new tasks and waits up to
// wait for the running ones.
class TaskRuntime {
public:
    virtual ~TaskRuntime() = default;
    virtual Status spawn(std::function<void()> task) = 0;
    virtual void stop(std::chrono::milliseconds wait) = 0;
};
// The default: an owned pool that grows for blocking bodies up to a limit and
// queues beyond it (util/threads.h).
std::shared_ptr<TaskRuntime> make_thread_runtime();

class Dispatcher {
public:
    explicit Dispatcher(std::shared_ptr<TaskRuntime> runtime = make_thread_runtime());

    // A name given a second time keeps its first handler and is recorded;
    // check() then refuses the table.
    void add_sync(std::string name, Handler handler);
    void add_async(std::string name, Handler handler);
    // "Command registered twice: <names>" when a name was given more than once.
    Status check() const;

    // True when the name is one of the registered commands (the call is then
    // answered exactly once, with "Failed to start <command>: <reason>" when
    // its task cannot be started); false otherwise (the call is left
    // unanswered and the frame rejects it with its own text).
    bool dispatch(App& app, Call call);
    TaskRuntime& runtime() { return *runtime_; }

    bool has(std::string_view name) const;
    bool is_sync(std::string_view name) const;
    std::vector<std::string> names() const;

private:
    struct Entry {
        Handler handler;
        bool sync;
    };
    void add(std::string name, Handler handler, bool sync);

    std::shared_ptr<TaskRuntime> runtime_;
    std::map<std::string, Entry, std::less<>> table_;
    std::vector<std::string> twice_;
};

// The frame's own text for an unknown command.
std::string unknown_command_text(std::string_view name);

}  // namespace corvanta
