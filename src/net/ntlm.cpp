/*
 * Builds and parses the three NTLMSSP messages used for proxy authentication, Base64-encoded on
 * the wire. ParseChallengeMessage checks the signature and type, then extracts the flags, the
 * 8-byte server challenge and the target information within bounds. BuildAuthenticateMessage
 * computes the LM and NT responses, v1 through DESL over the password hashes or v2 through
 * HMAC-MD5 with a client challenge and time stamp. It then lays out the security buffers after a
 * 64-byte header. The little-endian writers index the string directly, so callers size it first.
 */
#include "net/ntlm.h"

#include "net/encryption.h"
#include "platform/encoding.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <chrono>

namespace eqir {

namespace {

// The signature ends in a NUL byte, hence the explicit length of 8.
constexpr std::string_view Signature{"NTLMSSP\0", 8};
/// Seconds from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t FileTimeEpochOffset = 11644473600ULL;

void PutU16(std::string& out, std::size_t at, std::uint16_t v) {
    out[at] = static_cast<char>(v & 0xFF);
    out[at + 1] = static_cast<char>(v >> 8);
}

void PutU32(std::string& out, std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        out[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
}

// Reads from the highest byte down: bytes 02 00 00 00 give 2.
std::uint32_t GetU32(std::string_view in, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) {
        v = (v << 8) | static_cast<unsigned char>(in[at + i]);
    }
    return v;
}

std::uint16_t GetU16(std::string_view in, std::size_t at) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(in[at]) |
                                      (static_cast<unsigned char>(in[at + 1]) << 8));
}

/// A security buffer header: length, maximum length (the same), offset.
void PutBuffer(std::string& out, std::size_t at, std::size_t length, std::size_t offset) {
    PutU16(out, at, static_cast<std::uint16_t>(length));
    PutU16(out, at + 2, static_cast<std::uint16_t>(length));
    PutU32(out, at + 4, static_cast<std::uint32_t>(offset));
}

std::string Upper(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return out;
}

std::string U64LE(std::uint64_t v) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) {
        out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
    }
    return out;
}

// Counts 100 ns ticks since 1970 and adds the offset in ticks; at the Unix epoch this gives
// 116444736000000000.
std::uint64_t NowAsFileTime() {
    auto since = std::chrono::system_clock::now().time_since_epoch();
    auto ticks = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count() / 100;
    return static_cast<std::uint64_t>(ticks) + FileTimeEpochOffset * 10000000ULL;
}

// Throws rather than returning bytes that were not filled.
std::string RandomBytes(int count) {
    std::string out(static_cast<std::size_t>(count), '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), count) != 1) {
        throw Exception("RAND_bytes failed");
    }
    return out;
}

} // namespace

// Each UTF-16 code unit is written low byte first, so "A" becomes 41 00; characters outside the
// BMP give two units.
std::string TNTLM::UTF16LE(std::string_view utf8) {
    std::u16string wide = Utf8ToUtf16(utf8);
    std::string out;
    out.reserve(wide.size() * 2);
    for (char16_t c : wide) {
        out.push_back(static_cast<char>(c & 0xFF));
        out.push_back(static_cast<char>(c >> 8));
    }
    return out;
}

// After the 32-byte header the workstation comes first, then the domain. With workstation "PC1"
// and domain "D", the domain buffer has length 1 at offset 35 and the workstation buffer has
// length 3 at offset 32.
std::string TNTLM::BuildNegotiateMessage(std::string_view workstation, std::string_view domain) {
    const std::string ws = Upper(workstation);
    const std::string dom = Upper(domain);
    std::string msg(32, '\0');
    msg.replace(0, 8, Signature);
    PutU32(msg, 8, 1);
    PutU32(msg, 12, NTLMNegotiateFlags);
    PutBuffer(msg, 16, dom.size(), 32 + ws.size());
    PutBuffer(msg, 24, ws.size(), 32);
    msg += ws;
    msg += dom;
    return TEncryption::Base64Encode(msg);
}

TNTLMChallenge TNTLM::ParseChallengeMessage(std::string_view base64) {
    TNTLMChallenge result;
    try {
        result.Message = TEncryption::Base64Decode(base64);
    } catch (const Exception& e) {
        throw ENTLMError(std::string("NTLM challenge is not Base64: ") + e.what());
    }
    const std::string& m = result.Message;
    if (m.size() < NTLMChallengeMinSize) {
        throw ENTLMError("NTLM challenge too short");
    }
    // Checks the signature and message type 2 at offset 8.
    if (std::string_view(m).substr(0, 8) != Signature || GetU32(m, 8) != 2) {
        throw ENTLMError("NTLM challenge has no type 2 signature");
    }
    result.Flags = GetU32(m, 20);
    result.Challenge = m.substr(24, 8);
    // Target information (AV pairs) follows the header when the message is long enough.
    if (m.size() >= 48) {
        std::size_t length = GetU16(m, 40);
        std::size_t offset = GetU32(m, 44);
        // The bound is written as a subtraction so offset plus length cannot overflow;
        // out-of-range or empty target information leaves TargetInfo empty.
        if (length > 0 && offset <= m.size() && length <= m.size() - offset) {
            result.TargetInfo = m.substr(offset, length);
        }
    }
    return result;
}

// The password is upper-cased, then cut or NUL-padded to 14 bytes. Each 7-byte half keys one DES
// block over a constant, giving 16 bytes.
std::string TNTLM::LMOWFv1(std::string_view password) {
    std::string pw = Upper(password);
    pw.resize(14, '\0');
    static constexpr std::string_view Magic = "KGS!@#$%";
    return TEncryption::DESEncryptBlock(pw.substr(0, 7), Magic) +
           TEncryption::DESEncryptBlock(pw.substr(7, 7), Magic);
}

std::string TNTLM::NTOWFv1(std::string_view password) {
    return TEncryption::MD4(UTF16LE(password));
}

// Yields 24 bytes: the challenge encrypted under each 7-byte third of the padded hash.
std::string TNTLM::DESL(std::string_view hash16, std::string_view challenge8) {
    std::string key(hash16);
    key.resize(21, '\0');
    return TEncryption::DESEncryptBlock(std::string_view(key).substr(0, 7), challenge8) +
           TEncryption::DESEncryptBlock(std::string_view(key).substr(7, 7), challenge8) +
           TEncryption::DESEncryptBlock(std::string_view(key).substr(14, 7), challenge8);
}

std::string TNTLM::NTOWFv2(std::string_view password, std::string_view user,
                           std::string_view domain) {
    // Upper-casing the user for the hash: ASCII letters, as proxies compare them.
    return TEncryption::HMACMD5(NTOWFv1(password), UTF16LE(Upper(user) + std::string(domain)));
}

// A 16-byte HMAC followed by the 8-byte client challenge: 24 bytes.
std::string TNTLM::LMv2Response(std::string_view ntowfv2, std::string_view serverChallenge,
                                std::string_view clientChallenge) {
    return TEncryption::HMACMD5(ntowfv2,
                                std::string(serverChallenge) + std::string(clientChallenge)) +
           std::string(clientChallenge);
}

// The blob holds version bytes, the time stamp, the client challenge, zeros, the target
// information and closing zeros. Its HMAC with the server challenge goes in front as the proof.
std::string TNTLM::NTv2Response(std::string_view ntowfv2, std::string_view serverChallenge,
                                std::string_view clientChallenge, std::uint64_t timestamp,
                                std::string_view targetInfo) {
    std::string temp("\x01\x01\0\0\0\0\0\0", 8);
    temp += U64LE(timestamp);
    temp += clientChallenge;
    temp += std::string(4, '\0');
    temp += targetInfo;
    temp += std::string(4, '\0');
    std::string proof = TEncryption::HMACMD5(ntowfv2, std::string(serverChallenge) + temp);
    return proof + temp;
}

std::string TNTLM::BuildAuthenticateMessage(std::string_view domain, std::string_view workstation,
                                            const TNTLMChallenge& challenge,
                                            std::string_view password, std::string_view user,
                                            const TNTLMResponseOptions& options) {
    // DESL and both v2 responses assume an 8-byte server challenge.
    if (challenge.Challenge.size() != 8) {
        throw ENTLMError("NTLM challenge must be 8 bytes");
    }
    std::string lm;
    std::string nt;
    if (options.UseV1) {
        lm = DESL(LMOWFv1(password), challenge.Challenge);
        nt = DESL(NTOWFv1(password), challenge.Challenge);
    } else {
        // A client challenge from options is taken only when it is exactly 8 bytes; any other size
        // falls back to random bytes.
        std::string client =
            options.ClientChallenge.size() == 8 ? options.ClientChallenge : RandomBytes(8);
        std::uint64_t time = options.Timestamp != 0 ? options.Timestamp : NowAsFileTime();
        // The domain as the message carries it, so the proxy's check uses the same text.
        std::string key = NTOWFv2(password, user, Upper(domain));
        lm = LMv2Response(key, challenge.Challenge, client);
        nt = NTv2Response(key, challenge.Challenge, client, time, challenge.TargetInfo);
    }
    // Domain and workstation are upper-cased while the user is kept as given; the domain matches
    // the text hashed into the v2 key.
    const std::string dom = UTF16LE(Upper(domain));
    const std::string usr = UTF16LE(user);
    const std::string ws = UTF16LE(Upper(workstation));

    // The payload starts at 64 in the order domain, user, workstation, LM, NT. With one character
    // each and a 24-byte LM, LM lies at 70 and NT at 94.
    std::string msg(64, '\0');
    msg.replace(0, 8, Signature);
    PutU32(msg, 8, 3);
    std::size_t offset = 64;
    PutBuffer(msg, 28, dom.size(), offset);
    offset += dom.size();
    PutBuffer(msg, 36, usr.size(), offset);
    offset += usr.size();
    PutBuffer(msg, 44, ws.size(), offset);
    offset += ws.size();
    PutBuffer(msg, 12, lm.size(), offset);
    offset += lm.size();
    PutBuffer(msg, 20, nt.size(), offset);
    offset += nt.size();
    // An empty session key buffer pointing at the end of the payload.
    PutBuffer(msg, 52, 0, offset);
    PutU32(msg, 60, NTLMAuthenticateFlags);
    msg += dom + usr + ws + lm + nt;
    return TEncryption::Base64Encode(msg);
}

} // namespace eqir
