/*
 * Builds an OpenSSL store of trusted certificates from the .der files of a directory, and verifies
 * PKCS#7 signers and single certificates against it. Each file is read as one DER certificate or,
 * failing that, as a PKCS#7 bundle, and only certificates valid today are added. The PKCS#7 checks
 * reset CryptoErrors().LastChainError and install ChainCallback, which records the rejecting
 * error. ChainOf then maps that error to ChainValid, ChainDateProblem or ChainFailed.
 */
#include "crypto/trust_store.h"

#include "crypto/certificate_dates.h"
#include "crypto/crypto_errors.h"
#include "crypto/pkcs7_files.h"
#include "foundation/files.h"
#include "platform/exception.h"
#include "platform/string_list.h"

#include <openssl/err.h>

namespace eqir {
namespace {

// A date that cannot be converted counts as not valid and is not propagated.
bool ValidToday(const X509* certificate) {
    try {
        return CheckCertificateDates(certificate) == CertificateValid;
    } catch (const EConvertError&) {
        return false;
    }
}

void AddTrustFile(X509_STORE* store, const std::string& path) {
    BIOPtr file(BIO_new_file(path.c_str(), "rb"));
    if (!file)
        return;
    X509Ptr certificate(d2i_X509_bio(file.get(), nullptr));
    if (certificate) {
        if (ValidToday(certificate.get()))
            X509_STORE_add_cert(store, certificate.get());
        return;
    }
    // The file is rewound so the same bytes can be parsed again as PKCS#7 after the certificate
    // parse failed.
    if (BIO_reset(file.get()) != 0)
        return;
    PKCS7Ptr bundle(d2i_PKCS7_bio(file.get(), nullptr));
    if (!bundle)
        return;
    STACK_OF(X509)* certificates = nullptr;
    // Only the signed and signed-and-enveloped types carry a certificate list; a bundle of any
    // other type adds nothing.
    if (PKCS7_type_is_signed(bundle.get()))
        certificates = bundle->d.sign ? bundle->d.sign->cert : nullptr;
    else if (PKCS7_type_is_signedAndEnveloped(bundle.get()))
        certificates =
            bundle->d.signed_and_enveloped ? bundle->d.signed_and_enveloped->cert : nullptr;
    for (int i = 0; certificates && i < sk_X509_num(certificates); ++i) {
        X509* one = sk_X509_value(certificates, i);
        if (ValidToday(one))
            X509_STORE_add_cert(store, one);
    }
}

// Runs inside OpenSSL: plain code only, nothing may throw from here.
int ChainCallback(int ok, X509_STORE_CTX* context) {
    TCryptoErrorState& state = CryptoErrors();
    // A negative depth is recorded as a chain that is too long and is rejected.
    if (X509_STORE_CTX_get_error_depth(context) < 0) {
        state.LastChainError = X509_V_ERR_CERT_CHAIN_TOO_LONG;
        return 0;
    }
    const int error = X509_STORE_CTX_get_error(context);
    if (error == X509_V_OK)
        return ok;
    // A purpose error is cleared and accepted, so a certificate whose purpose does not match still
    // verifies.
    if (error == X509_V_ERR_INVALID_PURPOSE) {
        X509_STORE_CTX_set_error(context, X509_V_OK);
        return 1;
    }
    state.LastChainError = error;
    return 0;
}

int ChainOf(PKCS7* p7, X509_STORE* store, int flags) {
    if (!store)
        return ChainFailed;
    X509_STORE_set_verify_cb(store, ChainCallback);
    if (PKCS7_verify(p7, nullptr, store, nullptr, nullptr, flags) == 1)
        return ChainValid;
    // LastChainError holds the error the callback rejected last. It stays 0 when PKCS7_verify
    // fails outside the chain, for example on the signature, and that case answers ChainFailed.
    switch (CryptoErrors().LastChainError) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return ChainDateProblem;
    default:
        return ChainFailed;
    }
}

} // namespace

X509StorePtr LoadTrustStore(const std::string& caDir) {
    InitCryptoLibrary();
    X509StorePtr store(X509_STORE_new());
    if (!store)
        return store;
    TStringList files;
    if (!caDir.empty())
        ListFilesByMask("*.der", ExcludeTrailingSlash(caDir), files);
    for (int i = 0; i < files.Count(); ++i)
        AddTrustFile(store.get(), files[i]);
    // Drops the errors OpenSSL queued for files that did not parse, so they do not show up in a
    // later operation.
    ERR_clear_error();
    return store;
}

int VerifyPkcs7Chain(const std::string& pkcs7File, const std::string& caDir) {
    const X509StorePtr store = LoadTrustStore(caDir);
    InitCryptoLibrary();
    CryptoErrors().LastChainError = 0;
    const PKCS7Ptr p7 = LoadPkcs7File(pkcs7File);
    return p7 ? ChainOf(p7.get(), store.get(), PKCS7_BINARY) : ChainFailed;
}

int VerifyPkcs7SignerChain(PKCS7* p7, X509_STORE* store) {
    InitCryptoLibrary();
    CryptoErrors().LastChainError = 0;
    // PKCS7_NOSIGS checks the signer's chain without checking the signature itself.
    return p7 ? ChainOf(p7, store, PKCS7_BINARY | PKCS7_NOSIGS) : ChainFailed;
}

int VerifyCertificateChain(X509* certificate, const std::string& caDir) {
    X509StorePtr store = LoadTrustStore(caDir);
    X509StoreCtxPtr context(X509_STORE_CTX_new());
    // This store has no ChainCallback installed, so purpose errors are not waived here; the
    // function answers 0 when setup fails, otherwise X509_verify_cert's result.
    if (!store || !context || !certificate ||
        X509_STORE_CTX_init(context.get(), store.get(), certificate, nullptr) != 1)
        return 0;
    return X509_verify_cert(context.get());
}

} // namespace eqir
