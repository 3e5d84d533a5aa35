/*
 * Runs a small certificate authority with the openssl command line inside one folder. The
 * constructor makes a self-signed EC P-256 CA. Issue makes or copies a leaf key, writes a request
 * and signs it with `openssl ca`, using the folder's ca.cnf and database. The copy constructor
 * duplicates a prepared folder so a test can issue from an existing CA without making a new one.
 * ExportCADer and LoadPem read PEM files in process through the OpenSSL library. MakePkcs12
 * bundles a leaf into a PKCS#12 file. MapTestHostsToLoopback resolves names ending in ".test", and
 * "localhost", to 127.0.0.1.
 */
#include "support/net/test_pki.h"

#include "net/name_resolver.h"
#include "support/openssl_cli.h"
#include "support/temp_dir.h"

#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>

namespace eqir::test {

namespace {

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// openssl expands $dir to the folder. The "any" policy requires only a commonName, and
// "unique_subject = no" allows the same name to be issued again. "copy_extensions = none" ignores
// request extensions, so only the extension file's take effect.
std::string CaConfig(const std::string& folder) {
    return "[ ca ]\ndefault_ca = test_ca\n[ test_ca ]\ndir = " + folder +
           "\ndatabase = $dir/index.txt\nnew_certs_dir = $dir/newcerts\nserial = "
           "$dir/serial\ndefault_md = sha256\npolicy = any\nunique_subject = no\n"
           "copy_extensions = none\n[ any ]\ncommonName = supplied\n";
}

// true selects RSA 2048, and false selects EC on curve P-256.
std::vector<std::string> KeyArgs(bool rsa) {
    if (rsa) {
        return {"-newkey", "rsa:2048"};
    }
    return {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256"};
}

} // namespace

// Issue uses -1 and 365 as its default offsets, so by default a leaf starts one day back and ends
// a year ahead.
std::string CertificateDate(int days) {
    return OpenSslDate(days, true);
}

TTestPKI::TTestPKI(std::string folder, const std::string& caName) : folder_(std::move(folder)) {
    PrepareOpenSslCa(folder_, CaConfig(folder_));
    ca_.Certificate = folder_ + "/ca.pem";
    ca_.Key = folder_ + "/ca.key";
    std::vector<std::string> args = {"req", "-x509"};
    // The CA key is always EC, whatever key type a later leaf asks for.
    for (auto& a : KeyArgs(false)) {
        args.push_back(a);
    }
    // -nodes leaves the key unencrypted. The critical CA:TRUE and keyCertSign entries are what let
    // this certificate sign the leaves.
    args.insert(args.end(),
                {"-nodes", "-keyout", ca_.Key, "-out", ca_.Certificate, "-days", "3650", "-subj",
                 "/CN=" + caName, "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
                 "keyUsage=critical,keyCertSign,cRLSign"});
    RunOpenSsl(args);
}

TTestPKI::TTestPKI(const TTestPKI& made, std::string folder)
    : folder_(std::move(folder)), serial_(made.serial_) {
    namespace fs = std::filesystem;
    fs::create_directories(folder_);
    // The copy takes the CA key, certificate, database and every issued file, and serial_ carries
    // on from the source.
    fs::copy(made.folder_, folder_,
             fs::copy_options::recursive | fs::copy_options::overwrite_existing);
    // `openssl ca` keeps its database where its configuration says.
    WriteText(folder_ + "/ca.cnf", CaConfig(folder_));
    ca_.Certificate = folder_ + "/ca.pem";
    ca_.Key = folder_ + "/ca.key";
}

// This only builds the paths, with the same naming as Issue, and creates no files.
TCertificateFiles TTestPKI::Files(const std::string& name) const {
    return {folder_ + "/" + name + ".pem", folder_ + "/" + name + ".key"};
}

TCertificateFiles TTestPKI::Issue(const TCertificateRequest& request) {
    TCertificateFiles files{folder_ + "/" + request.Name + ".pem",
                            folder_ + "/" + request.Name + ".key"};
    const std::string csr = folder_ + "/" + request.Name + ".csr";
    std::vector<std::string> args = {"req", "-new"};
    // An empty Key makes a new key. Otherwise the given key file is copied over <name>.key and
    // reused, so the leaf keeps that public key.
    if (request.Key.empty()) {
        for (auto& a : KeyArgs(request.Rsa)) {
            args.push_back(a);
        }
        args.insert(args.end(), {"-nodes", "-keyout", files.Key});
    } else {
        std::filesystem::copy_file(request.Key, files.Key,
                                   std::filesystem::copy_options::overwrite_existing);
        args.insert(args.end(), {"-key", files.Key});
    }
    // CommonName fills the subject, while Name only chooses the file names.
    args.insert(args.end(), {"-out", csr, "-subj", "/CN=" + request.CommonName});
    RunOpenSsl(args);
    // Example: Dns {"a.test", "b.test"} adds "subjectAltName = DNS:a.test, DNS:b.test". An empty
    // Dns list leaves subjectAltName out.
    std::string ext = "[ leaf ]\nbasicConstraints = CA:FALSE\n"
                      "extendedKeyUsage = serverAuth, clientAuth\n";
    if (!request.Dns.empty()) {
        ext += "subjectAltName = ";
        for (std::size_t i = 0; i < request.Dns.size(); ++i) {
            ext += (i ? ", DNS:" : "DNS:") + request.Dns[i];
        }
        ext += "\n";
    }
    const std::string extFile = folder_ + "/" + request.Name + ".ext";
    WriteText(extFile, ext);
    // Empty start or end dates fall back to the CertificateDate(-1) and CertificateDate(365)
    // defaults.
    RunOpenSsl({"ca",
                "-batch",
                "-notext",
                "-config",
                folder_ + "/ca.cnf",
                "-cert",
                ca_.Certificate,
                "-keyfile",
                ca_.Key,
                "-in",
                csr,
                "-out",
                files.Certificate,
                "-startdate",
                request.StartDate.empty() ? CertificateDate(-1) : request.StartDate,
                "-enddate",
                request.EndDate.empty() ? CertificateDate(365) : request.EndDate,
                "-extfile",
                extFile,
                "-extensions",
                "leaf"});
    // serial_ goes up once for each issued leaf and is carried over by the copy constructor.
    ++serial_;
    return files;
}

TCertificateFiles TTestPKI::Issue(const std::string& name, const std::string& commonName,
                                  std::vector<std::string> dns, bool rsa) {
    return Issue(TCertificateRequest{name, commonName, std::move(dns), "", "", rsa, ""});
}

void TTestPKI::ExportCADer(const std::string& caFolder, const std::string& name) const {
    std::filesystem::create_directories(caFolder);
    // In process: a start of the openssl program costs more than the conversion.
    std::unique_ptr<X509, decltype(&X509_free)> certificate(nullptr, X509_free);
    if (FILE* in = std::fopen(ca_.Certificate.c_str(), "r")) {
        certificate.reset(PEM_read_X509(in, nullptr, nullptr, nullptr));
        std::fclose(in);
    }
    const std::string out = caFolder + "/" + name + ".der";
    // The output file is opened only when the PEM parsed. An unreadable CA certificate therefore
    // reaches the second error, which names both paths.
    FILE* file = certificate ? std::fopen(out.c_str(), "wb") : nullptr;
    const bool written = file && i2d_X509_fp(file, certificate.get()) == 1;
    // fclose is checked on its own, because buffered DER bytes can still fail to reach the file at
    // that point.
    if (file && std::fclose(file) != 0)
        throw std::runtime_error("cannot write " + out);
    if (!written)
        throw std::runtime_error("cannot write " + ca_.Certificate + " as " + out);
}

std::string TTestPKI::MakePkcs12(const TCertificateFiles& files,
                                 const std::string& password) const {
    // The bundle goes next to the certificate, for example "/dir/server.pem.p12".
    std::string out = files.Certificate + ".p12";
    // "pass:" gives the password inline on the command line, and an empty password is passed as
    // "pass:".
    RunOpenSsl({"pkcs12", "-export", "-inkey", files.Key, "-in", files.Certificate, "-out", out,
                "-passout", "pass:" + password});
    return out;
}

TLoadedCredentials LoadPem(const TCertificateFiles& files) {
    TLoadedCredentials loaded;
    if (FILE* f = std::fopen(files.Certificate.c_str(), "r")) {
        loaded.Certificate = TX509Ptr(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free);
        std::fclose(f);
    }
    if (FILE* f = std::fopen(files.Key.c_str(), "r")) {
        loaded.Key = TPKeyPtr(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr), EVP_PKEY_free);
        std::fclose(f);
    }
    // Both parts must load. A missing certificate or a missing key alike raises an error naming
    // the certificate path.
    if (!loaded.Certificate || !loaded.Key) {
        throw std::runtime_error("cannot load " + files.Certificate);
    }
    return loaded;
}

void MapTestHostsToLoopback() {
    // Example: "db.server.test" and "localhost" map to 127.0.0.1. "test" does not, because it
    // lacks the leading dot, and any other name yields std::nullopt.
    SetNameResolverOverride([](std::string_view host) -> std::optional<std::string> {
        auto endsWith = [&](std::string_view suffix) {
            return host.size() >= suffix.size() &&
                   host.substr(host.size() - suffix.size()) == suffix;
        };
        if (endsWith(".test") || host == "localhost") {
            return std::string("127.0.0.1");
        }
        return std::nullopt;
    });
}

} // namespace eqir::test
