#pragma once
/// A softhsm2 token folder per test with the module set up for the token functions, and the
/// shared PKI's certificates and keys ready to load.

#include "crypto/crypto_errors.h"
#include "crypto/pkcs11_module.h"
#include "crypto/token_certificates.h"
#include "pki_fixture.h"
#include "support/crypto/softhsm_tokens.h"

#include <gtest/gtest.h>

namespace eqir::test {

class TokenTest : public ::testing::Test {
protected:
    static constexpr const char* Pin = "1234";
    /// "KEY1" as hex: key ids read back as text.
    static constexpr const char* KeyId = "4b455931";

    void SetUp() override { UseModule(SoftHsmModule()); }
    void TearDown() override {
        ShutdownPkcs11();
        Pkcs11Errors() = {};
        CryptoErrors() = {};
    }
    void UseModule(const std::string& module) {
        ShutdownPkcs11();
        ASSERT_TRUE(SetPkcs11ModuleName(module));
    }
    /// A token holding the certificate (and its key, with `withKey`) under KeyId.
    void TokenWith(const std::string& token, const std::string& certificate, bool withKey,
                   const std::string& id = KeyId) {
        hsm.InitToken(token, Pin);
        hsm.ImportCertificate(token, Pin, SharedPki().Pki.Der(certificate), id,
                              certificate + " label");
        if (withKey)
            hsm.ImportPrivateKey(token, Pin, SharedPki().Pki.KeyOf(certificate), id,
                                 certificate + " key");
    }

    TempDir dir;
    TSoftHsm hsm{dir.File("hsm")};
};

} // namespace eqir::test
