#pragma once
/// Switches the calling thread's crypto and token error reporting to recording for one scope
/// and back: the signing operations answer results, never exceptions.

#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"

namespace eqir {

class TRecordedCryptoErrors {
public:
    /// Starts from a clean state: no failure, no last text, no last return value.
    TRecordedCryptoErrors()
        : raiseCrypto_(CryptoErrors().RaiseCryptoErrors),
          raisePkcs11_(Pkcs11Errors().RaisePkcs11Errors) {
        CryptoErrors() = TCryptoErrorState{};
        Pkcs11Errors() = TPkcs11ErrorState{};
        CryptoErrors().RaiseCryptoErrors = false;
        Pkcs11Errors().RaisePkcs11Errors = false;
        ClearCallbackError();
    }
    ~TRecordedCryptoErrors() {
        CryptoErrors().RaiseCryptoErrors = raiseCrypto_;
        Pkcs11Errors().RaisePkcs11Errors = raisePkcs11_;
    }
    TRecordedCryptoErrors(const TRecordedCryptoErrors&) = delete;
    TRecordedCryptoErrors& operator=(const TRecordedCryptoErrors&) = delete;

private:
    bool raiseCrypto_;
    bool raisePkcs11_;
};

} // namespace eqir
