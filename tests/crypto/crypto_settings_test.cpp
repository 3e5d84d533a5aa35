/*
 * Checks that ReadCryptoSettings takes the PKCS#11 module path and the PKCS#7 digest from a
 * configuration file, keeping the defaults for anything missing or not recognised.
 */
#include "crypto/crypto_settings.h"

#include "crypto/pkcs11_module.h"
#include "crypto/pkcs7_files.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>

namespace eqir {
namespace {

class CryptoSettingsTest : public ::testing::Test {
protected:
    // Both settings are process-wide, so they are put back to their defaults for later tests.
    void TearDown() override {
        SetPkcs7Digest("SHA256");
        SetPkcs11ModuleName(DefaultPkcs11ModuleName);
    }
    test::TempDir dir;
};

TEST_F(CryptoSettingsTest, ReadsTheModuleAndTheDigest) {
    const struct {
        const char* Name;
        const char* Conf;
        const char* Module;
        const char* Digest;
    } cases[] = {
        {"nothing set", "[General]\r\n", "aetpkss1.dll", "SHA256"},
        {"both set",
         "[PKCS11]\r\nModule=/usr/lib/card/libcard.so\r\n[Signing]\r\nPkcs7Digest=SHA1\r\n",
         "/usr/lib/card/libcard.so", "SHA1"},
        {"unknown digest keeps SHA-256", "[Signing]\r\nPkcs7Digest=CRC32\r\n", "aetpkss1.dll",
         "SHA256"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The digest is reset for each case, since the second case leaves SHA1 behind.
        SetPkcs7Digest("SHA256");
        ReadCryptoSettings(dir.Write("eqir3-server.conf", c.Conf));
        EXPECT_EQ(Pkcs11ModuleName(), c.Module);
        EXPECT_EQ(Pkcs7Digest(), c.Digest);
    }
}

} // namespace
} // namespace eqir
