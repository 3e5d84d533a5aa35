#pragma once
/// The smart card as the signing component and the transmission use it: the list of the
/// card's certificates as text, signing a file with one of them, and the user texts of its
/// error codes. Everything runs in-process over the PKCS#11 module of "[PKCS11] Module".
///
/// Certificate list text: entries joined by "<|>", the fields of an entry joined by "||":
/// index (from 1, the listing order), key usage (low byte, decimal), subject, issuer, label of
/// the token holding it.

#include "crypto/secret_text.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace eqir {

/// The vendor code of an expired card certificate.
inline constexpr std::uint32_t SmartcardExpiredCode = 0x80000001;

/// The user text of a smart-card error code (a PKCS#11 return value or SmartcardExpiredCode).
std::string SmartcardErrorText(std::uint32_t code);

/// "(subject: <subject>; issuer: <issuer>)", how a certificate is named to the user.
std::string CertificateDescription(std::string_view subject, std::string_view issuer);

/// The certificate list of every token (public objects, no login), trimmed; empty when the
/// module fails or no token holds a certificate, the reason then logged at level 1.
std::string ReadSmartcardCertList();

/// The index of the list's only entry; -1 when the list does not hold exactly one non-empty
/// entry or that entry's first field is not a decimal number.
int SingleCertIndex(std::string_view certList);

/// SingleCertIndex of ReadSmartcardCertList; -1 when that is empty.
int CheckerSingleCertIndex();

/// Why a smart-card signature failed.
struct TSmartcardFailure {
    /// The smart-card error code (SmartcardErrorText), 0 for a failure that has none.
    std::uint32_t Code = 0;
    /// The code's text, or the crypto layer's own text for a failure without a code.
    std::string Text;
};

/// Signs `input` into `output` (DER PKCS#7, content included) with the index-th listed
/// certificate's token key, logging in with the PIN: the certificate must be within its dates,
/// the PIN not one the token refused before (TPinGuard), and the written signature must check.
/// True on success; on failure no output is left and `failure`, when given, says why.
bool SignThroughSmartcardChecker(const std::string& input, const std::string& output, int index,
                                 const TSecretText& pin, TSmartcardFailure* failure = nullptr);

} // namespace eqir
