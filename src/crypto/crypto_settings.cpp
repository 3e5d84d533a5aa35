/*
 * Passes the configured module name and digest name to the PKCS#11 and PKCS#7 parts. It must run
 * before the module loads, because SetPkcs11ModuleName refuses a change while a module is loaded.
 */
#include "crypto/crypto_settings.h"

#include "crypto/pkcs11_module.h"
#include "crypto/pkcs7_files.h"
#include "foundation/config.h"
#include "foundation/logger.h"

namespace eqir {

void ReadCryptoSettings(const std::string& confFile) {
    SetPkcs11ModuleName(
        IniReadString(confFile, SectionPKCS11, KeyPkcs11Module, DefaultPkcs11ModuleName));
    const std::string digest = IniReadString(confFile, SectionSigning, KeyPkcs7Digest, "SHA256");
    if (!SetPkcs7Digest(digest))
        DefaultLogger().Log(1, "[Signing] Pkcs7Digest \"" + digest +
                                   "\" is not a known digest; SHA256 is used");
}

} // namespace eqir
