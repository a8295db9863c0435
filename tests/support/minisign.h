// Minisign keys and signatures made with the real minisign tool.
#pragma once

#include <filesystem>
#include <string>

namespace corvanta::testing {

struct MinisignKey {
    std::filesystem::path public_file, secret_file;
    std::string public_text;  // the whole key file
    std::string public_line;  // its base64 line
};

// An unencrypted key pair in dir named <name>.pub / <name>.key. Throws on failure.
MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name);

// Signs file and returns the signature file's text: pre-hashed unless legacy;
// trusted_comment empty keeps minisign's default.
std::string minisign_sign(const MinisignKey& key, const std::filesystem::path& file, bool legacy = false,
                          const std::string& trusted_comment = "");

}  // namespace corvanta::testing
