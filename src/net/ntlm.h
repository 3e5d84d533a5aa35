#pragma once
/// The NTLMSSP messages a proxy asks for: negotiate (type 1), challenge (type 2) and
/// authenticate (type 3), with NTLMv2 responses by default and LM/NTLMv1 on request.
/// All integers little-endian; names are UTF-16LE.

#include "platform/exception.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// A challenge message that cannot be used (too short, wrong signature, bad Base64).
class ENTLMError : public Exception {
    using Exception::Exception;
};

/// What the proxy's type 2 message carries.
struct TNTLMChallenge {
    std::string Message;     ///< the decoded bytes
    std::string Challenge;   ///< 8 bytes at offset 24
    std::string TargetInfo;  ///< the AV pairs, empty when the message carries none
    std::uint32_t Flags = 0; ///< negotiate flags at offset 20
};

/// How the authenticate message is answered.
struct TNTLMResponseOptions {
    /// LM and NTLMv1 responses (weak; only when a setting asks for them). Otherwise NTLMv2.
    bool UseV1 = false;
    /// NTLMv2 time stamp (100 ns since 1601-01-01); 0 takes the current time.
    std::uint64_t Timestamp = 0;
    /// NTLMv2 client challenge of 8 bytes; empty takes 8 random bytes.
    std::string ClientChallenge;
};

/// Flags of the negotiate message: Unicode, OEM, request target, NTLM, always sign.
inline constexpr std::uint32_t NTLMNegotiateFlags = 0x8207;
/// Flags of the authenticate message: Unicode, NTLM, always sign.
inline constexpr std::uint32_t NTLMAuthenticateFlags = 0x8201;
/// A type 2 message must hold at least its header and the challenge.
inline constexpr std::size_t NTLMChallengeMinSize = 32;

class TNTLM {
public:
    /// The type 1 message, Base64; workstation and domain upper-cased 8-bit text.
    static std::string BuildNegotiateMessage(std::string_view workstation, std::string_view domain);
    /// Decodes and checks a type 2 message; raises ENTLMError when it is unusable.
    static TNTLMChallenge ParseChallengeMessage(std::string_view base64);
    /// The type 3 message, Base64.
    static std::string BuildAuthenticateMessage(std::string_view domain,
                                                std::string_view workstation,
                                                const TNTLMChallenge& challenge,
                                                std::string_view password, std::string_view user,
                                                const TNTLMResponseOptions& options = {});

    // The responses on their own (known-answer tests use them).
    static std::string UTF16LE(std::string_view utf8);
    static std::string LMOWFv1(std::string_view password);
    static std::string NTOWFv1(std::string_view password);
    /// Three DES blocks of the challenge under the 16-byte hash padded to 21 bytes.
    static std::string DESL(std::string_view hash16, std::string_view challenge8);
    static std::string NTOWFv2(std::string_view password, std::string_view user,
                               std::string_view domain);
    static std::string LMv2Response(std::string_view ntowfv2, std::string_view serverChallenge,
                                    std::string_view clientChallenge);
    static std::string NTv2Response(std::string_view ntowfv2, std::string_view serverChallenge,
                                    std::string_view clientChallenge, std::uint64_t timestamp,
                                    std::string_view targetInfo);
};

} // namespace eqir
