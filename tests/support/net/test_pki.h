#pragma once
/// A test PKI made with the openssl command line: a CA, and certificates with chosen common
/// name, subjectAltName and dates, as PEM files, DER files in a CA folder and PKCS#12 files.

#include "net/ssl_context.h"

#include <string>
#include <vector>

namespace eqir::test {

struct TCertificateFiles {
    std::string Certificate; ///< PEM
    std::string Key;         ///< PEM
};

struct TCertificateRequest {
    std::string Name; ///< file base name
    std::string CommonName;
    std::vector<std::string> Dns; ///< subjectAltName DNS entries; empty: none
    std::string StartDate;        ///< "YYMMDDHHMMSSZ"; empty: yesterday
    std::string EndDate;          ///< empty: in a year
    bool Rsa = false;             ///< RSA 2048 instead of EC P-256
    std::string Key{};            ///< an existing key to certify; empty: a new one
};

class TTestPKI {
public:
    /// Makes a CA named `caName` in the folder.
    TTestPKI(std::string folder, const std::string& caName = "Test Root CA");
    /// A copy of `made` in the folder: its CA and all it issued, issuing on from where `made`
    /// stands. Tests that each need the same PKI copy one made once instead of making keys.
    TTestPKI(const TTestPKI& made, std::string folder);

    const TCertificateFiles& CA() const { return ca_; }
    /// The files of the certificate issued as `name`.
    TCertificateFiles Files(const std::string& name) const;
    /// A certificate signed by this CA.
    TCertificateFiles Issue(const TCertificateRequest& request);
    /// A certificate valid from yesterday for a year.
    TCertificateFiles Issue(const std::string& name, const std::string& commonName,
                            std::vector<std::string> dns, bool rsa = false);
    /// Writes the CA certificate as "<name>.der" into the folder (created).
    void ExportCADer(const std::string& caFolder, const std::string& name = "root") const;
    /// A PKCS#12 file of the pair protected by the password.
    std::string MakePkcs12(const TCertificateFiles& files, const std::string& password) const;

private:
    std::string folder_;
    TCertificateFiles ca_;
    int serial_ = 0;
};

/// Loaded OpenSSL objects of PEM files (PKCS#12 files: crypto's LoadPkcs12).
struct TLoadedCredentials {
    TX509Ptr Certificate;
    TPKeyPtr Key;
};
TLoadedCredentials LoadPem(const TCertificateFiles& files);

/// A date as the openssl command line takes it, `days` from now (negative: past).
std::string CertificateDate(int days);

/// Maps every host name ending in ".test" and "localhost" to 127.0.0.1 for the network layer.
void MapTestHostsToLoopback();

} // namespace eqir::test
