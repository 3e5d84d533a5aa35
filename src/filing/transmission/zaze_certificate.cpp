// The run's TLS client certificate: a PKCS#12 file, or the smart card's first certificate with
// its token-backed key.

#include "filing/transmission/zaze_protocol.h"

#include "crypto/certificate_dates.h"
#include "crypto/pkcs11_module.h"
#include "crypto/token_keys.h"
#include "filing/sign/pin_guard.h"
#include "filing/sign/smartcard_checker.h"
#include "foundation/logger.h"
#include "net/ssl_context.h"
#include "net/token_certificate.h"
#include "platform/sysutils.h"

#include <mutex>

namespace eqir {
namespace {

constexpr const char* LogPrefix = "g3ZAZE TCustomZAZEProtocol.SetCertificate:  ";
// Longest subject or issuer line shown in the debug output.
constexpr std::size_t MaxShownName = 256;

std::string Hex(const std::string& bytes) {
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : bytes) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

} // namespace

void TCustomZAZEProtocol::LogServer(const std::string& text) {
    (ServerLog ? *ServerLog : DefaultLogger()).Log(1, text);
}

bool TCustomZAZEProtocol::LoadSoftCertificate() {
    clientKeys_ = LoadPkcs12(SoftwareKeyFileName, SecurityPassword.Reveal());
    if (clientKeys_->Certificate && clientKeys_->PrivateKey)
        return true;
    clientKeys_.reset();
    LogServer(std::string(LogPrefix) + "client certificate is missing");
    return false;
}

bool TCustomZAZEProtocol::LoadTokenCertificateForRun() {
    std::lock_guard<std::recursive_mutex> lock(TokenMutex());
    if (!InitPkcs11() || !ListTokenCertificates("")) {
        LogServer(std::string(LogPrefix) + "error get certificates from PKCS11");
        return false;
    }
    const std::vector<CERT_INFO> listed = TokenCertificates();
    const auto notFound = [&](const std::string& keyId) {
        LogServer(std::string(LogPrefix) + "Could not found certificate key_id - " + Hex(keyId) +
                  " or PIN wrong");
        return false;
    };
    if (listed.empty())
        return notFound("");
    if (TPinGuard::Instance().Check(listed.front().Slot, SecurityPin) != CKR_OK)
        return notFound(listed.front().KeyId);
    if (!SelectTokenCertificate(1, SecurityPin.Reveal()))
        return notFound("");
    const TTokenSelection selection = SelectedToken();
    X509Ptr certificate = LoadTokenCertificate(selection.KeyId);
    if (!certificate)
        return notFound(selection.KeyId);
    if (CheckCertificateDates(certificate.get()) != CertificateValid) {
        LogServer(std::string(LogPrefix) + SmartcardErrorText(SmartcardExpiredCode));
        return false;
    }
    auto keys = MakeTokenBackedKeys(selection);
    if (!keys->Certificate || !keys->PrivateKey) {
        ReportCryptoError("error assigning private key");
        return false;
    }
    clientKeys_ = std::move(keys);
    pkcs1Only_ = !TokenSignsRaw(selection.Slot);
    clientTokenSlot_ = selection.Slot;
    return true;
}

bool TCustomZAZEProtocol::SetCertificate() {
    if (!InitDefaultSSLContext()) {
        Fatal(ZazeErrorOpenSSL, "OpenSSL library initialisation failed.");
        GoodBye = 1;
        return true;
    }
    clientKeys_.reset();
    pkcs1Only_ = false;
    clientTokenSlot_.reset();
    if (SoftwareSecurity) {
        if (Trim(SoftwareKeyFileName).empty() ||
            (EnterSecurityPassword && SecurityPasswordLevel == 0))
            LoadSoftCertificate();
    } else if (!EnterSecurityPin || SecurityPinLevel != 0) {
        if ((certIndexText_ == "-1" || SecurityPinLevel != 0) && ReadSmartcardCertList().empty()) {
            Fatal(ZazeErrorPkcs11, "PKCS11 library initialisation failed.");
            GoodBye = 1;
        }
        certIndexText_ = "-1";
    } else if (certIndexText_ != "-1") {
        if (!LoadTokenCertificateForRun())
            clientKeys_.reset();
    }
    const bool loaded = clientKeys_ && clientKeys_->Certificate;
    if (loaded) {
        const std::string subject =
            GetCertificateName(true, clientKeys_->Certificate.get()).substr(0, MaxShownName);
        const std::string issuer =
            GetCertificateName(false, clientKeys_->Certificate.get()).substr(0, MaxShownName);
        Debug("<Client sertificate>\r\n  <Subject>\r\n    " + subject +
              "\r\n  </Subject>\r\n  <Issuer>\r\n    " + issuer +
              "\r\n  </Issuer>\r\n</Client sertificate>\r\n");
    } else {
        Debug("Error: Client certificate is missing " + SoftwareKeyFileName);
    }
    // A run made fatal here has its own error; the caller adds none.
    return loaded || fatal_;
}

} // namespace eqir
