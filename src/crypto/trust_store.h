#pragma once
/// Checks of PKCS#7 files and certificates against a folder of trusted CA certificates: every
/// "*.der" file of the folder holding one DER certificate or a DER PKCS#7 bundle. CA
/// certificates that are not valid today are never trusted.

#include "crypto/openssl_ptr.h"

#include <string>

namespace eqir {

/// Results of VerifyPkcs7Chain.
enum TChainResult : int {
    ChainValid = 0,
    /// A certificate of the chain has expired or lacks a date.
    ChainDateProblem = 1,
    /// Anything else: untrusted chain, bad signature, not yet valid, unreadable file.
    ChainFailed = 2,
};

/// A store of the folder's currently valid certificates. A file that cannot be read or
/// decoded, or whose dates cannot be read, is skipped; the rest of the folder still counts.
X509StorePtr LoadTrustStore(const std::string& caDir);

/// Checks the signatures of a DER PKCS#7 file and its signer certificates against the folder
/// (a purpose mismatch is accepted). Sets LastChainError of the thread's error state; a file
/// that does not load reports "Error loading the PKCS7 object from a file <file>".
int VerifyPkcs7Chain(const std::string& pkcs7File, const std::string& caDir);
/// The chain part alone of a loaded PKCS#7 whose signatures were checked already: its signer
/// certificates against `store`, with VerifyPkcs7Chain's results.
int VerifyPkcs7SignerChain(PKCS7* p7, X509_STORE* store);

/// OpenSSL's verification of the certificate against the folder with its default rules:
/// 1 when it chains to the folder's certificates, 0 (or below) otherwise.
int VerifyCertificateChain(X509* certificate, const std::string& caDir);

} // namespace eqir
