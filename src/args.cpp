/*
 * Turns the JSON text of one call's arguments into an object plus separately stored raw bytes, and
 * hands the values out through typed readers. Parsing has three steps: binary values are lifted
 * out of the text, the SAX handler builds the tree while collecting byte arrays and putting lifted
 * texts back, and the binary forms are then decoded. Afterwards a value sits in the JSON object,
 * the byte map or the file map, and a required reader consults all three before it reports a key
 * as missing. Const readers may load a file into the byte map or take bytes out, so the order of
 * reads matters.
 */
#include "args.h"

#include <limits>
#include <set>

#include "util/crypto.h"

namespace corvanta {

using json::Json;

namespace {

// Builds the arguments object while reading the text once. An array standing
// directly under the top-level object is first collected as raw bytes; only if
// it holds something other than integers 0..255 is it turned into a JSON array.
class ArgsSax {
public:
    Json root;
    std::map<std::string, Bytes> bytes;
    std::string error;
    // Lifted base64 texts by the ordinal of their string in the text.
    const std::vector<std::pair<std::size_t, std::string_view>>* lifted = nullptr;

    bool null() { return value(Json(nullptr)); }
    bool boolean(bool b) { return value(Json(b)); }
    // The library reports a number here when it is written with a minus sign, so in a byte array
    // -0 is still collected as 0, while -1 ends the byte form. Unsigned numbers go to the next
    // handler, where 255 is collected and 256 is not.
    bool number_integer(int64_t v) {
        if (byte_mode_ && v >= 0 && v <= 255) {
            byte_buf_.push_back(static_cast<std::uint8_t>(v));
            return true;
        }
        return value(Json(v));
    }
    bool number_unsigned(uint64_t v) {
        if (byte_mode_ && v <= 255) {
            byte_buf_.push_back(static_cast<std::uint8_t>(v));
            return true;
        }
        return value(Json(v));
    }
    bool number_float(double v, const std::string&) { return value(Json(v)); }
    bool string(std::string& s) {
        // A lifted value comes back whole where its empty stand-in was read.
        if (lifted && next_lifted_ < lifted->size() && (*lifted)[next_lifted_].first == strings_) {
            // In {"zipData":{"$bytes":"AAAA"}} the strings are numbered 0, 1 and 2, and the lifted
            // span carries 2. strings_ is also 2 at this point because it is compared before it is
            // raised.
            s.assign((*lifted)[next_lifted_++].second);
        }
        ++strings_;
        return value(Json(std::move(s)));
    }
    bool binary(Json::binary_t& b) { return value(Json(std::move(b))); }

    bool start_object(std::size_t) {
        leave_byte_mode();
        if (too_deep()) return false;
        Json* slot = place(Json::object());
        if (!slot) return false;
        // The three stacks grow and shrink together, one entry per open container. An address
        // stays valid because an array gains elements only while it is the top entry, when no
        // address of its own elements is on the stack.
        stack_.push_back(slot);
        keys_.emplace_back();
        seen_.emplace_back();
        return true;
    }
    bool key(std::string& k) {
        ++strings_;
        // The library on its own would silently keep one of two equal keys. The set also remembers
        // keys whose value went to the bytes map, which the tree does not show.
        if (!seen_.back().insert(k).second) {
            error = "duplicate key `" + k + "`";
            return false;
        }
        keys_.back() = k;
        return true;
    }
    bool end_object() {
        stack_.pop_back();
        keys_.pop_back();
        seen_.pop_back();
        return true;
    }
    bool start_array(std::size_t) {
        leave_byte_mode();
        // Directly under the top-level object: try the raw-byte form first.
        if (stack_.size() == 1 && stack_.back()->is_object()) {
            // Nothing is placed or pushed yet, so end_array() must return before its pops when the
            // array ends in this mode. An empty array does so too and is stored as zero bytes.
            byte_mode_ = true;
            byte_key_ = keys_.back();
            byte_buf_.clear();
            return true;
        }
        if (too_deep()) return false;
        Json* slot = place(Json::array());
        if (!slot) return false;
        stack_.push_back(slot);
        keys_.emplace_back();
        seen_.emplace_back();
        return true;
    }
    bool end_array() {
        if (byte_mode_) {
            byte_mode_ = false;
            bytes[byte_key_] = std::move(byte_buf_);
            byte_buf_ = Bytes();
            return true;
        }
        stack_.pop_back();
        keys_.pop_back();
        seen_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
        error = ex.what();
        return false;
    }

private:
    bool too_deep() {
        if (stack_.size() < static_cast<std::size_t>(json::kMaxDepth)) return false;
        error = "nesting deeper than " + std::to_string(json::kMaxDepth) + " levels";
        return true;
    }
    // A non-byte element inside a byte-mode array: make it an ordinary array
    // holding what was collected so far, and continue in it.
    void leave_byte_mode() {
        if (!byte_mode_) return;
        byte_mode_ = false;
        Json arr = Json::array();
        for (auto b : byte_buf_) arr.push_back(b);
        byte_buf_ = Bytes();
        // For "a":[1,2,"x"] the string arrives with 1 and 2 collected: [1,2] is placed under a and
        // becomes the top of the stack, and value() then appends "x" to it. end_array() later pops
        // it like an ordinary array.
        Json* slot = place(std::move(arr));
        stack_.push_back(slot);
        keys_.emplace_back();
        seen_.emplace_back();
    }
    bool value(Json v) {
        leave_byte_mode();
        return place(std::move(v)) != nullptr;
    }
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json* parent = stack_.back();
        if (parent->is_object()) {
            Json& slot = (*parent)[keys_.back()];
            slot = std::move(v);
            return &slot;
        }
        parent->push_back(std::move(v));
        return &parent->back();
    }

    std::size_t strings_ = 0;  // keys and string values read so far
    std::size_t next_lifted_ = 0;
    std::vector<Json*> stack_;
    std::vector<std::string> keys_;
    std::vector<std::set<std::string>> seen_;
    bool byte_mode_ = false;
    std::string byte_key_;
    Bytes byte_buf_;
};

std::string type_desc(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null: return "null";
        case Json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer: return "integer `" + std::to_string(v.get<int64_t>()) + "`";
        case Json::value_t::number_unsigned: return "integer `" + std::to_string(v.get<uint64_t>()) + "`";
        case Json::value_t::number_float: return "floating point `" + json::dump(v) + "`";
        case Json::value_t::string: return "string " + json::dump(v);
        case Json::value_t::array: return "sequence";
        case Json::value_t::object: return "map";
        default: return v.type_name();
    }
}

Json bytes_to_json(const Bytes& b) {
    Json arr = Json::array();
    for (auto x : b) arr.push_back(x);
    return arr;
}

}  // namespace

Args::Args(std::string command, Json object, std::map<std::string, Bytes> byte_arrays)
    : command_(std::move(command)), object_(std::move(object)), bytes_(std::move(byte_arrays)) {
    // JSON null, which parse() lets through, thereby means a call without arguments: a required
    // reader then reports its key as missing.
    if (!object_.is_object()) object_ = Json::object();
}

namespace {

// The base64 texts of top-level {"$bytes":"..."} values, lifted out of the
// arguments text before it is parsed: the JSON reader would otherwise look at
// every character of megabytes of base64 on its own. A lifted value is left
// as the empty string in the text and known by its place among the text's
// strings (keys counted too), never by a marker a value could imitate. Only
// texts of base64 characters alone are lifted, so the text parsed is valid
// JSON exactly when the original is.
struct Lifted {
    std::string text;
    // The views point into the text handed to lift_binary_values(), which must outlive the parse
    // that puts them back.
    std::vector<std::pair<std::size_t, std::string_view>> spans;  // string ordinal, base64 text
};

// Checks the alphabet alone; length and padding are left to the decoder. Since a backslash is
// refused, the quote found after an accepted text is its real end and not an escaped one.
bool is_base64_text(std::string_view s) {
    for (char c : s)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
              c == '='))
            return false;
    return true;
}

// Matches the exact spelling without spaces, directly inside the outermost container. A form with
// a space after the colon stays in the text and is still decoded by Args::parse, just without the
// shortcut.
std::optional<Lifted> lift_binary_values(std::string_view text) {
    static constexpr std::string_view kHead = "{\"$bytes\":\"";
    if (text.find(kHead) == std::string_view::npos) return std::nullopt;
    Lifted out;
    std::size_t copied = 0;
    std::size_t strings = 0;
    int depth = 0;
    bool in_string = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_string) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                in_string = false;
            continue;
        }
        if (c == '"') {
            in_string = true;
            ++strings;
        } else if (c == '[' || c == '{') {
            if (c == '{' && depth == 1 && text.compare(i, kHead.size(), kHead) == 0) {
                const std::size_t start = i + kHead.size();
                const std::size_t end = text.find('"', start);
                if (end != std::string_view::npos && end + 1 < text.size() && text[end + 1] == '}' &&
                    is_base64_text(text.substr(start, end - start))) {
                    // Copies up to and including the opening quote; copying resumes at the closing
                    // one, which leaves "" in the text.
                    out.text.append(text.substr(copied, start - copied));
                    // The argument's own key is already counted, so $bytes has the ordinal strings
                    // and its value the next one.
                    out.spans.emplace_back(strings + 1, text.substr(start, end - start));
                    strings += 2;  // the key and the value
                    copied = end;
                    i = end + 1;  // the closing brace; depth is unchanged
                    continue;
                }
            }
            ++depth;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    out.text.append(text.substr(copied));
    return out;
}

}  // namespace

Result<Args> Args::parse(std::string command, std::string_view full_text) {
    const auto lifted = lift_binary_values(full_text);
    const std::string_view text = lifted ? std::string_view(lifted->text) : full_text;
    ArgsSax sax;
    if (lifted) sax.lifted = &lifted->spans;
    bool ok = false;
    try {
        ok = Json::sax_parse(text.begin(), text.end(), &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return err(e.what());
    }
    if (!ok) return err(sax.error.empty() ? "invalid JSON" : sax.error);
    if (!sax.root.is_object() && !sax.root.is_null())
        return err("invalid type: " + type_desc(sax.root) + ", expected a map of arguments");
    // Values in the binary form become raw bytes; a form that does not decode
    // stays an object, which the byte reader refuses by its type.
    if (sax.root.is_object()) {
        for (auto it = sax.root.begin(); it != sax.root.end();) {
            const Json& v = it.value();
            // Takes objects with exactly one member: "AQID" under $bytes becomes the bytes 1, 2,
            // 3, while an object with a second member stays as it is. v.end() stands for no match.
            auto b64 = v.is_object() && v.size() == 1 ? v.find("$bytes") : v.end();
            if (b64 != v.end() && b64->is_string()) {
                std::string_view encoded = b64->get_ref<const std::string&>();
                auto decoded = crypto::base64_decode(encoded);
                if (decoded.ok()) {
                    // The key is read before erase() invalidates the iterator. erase() returns the
                    // next entry, so the loop must not advance again.
                    sax.bytes[it.key()] = std::move(*decoded);
                    it = sax.root.erase(it);
                    continue;
                }
            }
            ++it;
        }
    }
    return Args(std::move(command), std::move(sax.root), std::move(sax.bytes));
}

Error Args::argument_error(const std::string& key, const std::string& reason) const {
    return err("invalid args `" + key + "` for command `" + command_ + "`: " + reason);
}

Error Args::missing_key(const std::string& key) const {
    return argument_error(key, "command " + command_ + " missing required key " + key);
}

const Json* Args::find(const std::string& key) const {
    auto it = object_.find(key);
    return it == object_.end() ? nullptr : &*it;
}

Status Args::load_file(const std::string& key) const {
    auto f = files_.find(key);
    if (f == files_.end()) return {};
    Bytes data(static_cast<std::size_t>(f->second->size));
    // A short read counts as failure. The entry is erased only after a full read, so a failed
    // attempt leaves the file in place.
    if (files::read_at(f->second->fd.get(), data.data(), data.size(), 0) != static_cast<long long>(data.size()))
        return argument_error(key, "its bytes could not be read back");
    files_.erase(f);
    bytes_[key] = std::move(data);
    return {};
}

files::SharedFileBytes Args::take_file(const std::string& key) const {
    auto f = files_.find(key);
    if (f == files_.end()) return nullptr;
    // This object gives up its share: a second call returns null, and bytes() would report the key
    // as missing.
    files::SharedFileBytes out = std::move(f->second);
    files_.erase(f);
    return out;
}

Status Args::add_file(const std::string& key, files::FileBytes file) {
    if (holds_bytes(key) || find(key)) return argument_error(key, "duplicate field `" + key + "`");
    files_.emplace(key, std::make_shared<const files::FileBytes>(std::move(file)));
    return {};
}

Result<Json> Args::value(const std::string& key) const {
    // Loading first means a file argument is found as bytes on the next line. Those bytes are
    // converted without being removed, so this reader can be repeated, unlike bytes().
    CV_TRY(load_file(key));
    if (auto b = bytes_.find(key); b != bytes_.end()) return bytes_to_json(b->second);
    const Json* v = find(key);
    if (!v) return missing_key(key);
    return *v;
}

Result<std::string> Args::text(const std::string& key) const {
    // Without this test a byte argument would be reported as missing, because its key is not in
    // the JSON object.
    if (holds_bytes(key)) return argument_error(key, "invalid type: sequence, expected a string");
    const Json* v = find(key);
    if (!v) return missing_key(key);
    if (!v->is_string()) return argument_error(key, "invalid type: " + type_desc(*v) + ", expected a string");
    return v->get<std::string>();
}

Result<std::optional<std::string>> Args::optional_text(const std::string& key) const {
    if (holds_bytes(key)) return argument_error(key, "invalid type: sequence, expected a string");
    const Json* v = find(key);
    // Absent and null mean the same here; a value of another type is still an error.
    if (!v || v->is_null()) return std::optional<std::string>();
    if (!v->is_string()) return argument_error(key, "invalid type: " + type_desc(*v) + ", expected a string");
    return std::optional<std::string>(v->get<std::string>());
}

Result<bool> Args::boolean(const std::string& key) const {
    if (holds_bytes(key)) return argument_error(key, "invalid type: sequence, expected a boolean");
    const Json* v = find(key);
    if (!v) return missing_key(key);
    if (!v->is_boolean()) return argument_error(key, "invalid type: " + type_desc(*v) + ", expected a boolean");
    return v->get<bool>();
}

Result<int64_t> Args::integer(const std::string& key) const {
    if (holds_bytes(key)) return argument_error(key, "invalid type: sequence, expected i64");
    const Json* v = find(key);
    if (!v) return missing_key(key);
    auto i = json::as_int64(*v);
    if (!i) {
        // An unsigned number refused here is too large: 9223372036854775808 is one above the i64
        // maximum and gets "invalid value", while a text gets "invalid type".
        if (v->is_number_unsigned()) return argument_error(key, "invalid value: " + type_desc(*v) + ", expected i64");
        return argument_error(key, "invalid type: " + type_desc(*v) + ", expected i64");
    }
    return *i;
}

Result<std::optional<int64_t>> Args::optional_integer(const std::string& key) const {
    const Json* v = find(key);
    // A byte argument is not treated as absent; it goes on to integer(), which refuses it as a
    // sequence.
    if (!holds_bytes(key) && (!v || v->is_null())) return std::optional<int64_t>();
    CV_LET(r, integer(key));
    return std::optional<int64_t>(r);
}

Status Args::add_bytes(const std::string& key, Bytes data) {
    if (holds_bytes(key) || find(key)) return argument_error(key, "duplicate field `" + key + "`");
    bytes_[key] = std::move(data);
    return {};
}

Result<Bytes> Args::bytes(const std::string& key) const {
    CV_TRY(load_file(key));
    if (auto b = bytes_.find(key); b != bytes_.end()) {
        // The bytes are moved, not copied, so a second read of the key ends in the missing-key
        // error.
        Bytes out = std::move(b->second);
        bytes_.erase(b);
        return out;
    }
    const Json* v = find(key);
    if (!v) return missing_key(key);
    // After parse() a top-level array is still JSON only if some element was not collected as a
    // byte, so the loop below mainly finds the element to name. An object given straight to the
    // constructor may hold plain byte arrays.
    if (!v->is_array()) return argument_error(key, "invalid type: " + type_desc(*v) + ", expected a sequence");
    Bytes out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        auto u = json::as_uint64(e);
        if (!u || *u > 255) {
            // Separates range from type: 256 and -1 are integers and get "invalid value", while a
            // text or 1.5 gets "invalid type".
            if (u || (e.is_number_integer() && !e.is_number_unsigned()))
                return argument_error(key, "invalid value: " + type_desc(e) + ", expected u8");
            return argument_error(key, "invalid type: " + type_desc(e) + ", expected u8");
        }
        out.push_back(static_cast<std::uint8_t>(*u));
    }
    return out;
}

}  // namespace corvanta
