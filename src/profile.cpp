/*
 * Renames the user at the cloud service. The registered command reads its three arguments and
 * hands them to update_user_profile, which trims both names, refuses an empty one before anything
 * is sent, sends the rest as a JSON PUT through the service helpers and reads the answer with
 * parse_response. A failure on that way returns at once as an error text; on success the name
 * built from the answer is the reply. No state is kept between calls.
 */
#include "profile.h"

#include <algorithm>

#include "config.h"
#include "dispatcher.h"
#include "logger.h"
#include "service_http.h"

namespace corvanta::profile {

namespace {

// Unicode White_Space: a name pasted with a no-break or ideographic space
// around it is as blank as one with plain blanks.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// The code point of the UTF-8 sequence of length n at s[i] (the text came
// through the JSON reader, so it is valid UTF-8).
char32_t code_point(const std::string& s, std::size_t i, std::size_t n) {
    // char may be signed: without the cast a byte of 0x80 or more would spread its sign bits over
    // the code point.
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    if (n == 1) return b(0);
    // Only a run of stray continuation bytes can be longer than four. U+FFFD is not white space,
    // so trimming stops there.
    if (n > 4) return 0xFFFD;
    // The mask drops the lead byte's length bits (0x1F for two bytes, 0x0F for three, 0x07 for
    // four). The ideographic space E3 80 80 gives 3, then 0xC0, then 0x3000.
    char32_t c = b(0) & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) c = (c << 6) | (b(k) & 0x3F);
    return c;
}

std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if ((lead & 0xE0) == 0xC0) return 2;
    if ((lead & 0xF0) == 0xE0) return 3;
    return 4;
}

std::string trim(const std::string& text) {
    std::size_t begin = 0, end = text.size();
    while (begin < end) {
        // Bounded by the bytes left, since sequence_length judges by the lead byte alone.
        std::size_t n = std::min(sequence_length(static_cast<unsigned char>(text[begin])), end - begin);
        if (!is_white_space(code_point(text, begin, n))) break;
        begin += n;
    }
    while (end > begin) {
        // Walks back over continuation bytes (10xxxxxx) to the lead byte, so that a whole
        // character is tested: for a trailing C2 A0, start stops at C2.
        std::size_t start = end - 1;
        while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        if (!is_white_space(code_point(text, start, end - start))) break;
        end = start;
    }
    return text.substr(begin, end - begin);
}

struct UserInfo {
    std::string id, given_name, family_name;
};

// {success: bool, message: text, user: {id, givenName, familyName}}, all required.
Result<UserInfo> parse_response(std::string_view body) {
    CV_LET(object, service::parse_object(body));
    CV_TRY(service::required_bool(object, "success"));
    CV_TRY(service::required_text(object, "message"));
    auto user = service::required_object(object, "user");
    if (!user.ok()) return user.take_error();
    UserInfo info;
    // The pairs point into info, so one loop fills the three fields, and the first missing or
    // mistyped one ends the read.
    for (auto [key, field] : {std::pair{"id", &info.id}, std::pair{"givenName", &info.given_name},
                              std::pair{"familyName", &info.family_name}}) {
        CV_LET_CTX(text, service::required_text(**user, key), "user: ");
        *field = text;
    }
    return info;
}

}  // namespace

Result<std::string> update_user_profile(const std::string& given_name, const std::string& family_name,
                                        const std::string& access_token) {
    logger::info(kLogTarget, "Updating user profile: " + given_name + " " + family_name);
    std::string given = trim(given_name);
    std::string family = trim(family_name);
    if (given.empty()) return err("First name cannot be empty");
    if (family.empty()) return err("Last name cannot be empty");

    std::string url = config::get_config().api_base_url + "/user/profile";
    logger::info(kLogTarget, "Calling profile update API: " + url);
    json::OJson body = json::OJson::object();
    body["givenName"] = given;
    body["familyName"] = family;
    auto response = service::send_json_with_token("PUT", url, access_token, json::dump(body));
    if (!response.ok()) return err("Failed to call profile update API: " + response.error());

    // An answer with a failing status is still an ok response, so the status needs its own test
    // before the body is read as a user record.
    if (!service::is_success(response->status)) {
        std::string status = service::status_display(response->status);
        std::string text = json::sanitize_utf8(response->body);
        logger::error(kLogTarget, "Profile update failed with status " + status + ": " + text);
        return err("Failed to update profile (status " + status + "): " + text);
    }
    auto user = parse_response(response->body);
    if (!user.ok()) return err("Failed to parse profile update response: " + user.error());
    std::string full = user->given_name + " " + user->family_name;
    logger::info(kLogTarget, "Successfully updated profile for user: " + full);
    return full;
}

void register_commands(Dispatcher& dispatcher) {
    dispatcher.add_async("update_user_profile", [](App&, Args& args) -> Reply {
        CV_LET(given, args.text("givenName"));
        CV_LET(family, args.text("familyName"));
        CV_LET(token, args.text("accessToken"));
        CV_LET(full, update_user_profile(given, family, token));
        return reply_text(full);
    });
}

}  // namespace corvanta::profile
