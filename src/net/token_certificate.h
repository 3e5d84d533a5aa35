#pragma once
/// TLS client authentication with the selected smart-card certificate: its token-backed key
/// becomes the context's client key, limited to TLS 1.2 with PKCS#1 signatures when the token
/// cannot make raw RSA signatures (TLS 1.3 and RSA-PSS need them).

#include "crypto/token_certificates.h"
#include "net/ssl_context.h"

namespace eqir {

/// Whether the token in the slot offers CKM_RSA_X_509; false when the module is not loaded or
/// the slot cannot be asked.
bool TokenSignsRaw(CK_SLOT_ID slot);

/// Builds the token-backed keys of the selection and makes them the context's client
/// certificate and key. False (and the context unchanged) when no certificate or RSA key could
/// be built.
bool UseTokenCertificate(TSSLContext& context, const TTokenSelection& selection);

} // namespace eqir
