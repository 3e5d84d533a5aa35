#pragma once
/// Signing a file into a DER PKCS#7 signed-data file (content inside, binary, no signed
/// attributes) and checking the signatures of such a file. Failures go through
/// ReportCryptoError; a failed operation leaves no output file behind.

#include "crypto/certificate_keys.h"
#include "crypto/openssl_ptr.h"

#include <cstddef>
#include <string>
#include <string_view>

namespace eqir {

/// Signs InputFile with the certificate and key of a PKCS#12 file into OutputFile. Texts:
/// "Could not read certificate from <p12 file>", "PKCS7 file not generate ",
/// "Could not write to <output file>". True when nothing was reported.
bool SignFileToPkcs7(const std::string& pkcs12File, const std::string& password,
                     const std::string& inputFile, const std::string& outputFile);

/// The signature step of SignFileToPkcs7 with keys already at hand (a PKCS#12 file's or a
/// token-backed key): the same signed data, texts and result.
bool SignFileWithKeys(const TCertificateKeys& keys, const std::string& inputFile,
                      const std::string& outputFile);

/// Checks the signatures of a DER PKCS#7 file with the signer certificates it carries (the
/// certificates themselves are not checked) and, with `extract`, writes its content to
/// OutputFile. Texts: "Error loading the PKCS7 object from a file <file>", "Error signature in
/// the PKCS7 file <file>", "Could not write to <output file>". True when nothing was reported.
bool VerifyPkcs7File(const std::string& pkcs7File, const std::string& outputFile, bool extract);

/// VerifyPkcs7File with extract, then VerifyPkcs7Chain against `store`, on one reading of the
/// file and one check of its signatures: `signatures` tells whether VerifyPkcs7File held (same
/// texts, same content file); the result is VerifyPkcs7Chain's, ChainFailed (2) when the
/// signatures did not hold.
int VerifyPkcs7FileAndChain(const std::string& pkcs7File, const std::string& outputFile, X509_STORE* store,
                            bool& signatures);

/// VerifyPkcs7FileAndChain on DER PKCS#7 bytes held in memory, the content put into `content`
/// instead of a file: nothing is written, so a full disk cannot refuse the check. `name` stands
/// for the file in the texts ("Error loading the PKCS7 object from a file <name>", "Error
/// signature in the PKCS7 file <name>").
int VerifyPkcs7BytesAndChain(std::string_view der, const std::string& name, X509_STORE* store,
                             bool& signatures, std::string& content);

/// A DER PKCS#7 file read in; null after reporting "Error loading the PKCS7 object from a file
/// <file>" when it does not load.
PKCS7Ptr LoadPkcs7File(const std::string& pkcs7File);

/// Content is written out in pieces of this size.
inline constexpr std::size_t Pkcs7ExtractPieceSize = 163840;

/// The digest of new signatures ("[Signing] Pkcs7Digest"), "SHA256" unless set.
std::string Pkcs7Digest();
/// Sets the digest by its OpenSSL name ("SHA256", "SHA1", ...); false, keeping the old one,
/// when OpenSSL does not know the name.
bool SetPkcs7Digest(const std::string& name);

} // namespace eqir
