#pragma once
// What a TLS connection keeps beside its OpenSSL object: its own copy of the settings, the
// verdict on the server certificate and the state changes seen during the handshake.

#include "net/ssl_context.h"

#include <openssl/ssl.h>

#include <vector>

namespace eqir {

struct TConnectionTLS {
    TSSLConnectionSettings Settings;
    bool Server = false;
    bool InHandshake = false;
    int Verdict = 0;
    bool VerifyWarning = false;
    bool FatalAlertWritten = false;
    int State = 5; ///< a TSSLSocketState
    std::vector<int> Transitions;
};

/// The ex_data slot of an SSL object that points to its TConnectionTLS.
int TLSStateIndex();
/// OpenSSL callbacks installed on every context of the process.
void SSLInfoCallback(const SSL* ssl, int where, int ret);
int SSLVerifyServerCallback(X509_STORE_CTX* store, void* arg);

} // namespace eqir
