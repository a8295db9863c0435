/*
 * Checks the hashes, random bytes, base64 codecs, Ed25519 and minisign verification in
 * util/crypto.h against known vectors, round trips and damaged input. The minisign tests build on
 * the rest: a fixture makes two keys and signs one data file in both signature forms, then the
 * tests split those texts into lines, decode one, change a byte and encode it again. Each damaged
 * input differs from a valid one in a chosen place, and the exact error text shows which check
 * refused it.
 */
#include <gtest/gtest.h>

#include <set>

#include "support/minisign.h"
#include "support/support.h"
#include "util/crypto.h"

using namespace corvanta;
namespace ct = corvanta::testing;

namespace {

crypto::Bytes bytes(std::string_view s) { return crypto::Bytes(s.begin(), s.end()); }

// Reads two digits per byte, so "d75a" gives 0xd7, 0x5a. A last odd digit is dropped silently, and
// std::stoi throws if a pair does not start with a number, so this suits literals in the tests
// only.
crypto::Bytes from_hex(std::string_view hex) {
    crypto::Bytes out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A final newline does not produce an extra empty line, but empty lines in between are kept:
// "a\n\nb\n" gives "a", "" and "b". The line indexes used below depend on this.
std::vector<std::string> split_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        auto nl = text.find('\n', start);
        if (nl == std::string::npos) nl = text.size();
        lines.push_back(text.substr(start, nl - start));
        start = nl + 1;
    }
    return lines;
}

// Ends every line with a newline, the last one too, so joining the result of split_lines restores
// a text that ended in one.
std::string join_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Decodes the base64 on line `index`, lets edit change the bytes, encodes it back.
std::string edit_line(const std::string& text, std::size_t index, const std::function<void(crypto::Bytes&)>& edit) {
    auto lines = split_lines(text);
    auto raw = crypto::base64_decode(lines.at(index));
    // This has to be EXPECT: gtest's ASSERT macros return without a value and so do not compile in
    // a function returning a string.
    EXPECT_TRUE(raw.ok());
    // The edit may change the length as well as the contents; the short key and short signature
    // cases drop the last byte here.
    edit(*raw);
    lines[index] = crypto::base64_encode(*raw);
    return join_lines(lines);
}

}  // namespace

TEST(Crypto, HashVectors) {
    EXPECT_EQ(crypto::hex_encode(crypto::sha256("")),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(crypto::hex_encode(crypto::sha256("abc")),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(crypto::hex_encode(crypto::blake2b512("")),
              "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee585313896444934eb04b903a6"
              "85b1448b755d56f701afe9be2ce");
    EXPECT_EQ(crypto::hex_encode(crypto::blake2b512("abc")),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252d5de4533cc9518d38"
              "aa8dbf1925ab92386edd4009923");
    // Each byte must give two digits, so the leading zeros of 0x00 and 0x0f stay.
    EXPECT_EQ(crypto::hex_encode({0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
}

TEST(Crypto, RandomBytes) {
    EXPECT_EQ(crypto::random_bytes(0).size(), 0u);
    std::set<crypto::Bytes> seen;
    // The set drops duplicates, so a repeated 32-byte value would leave fewer than 50 entries.
    for (int i = 0; i < 50; ++i) seen.insert(crypto::random_bytes(32));
    EXPECT_EQ(seen.size(), 50u);
}

TEST(Crypto, Base64StandardVectors) {
    struct Case {
        const char* plain;
        const char* encoded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const auto& c : cases) {
        EXPECT_EQ(crypto::base64_encode(bytes(c.plain)), c.encoded);
        auto back = crypto::base64_decode(c.encoded);
        ASSERT_TRUE(back.ok()) << c.encoded;
        EXPECT_EQ(*back, bytes(c.plain));
    }
    // The 24 bits of fb ff fe split into the six-bit values 62, 63, 63, 62, which reach both
    // symbols that differ between the standard and URL alphabets.
    EXPECT_EQ(crypto::base64_encode({0xfb, 0xff, 0xfe}), "+//+");
    // These cover short or missing padding, data after padding, a line break, a space and the URL
    // alphabet. In "Zh==" the h is 33, binary 100001, and its low four bits belong to no byte;
    // they must be zero, or several texts would decode to the same byte.
    for (const char* bad : {"Zg=", "Zg", "Z===", "Zg==Zg==", "Zm9v\n", "Zh==", "Zm-_", "====", "Zm9 "})
        EXPECT_FALSE(crypto::base64_decode(bad).ok()) << bad;
}

// Long texts are read four characters at a time: a fault in any lane of a
// group or in the last, short group is still found.
TEST(Crypto, Base64LongTextsAreCheckedThroughout) {
    // 3002 bytes make 1000 full groups and a two-byte tail: 4000 characters plus four, the last of
    // them "=".
    const crypto::Bytes data = crypto::random_bytes(3 * 1000 + 2);
    const std::string good = crypto::base64_encode(data);
    ASSERT_EQ(good.size(), 4004u);
    auto back = crypto::base64_decode(good);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, data);
    // Positions 0 to 3 are the four lanes of the first group, 2001 lies in the middle, 3999 ends
    // the last full group, and 4000 and 4001 are in the padded tail.
    for (std::size_t at : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{3}, std::size_t{2001},
                           std::size_t{3999}, std::size_t{4000}, std::size_t{4001}}) {
        // The zero byte checks that the text is read by its length and not as a C string, and \x80
        // is negative where char is signed, which matters to a table lookup. An "=" before the end
        // counts as a bad character.
        for (char bad : {'-', '_', '\0', '\x80', '=', ' '}) {
            std::string text = good;
            text[at] = bad;
            auto r = crypto::base64_decode(text);
            ASSERT_FALSE(r.ok()) << at << " " << int(bad);
            EXPECT_EQ(r.error(), "invalid base64 character") << at;
        }
    }
    // The last group's spare bits must be zero, also after many full groups.
    std::string spare = good;
    // The tail's third character carries four data bits and two spare ones. B is 1, binary 000001,
    // so the spare bits are 01.
    spare[4002] = 'B';  // "xyB=": a leftover bit set in a two-byte tail
    EXPECT_EQ(crypto::base64_decode(spare).error(), "invalid base64 trailing bits");
    // 3000 bytes divide evenly by three, so the encoded text has no tail and the two characters
    // added next form one. The x is 49, binary 110001, leaving 0001 over; A is 0 and leaves
    // nothing, so the same tail then decodes.
    std::string url = crypto::base64url_encode(crypto::Bytes(3000, 0xfb));
    url += "_x";  // a leftover bit set in a one-byte tail
    EXPECT_EQ(crypto::base64url_decode(url).error(), "invalid base64 trailing bits");
    url.back() = 'A';
    EXPECT_TRUE(crypto::base64url_decode(url).ok());
    std::string appended = "prefix:";
    crypto::base64_encode_append(appended, data);
    EXPECT_EQ(appended, "prefix:" + good);
}

TEST(Crypto, Base64UrlStrict) {
    EXPECT_EQ(crypto::base64url_encode({0xfb, 0xff, 0xfe}), "-__-");
    EXPECT_EQ(crypto::base64url_encode(bytes("f")), "Zg");
    EXPECT_EQ(crypto::base64url_encode(bytes("fo")), "Zm8");
    // An empty string means that decoding succeeds with no bytes, while nullopt means refusal; the
    // first row needs that difference.
    struct Case {
        const char* text;
        std::optional<std::string> plain;
    } cases[] = {
        {"", std::string()},
        {"Zg", std::string("f")},
        {"Zm8", std::string("fo")},
        {"Zm9v", std::string("foo")},
        {"-__-", std::string("\xfb\xff\xfe")},
        {"Zg==", std::nullopt},   // padding
        {"Zm8=", std::nullopt},   // padding
        {"+//+", std::nullopt},   // standard alphabet
        {"Zm9vY", std::nullopt},  // length 1 mod 4
        {"Zh", std::nullopt},     // non-zero leftover bits
        {"Zm9", std::nullopt},    // non-zero leftover bits
        {"Zm 9", std::nullopt},
    };
    for (const auto& c : cases) {
        auto r = crypto::base64url_decode(c.text);
        ASSERT_EQ(r.ok(), c.plain.has_value()) << c.text;
        if (c.plain) {
            EXPECT_EQ(*r, bytes(*c.plain)) << c.text;
        }
    }
    // Lengths 0 to 39 reach all three remainders modulo 3, and so each tail form in both
    // alphabets, including empty input.
    for (int n = 0; n < 40; ++n) {
        auto data = crypto::random_bytes(n);
        auto back = crypto::base64url_decode(crypto::base64url_encode(data));
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(*back, data);
        auto std_back = crypto::base64_decode(crypto::base64_encode(data));
        ASSERT_TRUE(std_back.ok());
        EXPECT_EQ(*std_back, data);
    }
}

TEST(Crypto, Ed25519Rfc8032Vector) {
    // The public key and signature of the RFC 8032 test vector whose message is empty.
    auto pk = from_hex("d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
    auto sig = from_hex(
        "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595b"
        "be24655141438e7a100b");
    EXPECT_TRUE(crypto::ed25519_verify(pk, "", sig));
    EXPECT_FALSE(crypto::ed25519_verify(pk, "x", sig));
    auto bad = sig;
    // A single changed bit in the first half of the signature must be enough to refuse it.
    bad[10] ^= 1;
    EXPECT_FALSE(crypto::ed25519_verify(pk, "", bad));
    // Ed25519 keys are 32 bytes and signatures 64; input one byte short must give false and not be
    // read past its end.
    EXPECT_FALSE(crypto::ed25519_verify(crypto::Bytes(31, 1), "", sig));
    EXPECT_FALSE(crypto::ed25519_verify(pk, "", crypto::Bytes(63, 1)));
}

// gtest builds a new fixture for each test, so keys, data and signatures are made afresh and no
// test sees another's changes.
class Minisign : public ::testing::Test {
protected:
    void SetUp() override {
        key = ct::make_minisign_key(dir.path(), "main");
        other = ct::make_minisign_key(dir.path(), "other");
        data = "release archive \x00\x01 contents\n";
        data.append(100000, 'z');
        // The file must be written before the signing calls, which take its path, while
        // verification later gets the same bytes from data in memory.
        ct::write_file(dir / "data.bin", data);
        prehashed = ct::minisign_sign(key, dir / "data.bin", false, "timestamp:1 file:data.bin");
        legacy = ct::minisign_sign(key, dir / "data.bin", true);
    }

    ct::TempDir dir;
    ct::MinisignKey key, other;
    std::string data, prehashed, legacy;
};

TEST_F(Minisign, VerifiesPrehashedAndLegacy) {
    // Signature texts have four lines: untrusted comment, signature, trusted comment and global
    // signature. The indexes in both tests follow this order.
    ASSERT_EQ(split_lines(prehashed).at(2), "trusted comment: timestamp:1 file:data.bin");
    auto ph = crypto::base64_decode(split_lines(prehashed).at(1));
    ASSERT_TRUE(ph.ok());
    // The first two decoded bytes name the algorithm: "ED" signs the BLAKE2b-512 hash of the data,
    // "Ed" the data itself.
    EXPECT_EQ(std::string(ph->begin(), ph->begin() + 2), "ED");
    auto lg = crypto::base64_decode(split_lines(legacy).at(1));
    ASSERT_TRUE(lg.ok());
    EXPECT_EQ(std::string(lg->begin(), lg->begin() + 2), "Ed");

    for (const auto& sig : {prehashed, legacy}) {
        auto s = crypto::minisign_verify(key.public_text, sig, data);
        EXPECT_TRUE(s.ok()) << s.error();
        // The key as its bare base64 line works too.
        s = crypto::minisign_verify(key.public_line, sig, data);
        EXPECT_TRUE(s.ok()) << s.error();
    }
    // CRLF line endings in both files.
    auto crlf = [](std::string s) {
        std::string out;
        for (char c : s) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    };
    auto s = crypto::minisign_verify(crlf(key.public_text), crlf(prehashed), data);
    ASSERT_TRUE(s.ok()) << s.error();
    // The answer is the verified trusted comment, without its line break.
    EXPECT_EQ(*s, "timestamp:1 file:data.bin");
}

TEST_F(Minisign, FailuresFailClosed) {
    std::string flipped = data;
    flipped[5] ^= 1;
    // A minisign public key is two algorithm bytes, eight bytes of key id and 32 of key. Copying
    // bytes 2 to 9 gives the other key this key's id, so the id comparison passes and the
    // signature check itself has to refuse it.
    auto other_key_same_id = edit_line(other.public_text, 1, [&](crypto::Bytes& b) {
        auto mine = crypto::base64_decode(key.public_line).value();
        std::copy(mine.begin() + 2, mine.begin() + 10, b.begin() + 2);
    });
    auto lines = split_lines(prehashed);
    auto edited_comment = lines;
    // The global signature covers the signature and the trusted comment, so this edit leaves the
    // data's signature valid and must be caught by the second check.
    edited_comment[2] = "trusted comment: timestamp:2 file:data.bin";
    auto no_trusted_prefix = lines;
    no_trusted_prefix[2] = "comment: timestamp:1 file:data.bin";
    auto no_untrusted = lines;
    no_untrusted[0] = "hello";
    auto garbage_global = lines;
    garbage_global[3] = "not base64!";

    // The decoded signature line holds the algorithm in bytes 0 and 1, the key id in 2 to 9 and
    // the signature from 10 on. So b[5] breaks the id and b[40] the signature, while setting b[1]
    // to 'd' turns "ED" into "Ed": the raw data is then checked against a signature made over its
    // hash.
    struct Case {
        std::string name, pub, sig, data, error;
    } cases[] = {
        {"flipped data byte", key.public_text, prehashed, flipped, "signature verification failed"},
        {"flipped data byte, legacy", key.public_text, legacy, flipped, "signature verification failed"},
        {"empty data", key.public_text, prehashed, "", "signature verification failed"},
        {"other key", other.public_text, prehashed, data, "signature key id does not match the public key"},
        {"other key with this key id", other_key_same_id, prehashed, data, "signature verification failed"},
        {"edited trusted comment", key.public_text, join_lines(edited_comment), data,
         "trusted comment verification failed"},
        {"edited signature", key.public_text, edit_line(prehashed, 1, [](crypto::Bytes& b) { b[40] ^= 0x80; }), data,
         "signature verification failed"},
        {"edited global signature", key.public_text, edit_line(prehashed, 3, [](crypto::Bytes& b) { b[0] ^= 1; }), data,
         "trusted comment verification failed"},
        {"key id mismatch", key.public_text, edit_line(prehashed, 1, [](crypto::Bytes& b) { b[5] ^= 1; }), data,
         "signature key id does not match the public key"},
        {"pre-hashed relabelled legacy", key.public_text, edit_line(prehashed, 1, [](crypto::Bytes& b) { b[1] = 'd'; }),
         data, "signature verification failed"},
        {"unknown algorithm", key.public_text, edit_line(prehashed, 1, [](crypto::Bytes& b) { b[0] = 'X'; }), data,
         "invalid signature: unsupported algorithm"},
        {"short signature", key.public_text, edit_line(prehashed, 1, [](crypto::Bytes& b) { b.pop_back(); }), data,
         "invalid signature: malformed signature line"},
        {"missing trusted comment", key.public_text, join_lines(no_trusted_prefix), data,
         "invalid signature: missing trusted comment"},
        {"missing untrusted comment", key.public_text, join_lines(no_untrusted), data,
         "invalid signature: missing untrusted comment"},
        {"garbage global signature", key.public_text, join_lines(garbage_global), data,
         "invalid signature: malformed global signature"},
        {"two lines only", key.public_text, join_lines({lines[0], lines[1]}), data,
         "invalid signature: expected four lines"},
        {"empty signature file", key.public_text, "", data, "invalid signature: expected four lines"},
        {"garbage signature file", key.public_text, "\x01\x02garbage\n\n\n\n", data,
         "invalid signature: missing untrusted comment"},
        {"empty public key", "", prehashed, data, "invalid public key: no key line"},
        {"garbage public key", "untrusted comment: x\n!!!!\n", prehashed, data, "invalid public key: not base64"},
        {"short public key", edit_line(key.public_text, 1, [](crypto::Bytes& b) { b.pop_back(); }), prehashed, data,
         "invalid public key: wrong length"},
        {"public key of another algorithm", edit_line(key.public_text, 1, [](crypto::Bytes& b) { b[1] = 'D'; }),
         prehashed, data, "invalid public key: unsupported algorithm"},
    };
    for (const auto& c : cases) {
        auto s = crypto::minisign_verify(c.pub, c.sig, c.data);
        // The case name is printed because many rows share the same error text.
        ASSERT_FALSE(s.ok()) << c.name;
        EXPECT_EQ(s.error(), c.error) << c.name;
    }
}
