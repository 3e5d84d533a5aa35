/*
 * Implements the signing component's Sign. It resets Error and ErrorMessage, signs with the soft
 * certificate or through the smart card checker, and may then add a Base64 copy. Each step reports
 * through Fail, which keeps the first message. After a failure the output files are removed, and
 * OnSign fires in every case.
 */
#include "filing/sign/sign_component.h"

#include "crypto/pkcs7_files.h"
#include "filing/sign/base64_copy.h"
#include "filing/sign/recorded_errors.h"
#include "filing/sign/smartcard_checker.h"
#include "foundation/thread_messages.h"
#include "platform/paths.h"

#include <cstdio>

namespace eqir {
namespace {

// The index text as the listing numbers certificates (from 1); 0 for anything else.
int ListedIndex(const std::string& text) {
    // At most nine digits, so std::stoi cannot overflow: "3" gives 3, while "-1", "" and "12a"
    // give 0, which no listed certificate has.
    if (text.empty() || text.size() > 9)
        return 0;
    for (char c : text)
        if (c < '0' || c > '9')
            return 0;
    return std::stoi(text);
}

void RemoveUnless(const std::string& file, const std::string& keep) {
    // The input file is never removed, even when an output name points to it.
    if (!file.empty() && file != keep && FileExists(file))
        std::remove(file.c_str());
}

} // namespace

void TCustomSign::SetCertIndex(int index) {
    certIndex_ = index;
    SecurityPKCS11Index = std::to_string(index);
}

bool Te3Sign::Fail(std::string text) {
    Error = true;
    // The first failure's text is kept, so a later cleanup failure does not hide the cause.
    if (ErrorMessage.empty())
        ErrorMessage = std::move(text);
    // Returning false lets callers write "done || Fail(...)".
    return false;
}

bool Te3Sign::SignSoft() {
    // Only a password that was entered and whose level is 0, used as given, is accepted.
    if (!EnterSecurityPassword || SecurityPasswordLevel != 0)
        return Fail("The certificate password was not entered");
    TRecordedCryptoErrors recording;
    if (SignFileToPkcs7(SoftwareKeyFileName, SecurityPassword.Reveal(), InFileName, OutFileName))
        return true;
    return Fail(CryptoErrors().CryptoLastError);
}

bool Te3Sign::SignSmart() {
    if (SecurityPKCS11Index == "-1")
        return Fail("No smart card certificate selected");
    TSmartcardFailure failure;
    const bool done = SignThroughSmartcardChecker(InFileName, OutFileName,
                                                  ListedIndex(SecurityPKCS11Index), SecurityPin,
                                                  &failure);
    // The PIN is wiped whether or not the signing succeeded.
    SecurityPin.Clear();
    return done || Fail(failure.Text);
}

bool Te3Sign::WriteBase64Copy() {
    std::string error;
    return WriteFileBase64(OutFileName, Base64FileName, error) || Fail(error);
}

void Te3Sign::Sign() {
    Error = false;
    ErrorMessage.clear();
    Pkcs11Errors().Pkcs11Failed = false;
    try {
        if (!FileExists(InFileName)) {
            // A missing input fails before any messages are pumped or any signing is tried.
            Fail("File not found: " + InFileName);
        } else {
            PumpPendingMessages();
            const bool signedOk = SoftwareSecurity ? SignSoft() : SignSmart();
            if (signedOk && Base64)
                WriteBase64Copy();
        }
    } catch (const std::exception& e) {
        // Exceptions are turned into a failure, so Sign never raises.
        Fail(e.what());
    }
    if (Error) {
        RemoveUnless(OutFileName, InFileName);
        if (Base64)
            RemoveUnless(Base64FileName, InFileName);
    }
    PumpPendingMessages();
    // The handler is called once per run with the final Error value.
    if (OnSign)
        OnSign(*this, Error);
}

} // namespace eqir
