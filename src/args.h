// The named arguments of one call (a JSON object) and their typed readers; a
// missing or ill-typed argument is the framework's argument error.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "reply.h"
#include "util/files.h"
#include "util/json.h"
#include "util/result.h"

namespace corvanta {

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
    Result<Bytes> bytes(const std::string& key) const;       // moves the stored bytes out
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

}  // namespace corvanta
