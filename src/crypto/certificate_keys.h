#pragma once
/// A certificate with its keys, as the signing and TLS code hand them around, and loading one
/// from a PKCS#12 file.

#include "crypto/openssl_ptr.h"

#include <memory>
#include <string>

namespace eqir {

/// A certificate and its keys; any of them may be missing.
struct TCertificateKeys {
    X509Ptr Certificate;
    /// Set by callers that build token-backed keys.
    EVPKeyPtr PublicKey;
    /// From a PKCS#12 file, or a key whose private operation runs on a token.
    EVPKeyPtr PrivateKey;
};

/// A new record with every field empty.
std::unique_ptr<TCertificateKeys> NewCertificateKeys();
/// Frees the record and what it holds, and empties the reference; nothing when it is empty.
void FreeCertificateKeys(std::unique_ptr<TCertificateKeys>& keys);

/// Reads a DER PKCS#12 file and opens it with the password into PrivateKey and Certificate
/// (CA certificates inside are not kept). Always answers a record: a missing or damaged file
/// or a wrong password leave both empty. Old files (RC2-40, 3DES) open as well.
std::unique_ptr<TCertificateKeys> LoadPkcs12(const std::string& fileName,
                                             const std::string& password);

} // namespace eqir
