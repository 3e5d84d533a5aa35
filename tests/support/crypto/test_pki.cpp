/*
 * Builds test keys, certificates, PKCS#12 files and PKCS#7 bundles by running openssl commands in
 * one folder. The constructor fills the CA configuration template with the folder path and
 * prepares the CA database there. MakeCertificate records which key belongs to each certificate in
 * keyOf_, and KeyOf looks that up when a later certificate names an issuer or when a PKCS#12 file
 * is made. An issuer must therefore be made, or remembered, before the certificates it signs.
 */
#include "support/crypto/test_pki.h"

#include "support/run_program.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include <unistd.h>

namespace eqir::test {
namespace {

// The template behind `openssl ca`, where DIR stands for the folder. Each `ext_*` section is a set
// of extensions picked with `-extensions`; `unique_subject = no` lets several certificates share a
// subject, and `preserve = yes` keeps the subject's order as requested.
const char* const CaConfig = R"([ca]
default_ca = ca_default
[ca_default]
database = DIR/index.txt
new_certs_dir = DIR/newcerts
serial = DIR/serial
default_md = sha256
policy = policy_any
unique_subject = no
copy_extensions = none
email_in_dn = no
preserve = yes
[policy_any]
commonName = optional
countryName = optional
localityName = optional
organizationName = optional
[ext_ca]
basicConstraints = critical,CA:true
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid:always
[ext_leaf]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,nonRepudiation
subjectKeyIdentifier = hash
authorityKeyIdentifier = keyid
[ext_tls_client]
basicConstraints = CA:false
keyUsage = critical,digitalSignature
extendedKeyUsage = clientAuth
[ext_server]
basicConstraints = CA:false
keyUsage = critical,digitalSignature,keyEncipherment
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1,DNS:localhost
[ext_none]
basicConstraints = CA:false
[ext_decipher]
basicConstraints = CA:false
keyUsage = keyAgreement,decipherOnly
)";

} // namespace

std::string DaysFromNow(int days) {
    return OpenSslDate(days);
}

TTestPki::TTestPki(std::string folder, bool prepare) : folder_(std::move(folder)) {
    if (!prepare)
        return;
    // With the folder "/t", the first "DIR" becomes "/t", and the search goes on three characters
    // past the index of the replaced text, so the inserted path is not scanned again.
    std::string config = CaConfig;
    // Searched on after each replacement: a folder whose name holds "DIR" is not replaced again.
    for (std::size_t at = config.find("DIR"); at != std::string::npos;
         at = config.find("DIR", at + folder_.size()))
        config.replace(at, 3, folder_);
    PrepareOpenSslCa(folder_, config);
}

void TTestPki::Run(std::vector<std::string> args) const {
    RunOpenSsl(std::move(args));
}

void TTestPki::MakeKey(const std::string& name, int bits) {
    Run({"genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:" + std::to_string(bits),
         "-out", Key(name)});
}

// A linear search in which the first entry for a name wins; an unknown certificate raises instead
// of returning a path.
std::string TTestPki::KeyOf(const std::string& certificate) const {
    for (const auto& [cert, key] : keyOf_)
        if (cert == certificate)
            return Key(key);
    throw std::runtime_error("no certificate " + certificate);
}

void TTestPki::MakeCertificate(const std::string& name, const std::string& keyName,
                               const std::string& subject, const std::string& issuer,
                               const std::string& notBefore, const std::string& notAfter, bool ca,
                               const std::string& extensions) {
    // The CSR is kept as "<name>.csr" in the folder, and its subject comes from the request
    // because `-preserveDN` is passed to `openssl ca`.
    const std::string csr = folder_ + "/" + name + ".csr";
    Run({"req", "-new", "-key", Key(keyName), "-subj", subject, "-out", csr});
    std::vector<std::string> args = {
        "ca",          "-batch",
        "-notext",     "-preserveDN",
        "-config",     folder_ + "/ca.cnf",
        "-in",         csr,
        "-out",        Pem(name),
        "-startdate",  notBefore,
        "-enddate",    notAfter,
        "-extensions", extensions.empty() ? (ca ? "ext_ca" : "ext_leaf") : extensions};
    // An empty issuer signs with the certificate's own key; otherwise the issuer's PEM and its
    // recorded key are used, so KeyOf raises when the issuer was never made or remembered.
    if (issuer.empty()) {
        args.insert(args.end(), {"-selfsign", "-keyfile", Key(keyName)});
    } else {
        args.insert(args.end(), {"-cert", Pem(issuer), "-keyfile", KeyOf(issuer)});
    }
    Run(args);
    Run({"x509", "-in", Pem(name), "-outform", "DER", "-out", Der(name)});
    // The key is recorded only after every openssl step has succeeded, so a failed certificate
    // leaves no entry.
    keyOf_.emplace_back(name, keyName);
}

std::string TTestPki::MakePkcs12(const std::string& name, const std::string& password,
                                 bool legacy) {
    // The "-legacy" suffix lets both variants of one certificate sit side by side in the folder.
    const std::string path = folder_ + "/" + name + (legacy ? "-legacy" : "") + ".p12";
    std::vector<std::string> args = {"pkcs12",   "-export",         "-inkey", KeyOf(name),
                                     "-in",      Pem(name),         "-out",   path,
                                     "-passout", "pass:" + password};
    if (legacy)
        args.push_back("-legacy");
    Run(args);
    return path;
}

void TTestPki::MakeBundle(const std::vector<std::string>& certificates, const std::string& path) {
    // `-nocrl` leaves the CRL out, so the bundle holds only the certificates, one `-certfile` per
    // name in the order given.
    std::vector<std::string> args = {"crl2pkcs7", "-nocrl", "-outform", "DER", "-out", path};
    for (const auto& c : certificates)
        args.insert(args.end(), {"-certfile", Pem(c)});
    Run(args);
}

} // namespace eqir::test
