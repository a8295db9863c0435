/*
 * Wraps OpenSSL's digests, random generator and Ed25519 check in functions over byte vectors, and
 * builds base64, hex and Minisign verification on them. Both base64 alphabets share one encoder
 * and one strict decoder, which takes text without padding. Verification splits the signature file
 * into lines, decodes them into records of fixed size, matches the key id and then runs two
 * Ed25519 checks, the second covering the first signature and the trusted comment. Malformed input
 * comes back as an error or false; a failing digest or random generator aborts the process.
 */
#include "util/crypto.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "util/text.h"

namespace corvanta::crypto {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The buffer starts at the algorithm's stated size and is cut to the length OpenSSL reports: 32
// bytes for SHA-256, 64 for BLAKE2b-512.
Bytes digest(const EVP_MD* md, std::string_view data) {
    Bytes out(static_cast<std::size_t>(EVP_MD_get_size(md)));
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
        std::fputs("corvanta: digest failed\n", stderr);
        std::abort();
    }
    out.resize(len);
    return out;
}

// Appends the encoding to out, written in place: archives of many megabytes
// pass through here on their way to the page.
void encode_into(std::string& out, std::string_view data, const char* alphabet, bool pad) {
    const std::size_t full = data.size() / 3, rest = data.size() % 3;
    const std::size_t start = out.size();
    // An unpadded tail takes one character more than its bytes: 4 input bytes leave a rest of 1
    // and give 4 + 2 = 6 characters, or 8 when padded. The resize may move the buffer, so data
    // must not point into out.
    out.resize(start + full * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1));
    char* o = out.data() + start;
    const auto* p = reinterpret_cast<const std::uint8_t*>(data.data());
    for (std::size_t q = 0; q < full; ++q, p += 3, o += 4) {
        const std::uint32_t v = (std::uint32_t(p[0]) << 16) | (std::uint32_t(p[1]) << 8) | p[2];
        o[0] = alphabet[(v >> 18) & 63];
        o[1] = alphabet[(v >> 12) & 63];
        o[2] = alphabet[(v >> 6) & 63];
        o[3] = alphabet[v & 63];
    }
    if (rest == 0) return;
    // One leftover byte fills two characters and two fill three; the spare low bits stay zero, as
    // decode_unpadded demands.
    const std::uint32_t v = (std::uint32_t(p[0]) << 16) | (rest == 2 ? std::uint32_t(p[1]) << 8 : 0);
    o[0] = alphabet[(v >> 18) & 63];
    o[1] = alphabet[(v >> 12) & 63];
    if (rest == 2) o[2] = alphabet[(v >> 6) & 63];
    if (pad) {
        if (rest == 1) o[2] = '=';
        o[3] = '=';
    }
}

std::string encode(const Bytes& data, const char* alphabet, bool pad) {
    std::string out;
    encode_into(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), alphabet, pad);
    return out;
}

// The value of each character in an alphabet, -1 for the others: one look-up
// per character, since archives of many megabytes are decoded this way.
struct DecodeTable {
    std::array<std::int8_t, 256> value{};
    explicit DecodeTable(const char* alphabet) {
        value.fill(-1);
        for (int i = 0; alphabet[i]; ++i) value[static_cast<unsigned char>(alphabet[i])] = static_cast<std::int8_t>(i);
    }
};

// Decodes unpadded text; rejects a length of 1 mod 4, characters outside the
// alphabet and non-zero leftover bits. Four characters at a time: a negative
// value in any of them marks a character outside the alphabet.
Result<Bytes> decode_unpadded(std::string_view text, const char* alphabet) {
    if (text.size() % 4 == 1) return err("invalid base64 length");
    static const DecodeTable std_table(kStd), url_table(kUrl);
    // The alphabet is recognised by its address, not its text, so callers must pass kStd or kUrl
    // itself.
    const auto& table = (alphabet == kStd ? std_table : url_table).value;
    const std::size_t full = text.size() / 4, rest = text.size() % 4;  // rest: 0, 2 or 3
    Bytes out(full * 3 + (rest == 0 ? 0 : rest - 1));
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    std::uint8_t* o = out.data();
    for (std::size_t q = 0; q < full; ++q, p += 4, o += 3) {
        const int a = table[p[0]], b = table[p[1]], c = table[p[2]], d = table[p[3]];
        if ((a | b | c | d) < 0) return err("invalid base64 character");
        const auto v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6) | std::uint32_t(d);
        o[0] = static_cast<std::uint8_t>(v >> 16);
        o[1] = static_cast<std::uint8_t>(v >> 8);
        o[2] = static_cast<std::uint8_t>(v);
    }
    if (rest == 0) return out;
    const int a = table[p[0]], b = table[p[1]], c = rest == 3 ? table[p[2]] : 0;
    if ((a | b | c) < 0) return err("invalid base64 character");
    const auto v = (std::uint32_t(a) << 18) | (std::uint32_t(b) << 12) | (std::uint32_t(c) << 6);
    o[0] = static_cast<std::uint8_t>(v >> 16);
    if (rest == 3) o[1] = static_cast<std::uint8_t>(v >> 8);
    // Two characters carry 12 bits for one byte, leaving 4 spare in b; three carry 18 for two
    // bytes, leaving 2 spare in c. Demanding zeros there gives each byte string a single spelling:
    // "QQ" decodes to 'A', while "QR" is refused.
    if ((rest == 2 ? b & 0xF : c & 0x3) != 0) return err("invalid base64 trailing bits");
    return out;
}

// The lines without their ends; a line feed at the end starts no last line.
std::vector<std::string_view> lines_of(std::string_view text) {
    std::vector<std::string_view> out = text::split(text, '\n');
    if (out.back().empty()) out.pop_back();
    for (auto& line : out)
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return out;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The one blank belongs to the prefix; further blanks are part of the signed comment.
constexpr std::string_view kTrusted = "trusted comment: ";

struct PublicKey {
    Bytes key_id;
    Bytes key;
};

// Takes the first line that is neither blank nor an untrusted comment, so a whole key file and a
// bare base64 line both work. Later lines are not looked at.
Result<PublicKey> parse_public_key(std::string_view text) {
    std::string_view line;
    for (auto l : lines_of(text)) {
        l = text::trim(l);
        if (l.empty() || l.substr(0, kUntrusted.size()) == kUntrusted) continue;
        line = l;
        break;
    }
    if (line.empty()) return err("invalid public key: no key line");
    auto raw = base64_decode(line);
    if (!raw.ok()) return err("invalid public key: not base64");
    // 2 bytes of algorithm, 8 of key id and 32 of key make 42; the slices below rely on this
    // check.
    if (raw->size() != 42) return err("invalid public key: wrong length");
    if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return err("invalid public key: unsupported algorithm");
    return PublicKey{Bytes(raw->begin() + 2, raw->begin() + 10), Bytes(raw->begin() + 10, raw->end())};
}

}  // namespace

Bytes random_bytes(std::size_t n) {
    Bytes out(n);
    // RAND_bytes takes an int, so n must fit in one.
    if (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1) {
        std::fputs("corvanta: the system random generator failed\n", stderr);
        std::abort();
    }
    return out;
}

Bytes sha256(std::string_view data) { return digest(EVP_sha256(), data); }
Bytes blake2b512(std::string_view data) { return digest(EVP_blake2b512(), data); }

std::string base64_encode(const Bytes& data) { return encode(data, kStd, true); }

void base64_encode_append(std::string& out, std::string_view data) { encode_into(out, data, kStd, true); }

void base64_encode_append(std::string& out, const Bytes& data) {
    encode_into(out, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), kStd, true);
}

// Padding is required here, unlike in base64url_decode. At most two '=' are stripped, so "QQ=="
// becomes "QQ"; in "Q===" the third stays behind and fails as a character outside the alphabet.
Result<Bytes> base64_decode(std::string_view text) {
    if (text.size() % 4 != 0) return err("invalid base64 length");
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    return decode_unpadded(text.substr(0, text.size() - pad), kStd);
}

std::string base64url_encode(const Bytes& data) { return encode(data, kUrl, false); }

Result<Bytes> base64url_decode(std::string_view text) { return decode_unpadded(text, kUrl); }

std::string hex_encode(const Bytes& data) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (auto b : data) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// A wrong length, an unusable key and an OpenSSL failure all answer false, just like a signature
// that does not match.
bool ed25519_verify(const Bytes& public_key, std::string_view message, const Bytes& signature) {
    if (public_key.size() != 32 || signature.size() != 64) return false;
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()), &EVP_PKEY_free);
    if (!key) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing; OpenSSL also wants the whole
    // message in one call for it.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
    // OpenSSL may answer a negative number on errors, which a plain truth test would take for
    // success; only 1 is a match.
    return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                            reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Status minisign_check_public_key(std::string_view public_key) {
    CV_TRY(parse_public_key(public_key));
    return {};
}

Result<std::string> minisign_verify(std::string_view public_key, std::string_view signature_file,
                                    std::string_view data) {
    CV_LET(pk, parse_public_key(public_key));

    auto lines = lines_of(signature_file);
    // Lines past the fourth are ignored.
    if (lines.size() < 4) return err("invalid signature: expected four lines");
    if (lines[0].substr(0, kUntrusted.size()) != kUntrusted) return err("invalid signature: missing untrusted comment");
    auto sig = base64_decode(text::trim(lines[1]));
    // 2 bytes of algorithm, 8 of key id and 64 of signature make 74, which the slices below rely
    // on.
    if (!sig.ok() || sig->size() != 74) return err("invalid signature: malformed signature line");
    if (lines[2].substr(0, kTrusted.size()) != kTrusted) return err("invalid signature: missing trusted comment");
    // Not trimmed, unlike the base64 lines: blanks at its end are signed bytes too, and dropping
    // them would break the global check.
    std::string_view trusted = lines[2].substr(kTrusted.size());
    auto global = base64_decode(text::trim(lines[3]));
    if (!global.ok() || global->size() != 64) return err("invalid signature: malformed global signature");

    bool prehashed;
    if ((*sig)[0] == 'E' && (*sig)[1] == 'D')
        prehashed = true;
    else if ((*sig)[0] == 'E' && (*sig)[1] == 'd')
        prehashed = false;
    else
        return err("invalid signature: unsupported algorithm");

    Bytes key_id(sig->begin() + 2, sig->begin() + 10);
    // A matching id only tells that the right key is at hand; the proof comes from the two checks
    // below.
    if (key_id != pk.key_id) return err("signature key id does not match the public key");
    Bytes signature(sig->begin() + 10, sig->end());

    // Declared outside the branch because signed_data still views it during the check.
    std::string digest_storage;
    std::string_view signed_data = data;
    if (prehashed) {
        Bytes h = blake2b512(data);
        digest_storage.assign(h.begin(), h.end());
        signed_data = digest_storage;
    }
    if (!ed25519_verify(pk.key, signed_data, signature)) return err("signature verification failed");

    // The global signature covers the 64 raw signature bytes followed directly by the comment, so
    // "version:1.3.0" gives a message of 64 + 13 = 77 bytes. This ties the comment to this one
    // signature: it cannot be moved to another package's.
    std::string global_message(signature.begin(), signature.end());
    global_message.append(trusted);
    if (!ed25519_verify(pk.key, global_message, *global)) return err("trusted comment verification failed");
    return std::string(trusted);
}

}  // namespace corvanta::crypto
