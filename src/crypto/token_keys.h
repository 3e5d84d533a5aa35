#pragma once
/// Keys whose private operation runs on a PKCS#11 token: an ordinary OpenSSL RSA key that
/// carries the certificate's modulus and exponent, with a method that signs on the token.
/// The key keeps its own slot, key id and PIN, so a later selection never changes what an
/// existing key signs with. Usable wherever an EVP_PKEY is (PKCS#7 signing, TLS client
/// authentication).

#include "crypto/certificate_keys.h"
#include "crypto/token_certificates.h"

#include <openssl/rsa.h>

#include <memory>

namespace eqir {

/// Builds the keys of the selected token certificate: Certificate from the token,
/// PublicKey the certificate's key, PrivateKey the token-backed key. Without a certificate
/// (not found, or an error recorded) the record stays empty; a certificate whose key is not
/// RSA leaves PrivateKey empty.
std::unique_ptr<TCertificateKeys> MakeTokenBackedKeys();
/// The same for a given selection.
std::unique_ptr<TCertificateKeys> MakeTokenBackedKeys(const TTokenSelection& selection);

/// The method's entries, in OpenSSL's RSA method form: the number of output bytes, or -1.
/// Signs on the token with CKM_RSA_PKCS (padding 1) or CKM_RSA_X_509 (padding 3), one session
/// and login per signature; a refused PIN is forgotten. Reports through ReportPkcs11Error.
int TokenPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                        int padding);
/// RSA public encryption and decryption with the certificate read from the token each time;
/// reports through ReportCryptoError.
int TokenPublicEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                       int padding);
int TokenPublicDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                       int padding);

} // namespace eqir
