// Secure random, hashes, base64 and Minisign (Ed25519) verification over OpenSSL.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace corvanta::crypto {

using Bytes = std::vector<std::uint8_t>;

Bytes random_bytes(std::size_t n);  // from the OS CSPRNG; aborts if it fails
Bytes sha256(std::string_view data);
Bytes blake2b512(std::string_view data);

std::string base64_encode(const Bytes& data);                        // padded, standard alphabet
void base64_encode_append(std::string& out, const Bytes& data);      // the same, added to out
void base64_encode_append(std::string& out, std::string_view data);  // of raw bytes held in a text
Result<Bytes> base64_decode(std::string_view text);
std::string base64url_encode(const Bytes& data);  // unpadded, URL alphabet
// Strict: rejects padding, '+', '/', a length of 1 mod 4 and non-zero leftover bits.
Result<Bytes> base64url_decode(std::string_view text);
std::string hex_encode(const Bytes& data);

bool ed25519_verify(const Bytes& public_key, std::string_view message, const Bytes& signature);

// Checks that a public key (key file text or its base64 line) can be read;
// the error says why not.
Status minisign_check_public_key(std::string_view public_key);

// Verifies a Minisign signature file (both the legacy "Ed" and the pre-hashed
// "ED" BLAKE2b-512 forms) over data with a public key given as the key file
// text or its base64 line. Checks the key id and the trusted comment's global
// signature. Error texts say which check failed. Answers the trusted comment,
// which only now can be relied on.
Result<std::string> minisign_verify(std::string_view public_key, std::string_view signature_file,
                                    std::string_view data);

}  // namespace corvanta::crypto
