#pragma once
/// Texts of token objects: attribute bytes as text, the short summary of an X.509 name shown
/// in certificate lists, and the fields of a token certificate decoded from its DER
/// attributes. Every function takes untrusted bytes and never raises.

#include <openssl/x509.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

struct CERT_INFO;

/// The bytes up to the first zero byte, cut to `maxLength` characters and trimmed, as UTF-8
/// (valid UTF-8 is kept, other bytes are read in the legacy code page).
std::string TokenText(std::string_view bytes, std::size_t maxLength);
/// Longest label or name part kept.
inline constexpr std::size_t MaxTokenTextLength = 1024;

/// Country, locality, organisation joined by ", "; the common name, when present, always
/// follows as ", " + name (so a name of a common name alone reads ", Name"). Empty when the
/// bytes are no DER name.
std::string TokenNameSummary(std::string_view derName);

/// First byte of the key-usage bit string plus 256 times the second; 0 when absent.
std::uint32_t CertificateKeyUsage(X509* certificate);

/// Fills Subject and Issuer from the DER names, then IssuerLine and KeyUsage from the DER
/// certificate; when the certificate does not decode, Subject, Issuer and IssuerLine are
/// emptied.
void DescribeTokenCertificate(CERT_INFO& info, std::string_view derSubject,
                              std::string_view derIssuer, std::string_view derValue);

} // namespace eqir
