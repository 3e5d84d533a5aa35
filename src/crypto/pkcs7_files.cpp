/*
 * Produces and checks DER PKCS#7 signed-data. Signing streams an input file through PKCS7_sign
 * with the configured digest. Verifying reads a file or a memory buffer, checks its signatures
 * against the certificates it carries, optionally extracts the content, and can pass the parsed
 * object to VerifyPkcs7SignerChain. Each public entry except LoadPkcs7File calls InitCryptoLibrary
 * and clears the thread's CryptoFailed first, then reports through ReportCryptoError, so the
 * boolean results read that flag. File output goes through TPendingOutput, which writes a
 * temporary sibling and renames it over the target only on success.
 */
#include "crypto/pkcs7_files.h"

#include "crypto/crypto_errors.h"
#include "crypto/trust_store.h"

#include <openssl/err.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <limits>
#include <mutex>

namespace eqir {
namespace {

// PKCS7_NOATTR leaves out signed attributes, and PKCS7_BINARY stops the content being
// canonicalised as text. PKCS7_NOVERIFY skips the signer certificates' chain here; the chain is
// checked separately by VerifyPkcs7SignerChain.
constexpr int SignFlags = PKCS7_BINARY | PKCS7_NOATTR;
constexpr int VerifyFlags = PKCS7_NOVERIFY | PKCS7_BINARY;

// The digest name is shared by all threads, so each read and write of it takes this mutex.
std::mutex digestMutex;
std::string digestName = "SHA256";

/// Output written beside the target under a temporary name and renamed over it only when
/// complete, so a failure never leaves a partial or unverified file under the target's name.
class TPendingOutput {
public:
    // mkstemp replaces the six X's with a unique suffix ("out.p7s" becomes, e.g.,
    // "out.p7s.k3Fq9Z") and creates the file exclusively. On failure temp_ stays empty and Bio()
    // is null, which callers treat as unwritable.
    explicit TPendingOutput(const std::string& target) : target_(target) {
        std::string pattern = target + ".XXXXXX";
        const int fd = ::mkstemp(pattern.data());
        if (fd < 0)
            return;
        ::fchmod(fd, 0644);
        temp_ = pattern;
        // With BIO_CLOSE the BIO owns the descriptor. temp_ is already set, so the destructor
        // still removes the empty file if the BIO cannot be made.
        bio_.reset(BIO_new_fd(fd, BIO_CLOSE));
        if (!bio_)
            ::close(fd);
    }
    ~TPendingOutput() {
        // The BIO is freed first so the descriptor is closed before the file is removed. After a
        // commit temp_ is empty and the renamed file stays.
        bio_.reset();
        if (!temp_.empty())
            std::remove(temp_.c_str());
    }
    TPendingOutput(const TPendingOutput&) = delete;
    TPendingOutput& operator=(const TPendingOutput&) = delete;

    BIO* Bio() const { return bio_.get(); }
    /// Flushes, closes and renames; false when any of it failed.
    bool Commit() {
        if (!bio_ || BIO_flush(bio_.get()) != 1)
            return false;
        // Freeing the BIO closes the file before the rename.
        bio_.reset();
        if (std::rename(temp_.c_str(), target_.c_str()) != 0)
            return false;
        temp_.clear();
        return true;
    }

private:
    std::string target_;
    std::string temp_;
    BIOPtr bio_;
};

// SetPkcs7Digest accepts only names OpenSSL knows, so the lookup finds the stored name.
const EVP_MD* SigningDigest() {
    std::lock_guard<std::mutex> lock(digestMutex);
    return EVP_get_digestbyname(digestName.c_str());
}

PKCS7Ptr SignContent(const TCertificateKeys& keys, BIO* content) {
    if (!content || !keys.Certificate || !keys.PrivateKey)
        return nullptr;
    // PKCS7_PARTIAL yields an empty signed-data object that accepts a signer later. Without
    // PKCS7_DETACHED the content is embedded once PKCS7_final runs.
    PKCS7Ptr p7(PKCS7_sign(nullptr, nullptr, nullptr, nullptr, SignFlags | PKCS7_PARTIAL));
    if (!p7)
        return nullptr;
    if (!PKCS7_sign_add_signer(p7.get(), keys.Certificate.get(), keys.PrivateKey.get(),
                               SigningDigest(), SignFlags))
        return nullptr;
    // PKCS7_final reads the content BIO to its end and computes the signature. A token-backed
    // key's operation runs here through OpenSSL callbacks.
    if (PKCS7_final(p7.get(), content, SignFlags) != 1)
        return nullptr;
    return p7;
}

// Steps shared by both signing entry points; CryptoFailed was cleared by the caller.
void SignWithKeys(const TCertificateKeys& keys, const std::string& inputFile,
                  const std::string& outputFile) {
    PKCS7Ptr p7;
    {
        // A missing input file leaves content null, so SignContent fails with the generic text.
        // The block closes the input before the output is written.
        BIOPtr content(BIO_new_file(inputFile.c_str(), "rb"));
        // Clears an exception left by an earlier operation, so only one raised during this
        // signature is rethrown.
        ClearCallbackError();
        p7 = SignContent(keys, content.get());
        // A token's own error says more than the generic text below.
        RethrowCallbackError();
    }
    if (!p7) {
        ReportCryptoError("PKCS7 file not generate ");
        return;
    }
    TPendingOutput output(outputFile);
    if (!output.Bio() || i2d_PKCS7_bio(output.Bio(), p7.get()) != 1 || !output.Commit())
        ReportCryptoError("Could not write to " + outputFile);
}

} // namespace

bool SignFileToPkcs7(const std::string& pkcs12File, const std::string& password,
                     const std::string& inputFile, const std::string& outputFile) {
    InitCryptoLibrary();
    CryptoErrors().CryptoFailed = false;
    auto keys = LoadPkcs12(pkcs12File, password);
    // In record mode a missing certificate, or any earlier report, sets CryptoFailed and skips
    // signing.
    if (!keys->Certificate)
        ReportCryptoError("Could not read certificate from " + pkcs12File);
    if (!CryptoErrors().CryptoFailed)
        SignWithKeys(*keys, inputFile, outputFile);
    return !CryptoErrors().CryptoFailed;
}

bool SignFileWithKeys(const TCertificateKeys& keys, const std::string& inputFile,
                      const std::string& outputFile) {
    InitCryptoLibrary();
    CryptoErrors().CryptoFailed = false;
    SignWithKeys(keys, inputFile, outputFile);
    return !CryptoErrors().CryptoFailed;
}

PKCS7Ptr LoadPkcs7File(const std::string& pkcs7File) {
    PKCS7Ptr p7;
    BIOPtr file(BIO_new_file(pkcs7File.c_str(), "rb"));
    if (file)
        p7.reset(d2i_PKCS7_bio(file.get(), nullptr));
    if (!p7)
        ReportCryptoError("Error loading the PKCS7 object from a file " + pkcs7File);
    return p7;
}

namespace {

// VerifyPkcs7File's check with extract on a loaded file; CryptoFailed was cleared by the caller.
bool VerifyAndExtract(PKCS7* p7, const std::string& pkcs7File, const std::string& outputFile) {
    // The content goes to the pending file in pieces through a buffer of the piece size; the
    // file takes the output's name only once the signatures held.
    TPendingOutput output(outputFile);
    // Content written through this buffer filter reaches the file in chunks of
    // Pkcs7ExtractPieceSize bytes (160 KiB).
    BIOPtr pieces(BIO_new(BIO_f_buffer()));
    const bool writable = output.Bio() && pieces &&
                          BIO_set_write_buffer_size(pieces.get(), Pkcs7ExtractPieceSize) == 1;
    if (writable)
        BIO_push(pieces.get(), output.Bio());
    // When no writable output exists, the signatures are still checked with the content discarded,
    // and "Could not write" is reported afterwards.
    const bool verified = PKCS7_verify(p7, nullptr, nullptr, nullptr,
                                       writable ? pieces.get() : nullptr, VerifyFlags) == 1;
    // Flushing pushes the last, partly filled buffer down to the file.
    const bool flushed = writable && BIO_flush(pieces.get()) == 1;
    // The filter must be popped before pieces is freed: BIO_free_all would otherwise also free the
    // output's BIO, which TPendingOutput owns.
    if (writable)
        BIO_pop(pieces.get());
    // A signature failure is reported first. Without a commit, the destructor removes the pending
    // file, so no unverified content keeps the output's name.
    if (!verified)
        ReportCryptoError("Error signature in the PKCS7 file " + pkcs7File);
    else if (!flushed || !output.Commit())
        ReportCryptoError("Could not write to " + outputFile);
    return !CryptoErrors().CryptoFailed;
}

} // namespace

bool VerifyPkcs7File(const std::string& pkcs7File, const std::string& outputFile, bool extract) {
    InitCryptoLibrary();
    CryptoErrors().CryptoFailed = false;
    const PKCS7Ptr p7 = LoadPkcs7File(pkcs7File);
    if (!p7)
        return false;
    // Without extract, nothing is written and outputFile is not used.
    if (!extract) {
        if (PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, nullptr, VerifyFlags) != 1)
            ReportCryptoError("Error signature in the PKCS7 file " + pkcs7File);
        return !CryptoErrors().CryptoFailed;
    }
    return VerifyAndExtract(p7.get(), pkcs7File, outputFile);
}

int VerifyPkcs7FileAndChain(const std::string& pkcs7File, const std::string& outputFile, X509_STORE* store,
                            bool& signatures) {
    // Set false first, so every early return leaves it false.
    signatures = false;
    InitCryptoLibrary();
    CryptoErrors().CryptoFailed = false;
    const PKCS7Ptr p7 = LoadPkcs7File(pkcs7File);
    if (!p7)
        return ChainFailed;
    signatures = VerifyAndExtract(p7.get(), pkcs7File, outputFile);
    // The chain is checked only when the signatures held; otherwise the answer is ChainFailed.
    return signatures ? VerifyPkcs7SignerChain(p7.get(), store) : ChainFailed;
}

int VerifyPkcs7BytesAndChain(std::string_view der, const std::string& name, X509_STORE* store,
                             bool& signatures, std::string& content) {
    signatures = false;
    content.clear();
    InitCryptoLibrary();
    CryptoErrors().CryptoFailed = false;
    // BIO_new_mem_buf takes an int length, so larger input is reported as unloadable rather than
    // truncated.
    if (der.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
        ReportCryptoError("Error loading the PKCS7 object from a file " + name);
        return ChainFailed;
    }
    // A read-only memory BIO over der without a copy; der has to outlive `in`.
    BIOPtr in(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
    PKCS7Ptr p7;
    if (in)
        p7.reset(d2i_PKCS7_bio(in.get(), nullptr));
    if (!p7) {
        ReportCryptoError("Error loading the PKCS7 object from a file " + name);
        return ChainFailed;
    }
    BIOPtr out(BIO_new(BIO_s_mem()));
    if (!out || PKCS7_verify(p7.get(), nullptr, nullptr, nullptr, out.get(), VerifyFlags) != 1) {
        ReportCryptoError("Error signature in the PKCS7 file " + name);
        return ChainFailed;
    }
    char* bytes = nullptr;
    const long size = BIO_get_mem_data(out.get(), &bytes);
    // The memory BIO's data has no terminating NUL, so the size bounds the copy. Empty content may
    // come with a null pointer, which gives an empty string.
    content.assign(bytes ? bytes : "", size > 0 ? static_cast<std::size_t>(size) : 0);
    signatures = !CryptoErrors().CryptoFailed;
    return signatures ? VerifyPkcs7SignerChain(p7.get(), store) : ChainFailed;
}

std::string Pkcs7Digest() {
    std::lock_guard<std::mutex> lock(digestMutex);
    return digestName;
}

// The providers are loaded before the lookup. An unknown name returns before the lock and keeps
// the old digest.
bool SetPkcs7Digest(const std::string& name) {
    InitCryptoLibrary();
    if (!EVP_get_digestbyname(name.c_str()))
        return false;
    std::lock_guard<std::mutex> lock(digestMutex);
    digestName = name;
    return true;
}

} // namespace eqir
