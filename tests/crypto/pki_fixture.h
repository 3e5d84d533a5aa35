#pragma once
/// The PKI that the crypto tests share. Making it takes seconds, so it is made once per build
/// folder (under a lock, again when older than a few hours since its dates are relative to
/// now) and only read by the tests; each test writes into its own temp folder.

#include "support/crypto/test_pki.h"
#include "support/temp_dir.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

namespace eqir::test {

/// root (valid until 2051, so its end date is a GeneralizedTime) → intermediate → signer;
/// root → expired, notyet, cn-only, usage-*, tls-server; expiredca (expired) → orphan;
/// selfsigned alone.
struct TSharedPki {
    static constexpr const char* Password = "p12-secret";
    static constexpr auto MaxAge = std::chrono::hours(6);

    std::string Folder = std::string(EQIR_BINARY_DIR) + "/test-pki";
    TTestPki Pki{Folder, false};
    std::string SignerP12 = Folder + "/signer.p12";
    std::string SignerLegacyP12 = Folder + "/signer-legacy.p12";
    std::string SelfSignedP12 = Folder + "/selfsigned.p12";
    std::string ExpiredP12 = Folder + "/expired.p12";
    std::string NotYetP12 = Folder + "/notyet.p12";
    std::string OrphanP12 = Folder + "/orphan.p12";

    TSharedPki() {
        const int lock = ::open((Folder + ".lock").c_str(), O_CREAT | O_RDWR, 0600);
        ::flock(lock, LOCK_EX);
        const bool fresh = Fresh();
        if (!fresh) {
            std::filesystem::remove_all(Folder);
            std::filesystem::create_directories(Folder);
            TTestPki maker(Folder);
            Make(maker);
            std::ofstream(Folder + "/complete") << "done\n";
        }
        Make(Pki, true);
        ::flock(lock, LOCK_UN);
        ::close(lock);
    }

private:
    bool Fresh() const {
        std::error_code ec;
        const auto written = std::filesystem::last_write_time(Folder + "/complete", ec);
        return !ec && std::filesystem::file_time_type::clock::now() - written < MaxAge;
    }

    // Makes the PKI, or with `remember` only notes which key each certificate has.
    static void Make(TTestPki& pki, bool remember = false) {
        const auto cert = [&](const char* name, const char* key, const std::string& subject,
                              const char* issuer, const std::string& from, const std::string& until,
                              bool ca, const char* extensions = "") {
            if (remember)
                pki.Remember(name, key);
            else
                pki.MakeCertificate(name, key, subject, issuer, from, until, ca, extensions);
        };
        if (!remember) {
            pki.MakeKey("root");
            pki.MakeKey("leaf");
        }
        cert("root", "root", "/C=PT/O=Test Office/CN=Test Root CA", "", "20200101000000Z",
             "20510101000000Z", true);
        cert("intermediate", "leaf", "/C=PT/CN=Test Intermediate CA", "root", DaysFromNow(-30),
             DaysFromNow(3650), true);
        cert("signer", "leaf", "/C=PT/L=Lisboa/O=Filer Lda/CN=Test Signer", "intermediate",
             DaysFromNow(-1), DaysFromNow(365), false);
        cert("expired", "leaf", "/CN=Expired Signer", "root", DaysFromNow(-60), DaysFromNow(-1),
             false);
        cert("notyet", "leaf", "/CN=Future Signer", "root", DaysFromNow(10), DaysFromNow(400),
             false);
        cert("expiredca", "root", "/CN=Old CA", "", DaysFromNow(-400), DaysFromNow(-2), true);
        cert("orphan", "leaf", "/CN=Signer Of Old CA", "expiredca", DaysFromNow(-1),
             DaysFromNow(365), false);
        cert("selfsigned", "leaf", "/CN=Nobody", "", DaysFromNow(-1), DaysFromNow(365), false);
        cert("cn-only", "leaf", "/CN=Maria Silva", "root", DaysFromNow(-1), DaysFromNow(30), false);
        cert("usage-client", "leaf", "/CN=Client", "root", DaysFromNow(-1), DaysFromNow(30), false,
             "ext_tls_client");
        cert("usage-none", "leaf", "/CN=No Usage", "root", DaysFromNow(-1), DaysFromNow(30), false,
             "ext_none");
        cert("usage-decipher", "leaf", "/CN=Decipher", "root", DaysFromNow(-1), DaysFromNow(30),
             false, "ext_decipher");
        cert("tls-server", "leaf", "/CN=localhost", "root", DaysFromNow(-1), DaysFromNow(30), false,
             "ext_server");
        if (!remember) {
            for (const char* name : {"signer", "selfsigned", "expired", "notyet", "orphan"})
                pki.MakePkcs12(name, Password, false);
            pki.MakePkcs12("signer", Password, true);
        }
    }
};

/// The program's one shared PKI.
inline TSharedPki& SharedPki() {
    static TSharedPki pki;
    return pki;
}

} // namespace eqir::test
