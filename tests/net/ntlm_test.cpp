/*
 * Checks the NTLM building blocks against fixed known values: MD4, the DES block, Base64, the
 * version 1 and 2 password hashes and responses, and the layout of the type 1, 2 and 3 messages.
 * Helpers convert between bytes and lowercase hex and read little-endian fields, so messages are
 * checked field by field at fixed offsets. Type2 builds challenge messages by hand, including
 * truncated and malformed ones, to test parsing. The challenges and time are fixed, so every
 * output is reproducible.
 */
#include "net/encryption.h"
#include "net/ntlm.h"

#include <gtest/gtest.h>

#include <string>

namespace eqir {
namespace {

// Two lowercase digits per byte, high nibble first. For example, byte 0x1F gives "1f".
std::string Hex(std::string_view bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// The reverse of Hex. A trailing odd digit is dropped by the i + 1 < size bound, and a pair that
// is not hex makes std::stoi throw.
std::string Bytes(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
        out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    }
    return out;
}

// Reads a little-endian 32-bit value at byte offset at. Bytes at through at + 3 must lie inside m.
std::uint32_t U32(std::string_view m, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(m[at + i]);
    }
    return v;
}

// Reads a little-endian 16-bit value; at + 1 must lie inside m.
std::uint16_t U16(std::string_view m, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(m[at]) |
                                      (static_cast<unsigned char>(m[at + 1]) << 8));
}

// The published NTLM worked example (user "User", domain "Domain",
// password "Password", server challenge 0123456789abcdef, client challenge aa..aa, time 0).
const std::string ServerChallenge = Bytes("0123456789abcdef");
const std::string ClientChallenge = Bytes("aaaaaaaaaaaaaaaa");
const std::string TargetInfo =
    Bytes("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");

TEST(EncryptionTest, MD4KnownAnswers) {
    struct Case {
        std::string Input;
        std::string Digest;
    };
    const Case cases[] = {
        {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
        {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
        {"message digest", "d9130a8164549fe818874806e1c7014b"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Hex(TEncryption::MD4(c.Input)), c.Digest) << c.Input;
    }
    // In pieces, the same digest.
    TMD4Context context;
    TEncryption::MD4Init(context);
    TEncryption::MD4Update(context, "message ");
    TEncryption::MD4Update(context, "digest");
    EXPECT_EQ(Hex(TEncryption::MD4Final(context)), "d9130a8164549fe818874806e1c7014b");
}

// The key must be exactly 7 bytes and the block exactly 8; any other size throws. The result is
// one 8-byte block.
TEST(EncryptionTest, DESBlockRefusesWrongSizes) {
    EXPECT_THROW(TEncryption::DESEncryptBlock("123456", "12345678"), Exception);
    EXPECT_THROW(TEncryption::DESEncryptBlock("1234567", "1234567"), Exception);
    EXPECT_EQ(TEncryption::DESEncryptBlock("1234567", "12345678").size(), 8u);
}

TEST(EncryptionTest, Base64PaddingGivesExactByteCounts) {
    struct Case {
        std::string Text;
        std::size_t Bytes;
    };
    // Each four characters decode to three bytes, less one per '='. "TlRMTQ==" gives 6 - 2 = 4,
    // and a text whose length is not a multiple of four, like "TlRMT", throws.
    const Case cases[] = {{"TlRMTQ==", 4}, {"TlRMTVM=", 5}, {"TlRMTVNT", 6}, {"", 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(TEncryption::Base64Decode(c.Text).size(), c.Bytes) << c.Text;
    }
    EXPECT_EQ(TEncryption::Base64Encode("NTLMS"), "TlRMTVM=");
    EXPECT_THROW(TEncryption::Base64Decode("TlRMT"), Exception);
}

TEST(NTLMTest, Version1MatchesThePublishedExample) {
    EXPECT_EQ(Hex(TNTLM::LMOWFv1("Password")), "e50ad92fe673450930a80f8c0a5b027b");
    EXPECT_EQ(Hex(TNTLM::NTOWFv1("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
    // DESL stretches a 16-byte hash over three DES keys and gives 24 bytes, 48 hex digits.
    EXPECT_EQ(Hex(TNTLM::DESL(TNTLM::NTOWFv1("Password"), ServerChallenge)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(Hex(TNTLM::DESL(TNTLM::LMOWFv1("Password"), ServerChallenge)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
}

TEST(NTLMTest, Version2MatchesThePublishedExample) {
    const std::string key = TNTLM::NTOWFv2("Password", "User", "Domain");
    EXPECT_EQ(Hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
    EXPECT_EQ(Hex(TNTLM::LMv2Response(key, ServerChallenge, ClientChallenge)),
              "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
    const std::string nt =
        TNTLM::NTv2Response(key, ServerChallenge, ClientChallenge, 0, TargetInfo);
    // The NTv2 response is a 16-byte proof and a 28-byte blob header, then the target information
    // and 4 trailing bytes. The header holds 8 fixed bytes, the timestamp (0 here), the client
    // challenge and 4 zero bytes.
    EXPECT_EQ(Hex(nt.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
    EXPECT_EQ(Hex(nt.substr(16, 28)), "0101000000000000"
                                      "0000000000000000"
                                      "aaaaaaaaaaaaaaaa"
                                      "00000000");
    EXPECT_EQ(nt.substr(44, TargetInfo.size()), TargetInfo);
    EXPECT_EQ(nt.size(), 16 + 28 + TargetInfo.size() + 4);
}

TEST(NTLMTest, EmptyPasswordStillGivesResponses) {
    // LM of the empty password is the well-known aad3b435b51404ee pair; NT is MD4 of nothing.
    EXPECT_EQ(Hex(TNTLM::LMOWFv1("")), "aad3b435b51404eeaad3b435b51404ee");
    EXPECT_EQ(Hex(TNTLM::NTOWFv1("")), "31d6cfe0d16ae931b73c59d7e0c089c0");
    // Even the empty password yields a full 24-byte response.
    EXPECT_EQ(TNTLM::DESL(TNTLM::NTOWFv1(""), ServerChallenge).size(), 24u);
}

TEST(NTLMTest, NegotiateMessageIsTheBare32ByteHeader) {
    // BuildNegotiateMessage returns Base64, so it is decoded before the fields are read.
    const std::string m = TEncryption::Base64Decode(TNTLM::BuildNegotiateMessage("", ""));
    ASSERT_EQ(m.size(), 32u);
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    // The message type sits at offset 8 and the flags at 12.
    EXPECT_EQ(U32(m, 8), 1u);
    EXPECT_EQ(U32(m, 12), 0x8207u);
    EXPECT_EQ(U16(m, 16), 0);   // domain length
    EXPECT_EQ(U32(m, 20), 32u); // domain offset: 32 + workstation length
    EXPECT_EQ(U16(m, 24), 0);   // workstation length
    EXPECT_EQ(U32(m, 28), 32u);

    const std::string named = TEncryption::Base64Decode(TNTLM::BuildNegotiateMessage("ws1", "dom"));
    // Names follow the header upper-cased, workstation first and then domain. With "ws1" the
    // domain offset becomes 32 + 3 = 35.
    EXPECT_EQ(named.substr(32), "WS1DOM");
    EXPECT_EQ(U32(named, 20), 35u);
}

// Builds a type 2 message: the signature, type 2, an empty target-name descriptor, flags, the
// 8-byte challenge at offset 24 and 8 reserved bytes, 40 bytes in all. When target information is
// given, an 8-byte descriptor follows with its length at 0 and 2 and offset 48 at 4, and the
// information starts at byte 48.
std::string Type2(std::string_view challenge, std::string_view targetInfo = {}) {
    std::string m("NTLMSSP\0", 8);
    m += std::string("\x02\0\0\0", 4);
    m += std::string(8, '\0');               // target name
    m += std::string("\x05\x82\x89\xa2", 4); // flags
    m += challenge;
    m += std::string(8, '\0'); // reserved
    if (!targetInfo.empty()) {
        std::string header(8, '\0');
        // Only the low byte of each length is written, so the information must be under 256 bytes.
        header[0] = static_cast<char>(targetInfo.size());
        header[2] = static_cast<char>(targetInfo.size());
        header[4] = 48;
        m += header;
        m += targetInfo;
    }
    return m;
}

TEST(NTLMTest, ChallengeMessagesTable) {
    struct Case {
        const char* Name;
        std::string Base64;
        bool Accepted;
        std::string Challenge;
    };
    const std::string full = Type2(ServerChallenge, TargetInfo);
    const std::string header = Type2(ServerChallenge);
    // The first 32 bytes, ending with the challenge, are the minimum accepted; 31 bytes is too
    // short. Empty text, text that is not Base64 and a type 1 message all throw ENTLMError.
    const Case cases[] = {
        {"with target information", TEncryption::Base64Encode(full), true, ServerChallenge},
        {"header only, 40 bytes", TEncryption::Base64Encode(header), true, ServerChallenge},
        {"exactly 32 bytes", TEncryption::Base64Encode(header.substr(0, 32)), true,
         ServerChallenge},
        {"31 bytes", TEncryption::Base64Encode(header.substr(0, 31)), false, ""},
        {"empty", "", false, ""},
        {"not Base64", "!!!!", false, ""},
        {"type 1 signature", TNTLM::BuildNegotiateMessage("", ""), false, ""},
    };
    for (const auto& c : cases) {
        if (c.Accepted) {
            TNTLMChallenge parsed = TNTLM::ParseChallengeMessage(c.Base64);
            EXPECT_EQ(parsed.Challenge, c.Challenge) << c.Name;
        } else {
            EXPECT_THROW(TNTLM::ParseChallengeMessage(c.Base64), ENTLMError) << c.Name;
        }
    }
    EXPECT_EQ(TNTLM::ParseChallengeMessage(TEncryption::Base64Encode(full)).TargetInfo, TargetInfo);
    // A Base64 text ending with "=" padding decodes to the exact length.
    const std::string padded = TEncryption::Base64Encode(header.substr(0, 34));
    ASSERT_EQ(padded.back(), '=');
    EXPECT_EQ(TNTLM::ParseChallengeMessage(padded).Message.size(), 34u);
}

// An NTLM buffer descriptor: the length at +0 and the offset at +4. The field at +2 is not read.
struct TBuffer {
    std::uint16_t Length;
    std::uint32_t Offset;
};

TBuffer BufferAt(std::string_view m, std::size_t at) {
    return {U16(m, at), U32(m, at + 4)};
}

// The type 3 layout has descriptors for LM at 12, NT at 20, domain at 28, user at 36, workstation
// at 44 and session key at 52. The flags sit at 60 and the payload starts at 64. The payload packs
// domain, user, workstation, LM and NT back to back. Domain and workstation are upper-cased, the
// user name is not, and the empty session key points at the end of the message.
TEST(NTLMTest, AuthenticateMessageLayout) {
    TNTLMChallenge challenge;
    challenge.Challenge = ServerChallenge;
    TNTLMResponseOptions v1;
    v1.UseV1 = true;
    const std::string m = TEncryption::Base64Decode(
        TNTLM::BuildAuthenticateMessage("Domain", "computer", challenge, "Password", "User", v1));
    EXPECT_EQ(m.substr(0, 8), std::string("NTLMSSP\0", 8));
    EXPECT_EQ(U32(m, 8), 3u);
    EXPECT_EQ(U32(m, 60), 0x8201u);
    const TBuffer domain = BufferAt(m, 28), user = BufferAt(m, 36), ws = BufferAt(m, 44);
    const TBuffer lm = BufferAt(m, 12), nt = BufferAt(m, 20), key = BufferAt(m, 52);
    EXPECT_EQ(domain.Offset, 64u);
    EXPECT_EQ(m.substr(domain.Offset, domain.Length), TNTLM::UTF16LE("DOMAIN"));
    EXPECT_EQ(user.Offset, domain.Offset + domain.Length);
    EXPECT_EQ(m.substr(user.Offset, user.Length), TNTLM::UTF16LE("User"));
    EXPECT_EQ(ws.Offset, user.Offset + user.Length);
    EXPECT_EQ(m.substr(ws.Offset, ws.Length), TNTLM::UTF16LE("COMPUTER"));
    EXPECT_EQ(lm.Offset, ws.Offset + ws.Length);
    // With UseV1 set, the LM and NT fields equal the DESL values from the version 1 test.
    EXPECT_EQ(Hex(m.substr(lm.Offset, lm.Length)),
              "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");
    EXPECT_EQ(nt.Offset, lm.Offset + lm.Length);
    EXPECT_EQ(Hex(m.substr(nt.Offset, nt.Length)),
              "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
    EXPECT_EQ(key.Length, 0);
    EXPECT_EQ(key.Offset, m.size());
}

TEST(NTLMTest, AuthenticateDefaultsToVersion2) {
    TNTLMChallenge challenge;
    challenge.Challenge = ServerChallenge;
    challenge.TargetInfo = TargetInfo;
    TNTLMResponseOptions v2;
    v2.ClientChallenge = ClientChallenge;
    // With a fixed client challenge and timestamp, the message is reproducible and can be checked
    // against the helper functions.
    v2.Timestamp = 1; // fixed, not the clock
    const std::string m = TEncryption::Base64Decode(
        TNTLM::BuildAuthenticateMessage("Domain", "COMPUTER", challenge, "Password", "User", v2));
    const TBuffer lm = BufferAt(m, 12), nt = BufferAt(m, 20);
    // The hash takes the domain as the message carries it: upper-cased.
    const std::string key = TNTLM::NTOWFv2("Password", "User", "DOMAIN");
    EXPECT_EQ(m.substr(lm.Offset, lm.Length),
              TNTLM::LMv2Response(key, ServerChallenge, ClientChallenge));
    EXPECT_EQ(m.substr(nt.Offset, nt.Length),
              TNTLM::NTv2Response(key, ServerChallenge, ClientChallenge, 1, TargetInfo));
    // The v2 NT field carries the blob, so it is longer than a v1 response's 24 bytes.
    EXPECT_GT(nt.Length, 24);
}

TEST(NTLMTest, NamesAreRealUTF16) {
    // Input is decoded from UTF-8 into UTF-16 code units rather than widened byte by byte. Both a
    // two-byte and a three-byte sequence become one two-byte unit.
    EXPECT_EQ(TNTLM::UTF16LE("Jos\xc3\xa9"), std::string("J\0o\0s\0\xe9\0", 8));
    EXPECT_EQ(TNTLM::UTF16LE("\xe2\x82\xac"), std::string("\xac\x20", 2));
}

} // namespace
} // namespace eqir
