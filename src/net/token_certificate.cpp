/*
 * Lets a TLS context authenticate with a smart-card certificate. UseTokenCertificate builds the
 * token-backed keys for the selection and installs them, telling the context whether the token
 * lacks raw RSA signing so that it can limit itself.
 */
#include "net/token_certificate.h"

#include "crypto/pkcs11_module.h"
#include "crypto/token_keys.h"

#include <vector>

namespace eqir {

bool TokenSignsRaw(CK_SLOT_ID slot) {
    // Holds the token lock across both mechanism-list calls.
    std::lock_guard lock(TokenMutex());
    CK_FUNCTION_LIST* functions = Pkcs11Functions();
    if (functions == nullptr) {
        return false;
    }
    CK_ULONG count = 0;
    // The first call, with a null list, only reports how many mechanisms there are.
    if (functions->C_GetMechanismList(slot, nullptr, &count) != CKR_OK || count == 0) {
        return false;
    }
    std::vector<CK_MECHANISM_TYPE> mechanisms(count);
    if (functions->C_GetMechanismList(slot, mechanisms.data(), &count) != CKR_OK) {
        return false;
    }
    // The second call can report fewer entries than the first, so the vector is trimmed to that
    // count.
    mechanisms.resize(count);
    for (CK_MECHANISM_TYPE mechanism : mechanisms) {
        if (mechanism == CKM_RSA_X_509) {
            return true;
        }
    }
    return false;
}

bool UseTokenCertificate(TSSLContext& context, const TTokenSelection& selection) {
    std::unique_ptr<TCertificateKeys> keys = MakeTokenBackedKeys(selection);
    if (!keys || !keys->Certificate || !keys->PrivateKey) {
        return false;
    }
    context.UseCertificate(keys->Certificate.get(), keys->PrivateKey.get(),
                           !TokenSignsRaw(selection.Slot));
    return true;
}

} // namespace eqir
