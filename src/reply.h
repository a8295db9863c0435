// The replies of a call: JSON text of the result or the error text, and the
// two forms of a bytes answer (raw in the text, or a file taken once).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace corvanta
