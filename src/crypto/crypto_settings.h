#pragma once
/// The configuration keys of the crypto library, read once at start-up.

#include <string>

namespace eqir {

inline constexpr const char* SectionPKCS11 = "PKCS11";
inline constexpr const char* KeyPkcs11Module = "Module";
inline constexpr const char* SectionSigning = "Signing";
inline constexpr const char* KeyPkcs7Digest = "Pkcs7Digest";

/// Takes "[PKCS11] Module" (file name or path of the smart card's module, default
/// "aetpkss1.dll") and "[Signing] Pkcs7Digest" (default "SHA256"; an unknown name is logged
/// and SHA-256 kept) from the configuration file.
void ReadCryptoSettings(const std::string& confFile);

} // namespace eqir
