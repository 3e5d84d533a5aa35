/*
 * Creates, frees and loads TCertificateKeys records. LoadPkcs12 reads a DER PKCS#12 file through
 * OpenSSL owning pointers and moves the parsed key and certificate into a new record.
 */
#include "crypto/certificate_keys.h"

#include "crypto/crypto_errors.h"

#include <openssl/err.h>

namespace eqir {

std::unique_ptr<TCertificateKeys> NewCertificateKeys() {
    return std::make_unique<TCertificateKeys>();
}

void FreeCertificateKeys(std::unique_ptr<TCertificateKeys>& keys) {
    keys.reset();
}

std::unique_ptr<TCertificateKeys> LoadPkcs12(const std::string& fileName,
                                             const std::string& password) {
    InitCryptoLibrary();
    auto keys = NewCertificateKeys();
    BIOPtr file(BIO_new_file(fileName.c_str(), "rb"));
    if (!file)
        return keys;
    PKCS12Ptr p12(d2i_PKCS12_bio(file.get(), nullptr));
    // Once the structure is parsed the BIO is no longer needed, so the file is closed early.
    file.reset();
    if (!p12)
        return keys;
    EVP_PKEY* key = nullptr;
    X509* certificate = nullptr;
    if (PKCS12_parse(p12.get(), password.c_str(), &key, &certificate, nullptr) != 1) {
        // A failed parse may still have filled either output; both free functions accept null, so
        // both are freed.
        EVP_PKEY_free(key);
        X509_free(certificate);
        return keys;
    }
    // From here on the record owns the key and the certificate.
    keys->PrivateKey.reset(key);
    keys->Certificate.reset(certificate);
    return keys;
}

} // namespace eqir
