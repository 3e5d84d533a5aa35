#pragma once
/// A small PKI made with the openssl command line in a test's temp folder: keys, CA and leaf
/// certificates with chosen validity dates, DER copies, PKCS#12 files and PKCS#7 bundles.

#include "support/openssl_cli.h"

#include <string>
#include <vector>

namespace eqir::test {

class TTestPki {
public:
    /// Works in `folder` (which must exist); with `prepare`, sets up the CA database there.
    explicit TTestPki(std::string folder, bool prepare = true);

    /// A new RSA key "<name>.key" (PEM); `bits` 2048 unless given.
    void MakeKey(const std::string& name, int bits = 2048);
    /// A certificate "<name>.pem" and "<name>.der" for the key of `keyName` with the subject
    /// ("/CN=..."), issued by `issuer` (a certificate made before, with its key) or
    /// self-signed when `issuer` is empty. Dates as "YYYYMMDDHHMMSSZ"; `ca` gives CA
    /// extensions, otherwise a signing leaf; `extensions` replaces the leaf's extension section.
    void MakeCertificate(const std::string& name, const std::string& keyName,
                         const std::string& subject, const std::string& issuer,
                         const std::string& notBefore, const std::string& notAfter, bool ca,
                         const std::string& extensions = {});
    /// "<name>.p12" of the certificate and its key; `legacy` uses RC2-40/3DES.
    std::string MakePkcs12(const std::string& name, const std::string& password, bool legacy);
    /// A DER PKCS#7 bundle (crl2pkcs7) of the certificates at `path`.
    void MakeBundle(const std::vector<std::string>& certificates, const std::string& path);

    std::string Pem(const std::string& name) const { return folder_ + "/" + name + ".pem"; }
    std::string Der(const std::string& name) const { return folder_ + "/" + name + ".der"; }
    std::string Key(const std::string& name) const { return folder_ + "/" + name + ".key"; }
    /// Notes the key of a certificate made earlier into the same folder.
    void Remember(const std::string& name, const std::string& keyName) {
        keyOf_.emplace_back(name, keyName);
    }
    /// The key of a certificate made by MakeCertificate.
    std::string KeyOf(const std::string& certificate) const;
    const std::string& Folder() const { return folder_; }

private:
    void Run(std::vector<std::string> args) const;

    std::string folder_;
    std::vector<std::pair<std::string, std::string>> keyOf_;
};

/// A date `days` from now (negative: in the past) as "YYYYMMDDHHMMSSZ".
std::string DaysFromNow(int days);

} // namespace eqir::test
