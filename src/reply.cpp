/*
 * Builds the one string a successful reply consists of: JSON text, raw bytes closed by a NUL, or a
 * marker that names a file. reply_binary_file parks the open file in a process-wide table under a
 * fresh number and puts that number in its text; take_reply_file finds it again and removes it, so
 * a file has one taker. The table's mutex guards both steps. binary_reply_json turns either bytes
 * form into the base64 object.
 */
#include "reply.h"

#include <map>
#include <mutex>

#include "util/crypto.h"
#include "util/uuid.h"

namespace corvanta {

using json::Json;

Reply reply_null() { return std::string("null"); }
Reply reply_json(const Json& value) { return json::dump(value); }
Reply reply_json(const json::OJson& value) { return json::dump(value); }
Reply reply_text(std::string_view text) { return json::dump(Json(json::sanitize_utf8(text))); }
Reply reply_bool(bool value) { return std::string(value ? "true" : "false"); }

Reply reply_bytes(const Bytes& bytes) {
    std::string out;
    // A byte takes at most three digits and a comma, and the brackets two more, so the string does
    // not grow while it is filled.
    out.reserve(bytes.size() * 4 + 2);
    out += '[';
    char buf[4];
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i) out += ',';
        unsigned v = bytes[i];
        int n = 0;
        if (v >= 100) buf[n++] = char('0' + v / 100);
        // The test is on v, not on the digit, so an inner zero stays: 205 writes 2, 0, 5, while 7
        // writes just 7.
        if (v >= 10) buf[n++] = char('0' + v / 10 % 10);
        buf[n++] = char('0' + v % 10);
        out.append(buf, n);
    }
    out += ']';
    return out;
}

Reply reply_binary(const Bytes& bytes) {
    std::string out;
    out.reserve(bytes.size() + 1);
    out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    out += '\0';
    return out;
}

namespace {

// Files of bytes replies until they are taken, by number. The reply text is
// the marker, a token of this process, the number and the raw form's NUL: a
// raw answer equal to it is not to be met by chance.
struct ReplyFiles {
    std::mutex m;
    std::map<std::uint64_t, files::FileBytes> waiting;
    std::uint64_t next = 1;
    // The length is given because the text starts with a NUL, where a plain C string would end; it
    // must follow any change of the text. Being const, the prefix is read without the lock.
    const std::string prefix = std::string("\0corvanta-reply-file:", 21) + uuid::new_v4() + ":";
};

ReplyFiles& reply_files() {
    static ReplyFiles* r = new ReplyFiles();  // outlives every thread's last reply
    return *r;
}

std::optional<std::uint64_t> reply_file_number(std::string_view text) {
    const std::string& prefix = reply_files().prefix;
    // At least one digit must stand between the prefix and the closing NUL.
    if (text.size() <= prefix.size() + 1 || text.substr(0, prefix.size()) != prefix || text.back() != '\0')
        return std::nullopt;
    std::uint64_t n = 0;
    for (char c : text.substr(prefix.size(), text.size() - prefix.size() - 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return n;
}

}  // namespace

Reply reply_binary_file(files::FileBytes file) {
    auto& r = reply_files();
    std::lock_guard lock(r.m);
    const std::uint64_t n = r.next++;
    r.waiting.emplace(n, std::move(file));
    return r.prefix + std::to_string(n) + '\0';
}

std::optional<files::FileBytes> take_reply_file(std::string_view text) {
    auto n = reply_file_number(text);
    if (!n) return std::nullopt;
    auto& r = reply_files();
    std::lock_guard lock(r.m);
    auto it = r.waiting.find(*n);
    if (it == r.waiting.end()) return std::nullopt;
    // Moved out before the erase, which destroys the entry.
    files::FileBytes out = std::move(it->second);
    r.waiting.erase(it);
    return out;
}

bool is_binary_reply(std::string_view text) { return !text.empty() && text.back() == '\0'; }

std::string_view binary_reply_data(std::string_view text) {
    return is_binary_reply(text) ? text.substr(0, text.size() - 1) : std::string_view();
}

std::string binary_reply_json(std::string_view text) {
    static constexpr std::string_view kHead = "{\"$bytes\":\"", kTail = "\"}";
    // Asked first: the marker also ends in a NUL, so it would otherwise be encoded as if it were
    // the raw bytes.
    if (reply_file_number(text)) {
        auto file = take_reply_file(text);
        std::string content(file ? static_cast<std::size_t>(file->size) : 0, '\0');
        if (file &&
            files::read_at(file->fd.get(), content.data(), content.size(), 0) != static_cast<long long>(content.size()))
            content.clear();
        content += '\0';
        return binary_reply_json(content);
    }
    const std::string_view data = binary_reply_data(text);
    std::string out;
    // Base64 writes 4 characters for each 3 bytes begun: 4 bytes need (4 + 2) / 3 * 4 = 8.
    out.reserve(kReplyEnvelopeRoom + kHead.size() + (data.size() + 2) / 3 * 4 + kTail.size());
    out += kHead;
    crypto::base64_encode_append(out, data);
    out += kTail;
    return out;
}

}  // namespace corvanta
