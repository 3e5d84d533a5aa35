#pragma once
/// The signing component: signs one file into a DER PKCS#7 file, with a soft certificate (a
/// PKCS#12 file and its password) or with a smart-card certificate, and optionally writes a
/// Base64 copy. The gateway makes one per signing; the GUI engine holds a copy of its own that
/// the server drives by name (sign_remote_face.h).

#include "crypto/secret_text.h"

#include <functional>
#include <string>

namespace eqir {

class TCustomSign;

using TOnSign = std::function<void(TCustomSign& sender, bool bError)>;
using TOnCertificateList =
    std::function<void(TCustomSign& sender, bool bError, const std::string& sCertList)>;
using TOnCheckPin = std::function<void(TCustomSign& sender, int Error)>;
using TOnOpenScard = std::function<void(TCustomSign& sender, int Error)>;

/// The properties and events, with their defaults.
class TCustomSign {
public:
    TCustomSign() = default;
    virtual ~TCustomSign() = default;
    TCustomSign(const TCustomSign&) = delete;
    TCustomSign& operator=(const TCustomSign&) = delete;

    std::string InFileName;
    std::string OutFileName;
    /// Stored only.
    std::string TempName;
    std::string Base64FileName;
    bool Error = false;
    bool Base64 = false;
    /// Stored only.
    bool AtivaScard = true;
    std::string ErrorMessage;
    /// Stored only.
    int CertType = 0;
    std::string CertList;
    bool SoftwareSecurity = false;
    /// Stored only.
    int Tipo = 1;
    std::string SoftwareKeyFileName;
    /// Stored only.
    int SecurityPinLevel = 1;
    /// 0: the password is used as given.
    int SecurityPasswordLevel = 1;
    /// The smart card's PIN; wiped once a smart-card signing has used it.
    TSecretText SecurityPin;
    /// The selected certificate's index as text; "-1" none.
    std::string SecurityPKCS11Index = "-1";
    TSecretText SecurityPassword;
    /// Stored only.
    bool EnterSecurityPin = false;
    bool EnterSecurityPassword = false;
    /// Stored only.
    bool Hidden = false;

    int CertIndex() const { return certIndex_; }
    /// Also sets SecurityPKCS11Index to the same number.
    void SetCertIndex(int index);

    TOnSign OnSign;
    /// Declared for the GUI engine's copy; never fired here.
    TOnCertificateList OnCertificateList;
    TOnCheckPin OnCheckPin;
    TOnOpenScard OnOpenScard;

private:
    int certIndex_ = -1;
};

class Te3Sign : public TCustomSign {
public:
    /// Signs InFileName into OutFileName, then fires OnSign. Error and ErrorMessage start
    /// cleared; a run that signs nothing sets Error. After a failure neither the output nor
    /// the Base64 copy is left. Never raises.
    void Sign();

private:
    bool SignSoft();
    bool SignSmart();
    bool WriteBase64Copy();
    bool Fail(std::string text);
};

/// The class registered for the GUI engine.
class Te3_Sign : public Te3Sign {};

} // namespace eqir
