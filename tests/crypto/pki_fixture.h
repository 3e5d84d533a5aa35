#pragma once
/// The PKI that the PKCS#7 and chain tests share, made once per test program.

#include "support/crypto/test_pki.h"
#include "support/temp_dir.h"

#include <memory>

namespace eqir::test {

/// root (valid until 2051, so its end date is a GeneralizedTime) → intermediate → signer;
/// root → expired, notyet; expiredca (expired) → orphan; selfsigned alone.
struct TSharedPki {
    TempDir Dir;
    TTestPki Pki{Dir.Path()};
    std::string SignerP12, SignerLegacyP12, SelfSignedP12, ExpiredP12, NotYetP12, OrphanP12;
    static constexpr const char* Password = "p12-secret";

    TSharedPki() {
        Pki.MakeKey("root");
        Pki.MakeKey("leaf");
        Pki.MakeCertificate("root", "root", "/C=PT/O=Test Office/CN=Test Root CA", "",
                            "20200101000000Z", "20510101000000Z", true);
        Pki.MakeCertificate("intermediate", "leaf", "/C=PT/CN=Test Intermediate CA", "root",
                            DaysFromNow(-30), DaysFromNow(3650), true);
        Pki.MakeCertificate("signer", "leaf", "/C=PT/L=Lisboa/O=Filer Lda/CN=Test Signer",
                            "intermediate", DaysFromNow(-1), DaysFromNow(365), false);
        Pki.MakeCertificate("expired", "leaf", "/CN=Expired Signer", "root", DaysFromNow(-60),
                            DaysFromNow(-1), false);
        Pki.MakeCertificate("notyet", "leaf", "/CN=Future Signer", "root", DaysFromNow(10),
                            DaysFromNow(400), false);
        Pki.MakeCertificate("expiredca", "root", "/CN=Old CA", "", DaysFromNow(-400),
                            DaysFromNow(-2), true);
        Pki.MakeCertificate("orphan", "leaf", "/CN=Signer Of Old CA", "expiredca", DaysFromNow(-1),
                            DaysFromNow(365), false);
        Pki.MakeCertificate("selfsigned", "leaf", "/CN=Nobody", "", DaysFromNow(-1),
                            DaysFromNow(365), false);
        SignerP12 = Pki.MakePkcs12("signer", Password, false);
        SignerLegacyP12 = Pki.MakePkcs12("signer", Password, true);
        SelfSignedP12 = Pki.MakePkcs12("selfsigned", Password, false);
        ExpiredP12 = Pki.MakePkcs12("expired", Password, false);
        NotYetP12 = Pki.MakePkcs12("notyet", Password, false);
        OrphanP12 = Pki.MakePkcs12("orphan", Password, false);
    }
};

/// The program's one shared PKI.
inline TSharedPki& SharedPki() {
    static TSharedPki pki;
    return pki;
}

} // namespace eqir::test
