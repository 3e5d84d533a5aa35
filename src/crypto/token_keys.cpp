// The RSA method interface is deprecated in OpenSSL 3; it stays in this one file, behind
// MakeTokenBackedKeys, so that a provider can take its place later.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "crypto/token_keys.h"

#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "crypto/token_names.h"

#include <openssl/err.h>

#include <cstdio>
#include <mutex>

namespace eqir {
namespace {

using Lock = std::lock_guard<std::recursive_mutex>;

// This is the free callback of the ex-data slot, run when the RSA key is freed. The selection copy
// attached in MakeTokenBackedKeys is therefore deleted together with its key.
void FreeSelection(void*, void* data, CRYPTO_EX_DATA*, int, long, void*) {
    delete static_cast<TTokenSelection*>(data);
}

// The index is allocated once, on first use, by a static initialiser. Every token-backed key keeps
// its selection at this index.
int SelectionIndex() {
    static const int index = RSA_get_ex_new_index(0, nullptr, nullptr, nullptr, FreeSelection);
    return index;
}

// Answers the selection attached to a token-backed key, or null for a null key or a key with no
// selection attached.
TTokenSelection* SelectionOf(RSA* rsa) {
    return rsa ? static_cast<TTokenSelection*>(RSA_get_ex_data(rsa, SelectionIndex())) : nullptr;
}

void Report(CK_RV rv, const char* text, std::initializer_list<unsigned long> numbers = {}) {
    ReportPkcs11Error(rv, Pkcs11ErrorText(text, rv, numbers));
}

// Runs one method entry inside OpenSSL: an exception is kept for the caller of OpenSSL and
// its text put on OpenSSL's error queue, never thrown through OpenSSL's frames.
template <typename Operation> int Guarded(Operation operation) {
    // Both last-error texts are emptied first, so a failure reports only what this operation
    // recorded. On a negative result the PKCS#11 text goes on OpenSSL's queue, or the crypto text
    // when the PKCS#11 text is empty.
    try {
        Pkcs11Errors().Pkcs11LastError.clear();
        CryptoErrors().CryptoLastError.clear();
        const int result = operation();
        if (result < 0) {
            std::string text = Pkcs11Errors().Pkcs11LastError;
            if (text.empty())
                text = CryptoErrors().CryptoLastError;
            ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", text.c_str());
        }
        return result;
    } catch (const std::exception& e) {
        // The exception is kept for the code that called into OpenSSL, and OpenSSL sees only a
        // plain -1 failure.
        KeepCallbackError(std::current_exception());
        ERR_raise_data(ERR_LIB_USER, ERR_R_OPERATION_FAIL, "%s", e.what());
        return -1;
    }
}

// Wipes the key's own PIN. The shared selection's PIN is cleared too, but only while that
// selection still names the same slot and key id, so a selection made since for another key keeps
// its PIN.
void ForgetPin(TTokenSelection& selection) {
    selection.Pin.Clear();
    const TTokenSelection current = SelectedToken();
    if (current.Slot == selection.Slot && current.KeyId == selection.KeyId)
        ClearTokenPin();
}

// Makes one signature: opens a session on the key's slot, logs in with the key's PIN, finds the
// RSA private key by CKA_ID and signs `from` into `to`. Answers the signature length, or -1 after
// reporting. The session's destructor closes it on every return, logging out first when it logged
// in.
int SignOnToken(TTokenSelection& selection, int length, const unsigned char* from,
                unsigned char* to, int outputSize, int padding) {
    // TokenMutex is held for the whole signature. Because the mutex is recursive, a thread that
    // already holds it can still call in.
    Lock lock(TokenMutex());
    TTokenSession session(Pkcs11Functions());
    const CK_RV opened = session.Open(selection.Slot);
    if (opened != CKR_OK) {
        Report(opened,
               "C_OpenSession(slot %d, CKF_SERIAL_SESSION, nil, nil, hSession) failed (rv - %xh)",
               {selection.Slot});
        return -1;
    }
    // An empty PIN is refused here, so no login is attempted with it.
    if (selection.Pin.Empty()) {
        session.Close();
        ReportPkcs11Error(CKR_OK,
                          "C_Login(hSession, CKU_USER, pin, len) failed - not assigned pin");
        return -1;
    }
    const CK_RV loggedIn = session.Login(selection.Pin);
    // A refused PIN is wiped, so later signatures with this key fail as "not assigned pin" instead
    // of presenting the same PIN again.
    if (loggedIn != CKR_OK) {
        ForgetPin(selection);
        session.Close();
        Report(loggedIn, "C_Login(hSession, CKU_USER, pin, len) failed (rv - %xh)");
        return -1;
    }
    CK_OBJECT_CLASS keyClass = CKO_PRIVATE_KEY;
    CK_KEY_TYPE keyType = CKK_RSA;
    // Matches RSA private keys whose CKA_ID equals the key id bytes; only the first key found is
    // used.
    CK_ATTRIBUTE search[] = {
        {CKA_CLASS, &keyClass, sizeof keyClass},
        {CKA_KEY_TYPE, &keyType, sizeof keyType},
        {CKA_ID, selection.KeyId.data(), selection.KeyId.size()},
    };
    std::vector<CK_OBJECT_HANDLE> keys;
    // FindTokenObjects has already reported this failure.
    if (FindTokenObjects(session, search, 3, keys) != CKR_OK)
        return -1;
    if (keys.empty()) {
        ReportPkcs11Error(CKR_OK, "not found private key(s)");
        return -1;
    }
    // RSA_PKCS1_PADDING maps to CKM_RSA_PKCS, where the token applies PKCS#1 padding, and
    // RSA_NO_PADDING maps to raw CKM_RSA_X_509.
    CK_MECHANISM mechanism{CKM_RSA_PKCS, nullptr, 0};
    if (padding == RSA_NO_PADDING)
        mechanism.mechanism = CKM_RSA_X_509;
    else if (padding != RSA_PKCS1_PADDING) {
        // OpenSSL signs with these two only; anything else is refused before the token.
        Report(CKR_MECHANISM_INVALID, "C_SignInit(hSession, mechanism, hKey) failed (rv - %xh)");
        return -1;
    }
    CK_FUNCTION_LIST* f = Pkcs11Functions();
    CK_RV rv = f->C_SignInit(session.Handle(), &mechanism, keys.front());
    if (rv != CKR_OK) {
        Report(rv, "C_SignInit(hSession, mechanism, hKey) failed (rv - %xh)");
        return -1;
    }
    // The cast is needed because PKCS#11 takes a non-const input pointer.
    auto* source = const_cast<CK_BYTE*>(from);
    CK_ULONG signatureLength = 0;
    // The first call, with a null output, asks only for the length, which is checked against
    // outputSize before the second call writes into `to`. For a 2048-bit key outputSize is 256: a
    // reported length of 256 proceeds, while 257 becomes CKR_BUFFER_TOO_SMALL and nothing is
    // written.
    rv = f->C_Sign(session.Handle(), source, static_cast<CK_ULONG>(length), nullptr,
                   &signatureLength);
    if (rv == CKR_OK && signatureLength > static_cast<CK_ULONG>(outputSize))
        rv = CKR_BUFFER_TOO_SMALL;
    if (rv == CKR_OK)
        rv = f->C_Sign(session.Handle(), source, static_cast<CK_ULONG>(length), to,
                       &signatureLength);
    if (rv != CKR_OK) {
        Report(rv, "C_Sign(hSession, Source, %d, Dest, %d) failed (rv - %xh)",
               {static_cast<unsigned long>(length), signatureLength});
        return -1;
    }
    return static_cast<int>(signatureLength);
}

using RsaPublicOperation = int (*)(int, const unsigned char*, unsigned char*, RSA*, int);

int PublicOperation(RsaPublicOperation operation, const char* name, int length,
                    const unsigned char* from, unsigned char* to, RSA* rsa, int padding) {
    CryptoErrors().CryptoFailed = false;
    // The public operations do not use the key's own modulus. They read the certificate from the
    // token again by slot and key id, and the borrowed publicKey lives only as long as
    // `certificate` within this call.
    TTokenSelection* selection = SelectionOf(rsa);
    X509Ptr certificate =
        selection ? LoadTokenCertificateAt(selection->Slot, selection->KeyId) : nullptr;
    EVP_PKEY* key = certificate ? X509_get0_pubkey(certificate.get()) : nullptr;
    RSA* publicKey = key ? const_cast<RSA*>(EVP_PKEY_get0_RSA(key)) : nullptr;
    // This branch covers a missing selection (the key id text is then empty), a certificate that
    // is not found, and a key that is not RSA.
    if (!publicKey) {
        ReportCryptoError(
            "Could not found certificate key_id - " +
            TokenText(selection ? selection->KeyId : std::string(), MaxTokenTextLength));
        return -1;
    }
    const int result = operation(length, from, to, publicKey, padding);
    if (result < 0) {
        char text[256];
        std::snprintf(text, sizeof text, "error: %s(%d, %p, %p, rsa = %p, %d)", name, length,
                      static_cast<const void*>(from), static_cast<void*>(to),
                      static_cast<void*>(rsa), padding);
        ReportCryptoError(text);
    }
    return result;
}

int MethodPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                         int padding) {
    // Each method entry goes through Guarded, so no exception crosses OpenSSL's frames.
    return Guarded([&] { return TokenPrivateEncrypt(length, from, to, rsa, padding); });
}

int MethodPublicEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                        int padding) {
    return Guarded([&] { return TokenPublicEncrypt(length, from, to, rsa, padding); });
}

int MethodPublicDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                        int padding) {
    return Guarded([&] { return TokenPublicDecrypt(length, from, to, rsa, padding); });
}

// Init and finish have nothing to do here, because the selection is freed by the ex-data callback
// and not by finish.
int KeepKey(RSA*) {
    return 1;
}

const RSA_METHOD* TokenMethod() {
    // The method is built once and never freed, and every token-backed key shares it.
    static RSA_METHOD* method = [] {
        RSA_METHOD* m = RSA_meth_new("eqir PKCS#11 token key", 0);
        RSA_meth_set_pub_enc(m, MethodPublicEncrypt);
        RSA_meth_set_pub_dec(m, MethodPublicDecrypt);
        RSA_meth_set_priv_enc(m, MethodPrivateEncrypt);
        // Nothing is decrypted with a token key; the entry signs as the original system did.
        RSA_meth_set_priv_dec(m, MethodPrivateEncrypt);
        RSA_meth_set_init(m, KeepKey);
        RSA_meth_set_finish(m, KeepKey);
        return m;
    }();
    return method;
}

} // namespace

int TokenPrivateEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                        int padding) {
    TTokenSelection* selection = SelectionOf(rsa);
    if (!selection) {
        ReportPkcs11Error(CKR_KEY_HANDLE_INVALID, "not found private key(s)");
        return -1;
    }
    // RSA_size bounds the output. Its value is the modulus size copied from the certificate, so it
    // matches the token key's signature length.
    return SignOnToken(*selection, length, from, to, RSA_size(rsa), padding);
}

int TokenPublicEncrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                       int padding) {
    return PublicOperation(RSA_public_encrypt, "rsa_pkcs11_public_encrypt", length, from, to, rsa,
                           padding);
}

int TokenPublicDecrypt(int length, const unsigned char* from, unsigned char* to, RSA* rsa,
                       int padding) {
    return PublicOperation(RSA_public_decrypt, "rsa_pkcs11_public_decrypt", length, from, to, rsa,
                           padding);
}

std::unique_ptr<TCertificateKeys> MakeTokenBackedKeys() {
    // The key is built from a copy of the current selection, so a later selection or ClearTokenPin
    // does not change the slot, key id or PIN this key uses.
    return MakeTokenBackedKeys(SelectedToken());
}

std::unique_ptr<TCertificateKeys> MakeTokenBackedKeys(const TTokenSelection& selection) {
    InitCryptoLibrary();
    auto keys = NewCertificateKeys();
    X509Ptr certificate = LoadTokenCertificateAt(selection.Slot, selection.KeyId);
    if (!certificate)
        return keys;
    // PublicKey holds its own reference from X509_get_pubkey and stays valid after the certificate
    // moves into the record.
    keys->PublicKey.reset(X509_get_pubkey(certificate.get()));
    keys->Certificate = std::move(certificate);
    const RSA* publicRsa = keys->PublicKey ? EVP_PKEY_get0_RSA(keys->PublicKey.get()) : nullptr;
    if (!publicRsa)
        return keys;
    RSA* rsa = RSA_new();
    if (!rsa)
        return keys;
    // The token key receives copies of the certificate's modulus and exponent and no private part.
    // Its size and public values therefore come from the certificate, while private operations go
    // through the method.
    BIGNUM* n = BN_dup(RSA_get0_n(publicRsa));
    BIGNUM* e = BN_dup(RSA_get0_e(publicRsa));
    // `owned` keeps the selection until it is attached as ex-data. After release it belongs to the
    // key and is freed by FreeSelection.
    auto owned = std::make_unique<TTokenSelection>(selection);
    if (!n || !e || RSA_set0_key(rsa, n, e, nullptr) != 1 ||
        RSA_set_ex_data(rsa, SelectionIndex(), owned.get()) != 1) {
        BN_free(n);
        BN_free(e);
        RSA_free(rsa);
        return keys;
    }
    owned.release();
    // The method is set only after the selection is attached, because its entries look the
    // selection up.
    RSA_set_method(rsa, TokenMethod());
    EVPKeyPtr key(EVP_PKEY_new());
    if (!key || EVP_PKEY_assign_RSA(key.get(), rsa) != 1) {
        RSA_free(rsa);
        return keys;
    }
    // PrivateKey is set only when every step succeeded; any earlier return leaves the record
    // holding only what had been filled by then.
    keys->PrivateKey = std::move(key);
    return keys;
}

} // namespace eqir
