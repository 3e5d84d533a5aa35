/*
 * Lists the certificates on the smart card tokens and signs a file with the keys of one listed
 * certificate. Every token call runs under the recursive TokenMutex, with TRecordedCryptoErrors in
 * effect, so failures come back as results. Signing lists the tokens again, consults TPinGuard
 * before the PIN is used and records the token's answer afterwards, then verifies the written
 * signature. Failures fill TSmartcardFailure with a code and a text.
 */
#include "filing/sign/smartcard_checker.h"

#include "crypto/certificate_dates.h"
#include "crypto/pkcs7_files.h"
#include "crypto/token_certificates.h"
#include "crypto/token_keys.h"
#include "filing/sign/pin_guard.h"
#include "filing/sign/recorded_errors.h"
#include "foundation/logger.h"
#include "foundation/string_utils.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <cstdio>
#include <mutex>

namespace eqir {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

/// The reason the token layer recorded last, for the log and the user.
std::string TokenReason() {
    // The token layer's own text is preferred, and the crypto layer's text is used only when the
    // token layer has none.
    if (!Pkcs11Errors().Pkcs11LastError.empty())
        return Pkcs11Errors().Pkcs11LastError;
    return CryptoErrors().CryptoLastError;
}

bool Fail(TSmartcardFailure* failure, std::uint32_t code, std::string text = {}) {
    if (failure) {
        failure->Code = code;
        // A nonzero code, or an empty text, takes the fixed text for that code: Fail(f, 0, "")
        // yields "SmartCard error", and Fail(f, 0, "bad") yields "bad".
        failure->Text = code != 0 || text.empty() ? SmartcardErrorText(code) : std::move(text);
    }
    return false;
}

// Signs with the keys of one listed certificate; the caller holds TokenMutex.
bool SignWithListed(const CERT_INFO& entry, const std::string& input, const std::string& output,
                    const TSecretText& pin, TSmartcardFailure* failure) {
    TPinGuard& guard = TPinGuard::Instance();
    // A PIN the token already refused, or a locked slot, fails here without the PIN reaching the
    // token.
    if (const CK_RV refused = guard.Check(entry.Slot, pin); refused != CKR_OK)
        return Fail(failure, static_cast<std::uint32_t>(refused));
    TTokenSelection selection;
    selection.Slot = entry.Slot;
    selection.KeyId = entry.KeyId;
    selection.Pin = pin;
    auto keys = MakeTokenBackedKeys(selection);
    // Missing keys fail with the last PKCS#11 return value and its reason; the guard records
    // nothing for this case.
    if (!keys->Certificate || !keys->PrivateKey)
        return Fail(failure, static_cast<std::uint32_t>(Pkcs11Errors().Pkcs11LastRV),
                    TokenReason());
    // An expired or not yet valid certificate fails before the token is asked to sign.
    if (CheckCertificateDates(keys->Certificate.get()) != CertificateValid)
        return Fail(failure, SmartcardExpiredCode);
    if (!SignFileWithKeys(*keys, input, output)) {
        const CK_RV rv = Pkcs11Errors().Pkcs11LastRV;
        // The signing result is what the guard records: a refusal keeps the PIN's hash, a lock
        // locks the slot.
        guard.Record(entry.Slot, pin, rv);
        return Fail(failure, static_cast<std::uint32_t>(rv), TokenReason());
    }
    guard.Record(entry.Slot, pin, CKR_OK);
    // A key that does not belong to its certificate signs without complaint; only the check
    // of the written signature shows it.
    if (!VerifyPkcs7File(output, "", false)) {
        // An unverifiable signature file is removed, and the failure carries the crypto text with
        // code 0.
        std::remove(output.c_str());
        return Fail(failure, 0, CryptoErrors().CryptoLastError);
    }
    return true;
}

} // namespace

std::string SmartcardErrorText(std::uint32_t code) {
    // Codes fall into fixed groups of texts; any code outside them gets the generic text.
    if (code == SmartcardExpiredCode)
        return "User certificate appears to have expired. Please contact VRO customer services.";
    if (code >= 160 && code <= 162)
        return "Incorrect PIN entered";
    if (code == 163 || code == 164)
        return "PIN Locked";
    if (code == 224 || code == 225)
        return "Please check that your SmartCard is correctly inserted into the reader";
    return "SmartCard error";
}

std::string CertificateDescription(std::string_view subject, std::string_view issuer) {
    return "(subject: " + std::string(subject) + "; issuer: " + std::string(issuer) + ")";
}

std::string ReadSmartcardCertList() {
    TRecordedCryptoErrors recording;
    std::vector<CERT_INFO> certificates;
    {
        Lock lock(TokenMutex());
        // The lock covers only the token calls; the list text is built after it is released.
        if (!InitPkcs11() || !ListTokenCertificates("")) {
            DefaultLogger().Log(1, "Smart card certificates not listed: " + TokenReason());
            return {};
        }
        certificates = TokenCertificates();
    }
    if (certificates.empty()) {
        DefaultLogger().Log(1, "Smart card certificates not listed: no token holds a certificate");
        return {};
    }
    std::string list;
    for (std::size_t i = 0; i < certificates.size(); ++i) {
        const CERT_INFO& c = certificates[i];
        if (i > 0)
            list += "<|>";
        // Entries are numbered from 1 and joined by "<|>", for example
        // "1||<usage>||subject||issuer||label<|>2||...", where usage is the low byte of KeyUsage.
        list += std::to_string(i + 1) + "||" + std::to_string(c.KeyUsage & 0xFF) + "||" +
                c.Subject + "||" + c.Issuer + "||" + c.TokenLabel;
    }
    return Trim(list);
}

int SingleCertIndex(std::string_view certList) {
    if (CountEntries(certList) != 1)
        return -1;
    std::size_t start = 0;
    // Leading separators are skipped, so that the first entry's number is read from its first
    // field.
    while (certList.compare(start, 3, "<|>") == 0)
        start += 3;
    const std::string entry = GetToken(certList.substr(start), 0, "<|>");
    const std::string field = GetToken(entry, 0, "||");
    // A first field that is not 1 to 9 digits gives -1, as does a list that does not hold exactly
    // one entry.
    if (field.empty() || field.size() > 9)
        return -1;
    for (char c : field)
        if (c < '0' || c > '9')
            return -1;
    return std::stoi(field);
}

int CheckerSingleCertIndex() {
    const std::string list = ReadSmartcardCertList();
    return list.empty() ? -1 : SingleCertIndex(list);
}

bool SignThroughSmartcardChecker(const std::string& input, const std::string& output, int index,
                                 const TSecretText& pin, TSmartcardFailure* failure) {
    TRecordedCryptoErrors recording;
    Lock lock(TokenMutex());
    // Listed again under the lock: the listing another thread made may be of other tokens.
    if (!InitPkcs11() || !ListTokenCertificates(""))
        return Fail(failure, static_cast<std::uint32_t>(Pkcs11Errors().Pkcs11LastRV),
                    TokenReason());
    const std::vector<CERT_INFO> certificates = TokenCertificates();
    // The index counts from 1, as in the list text; 0 or anything past the last certificate fails
    // with a message.
    if (index < 1 || static_cast<std::size_t>(index) > certificates.size())
        return Fail(failure, 0, "No smart card certificate " + std::to_string(index));
    const bool signedOk = SignWithListed(certificates[static_cast<std::size_t>(index) - 1], input,
                                         output, pin, failure);
    // No partial output is left after any failure.
    if (!signedOk && FileExists(output))
        std::remove(output.c_str());
    return signedOk;
}

} // namespace eqir
