#pragma once
// What a TLS connection keeps beside its OpenSSL object: its own copy of the settings, the
// verdict on the server certificate and the state changes seen during the handshake.

#include "crypto/openssl_ptr.h"
#include "net/ssl_context.h"

#include <openssl/ssl.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace eqir {

/// The CA folder read once for the connections of one socket's settings (settings set again
/// start a new one, so a run sees the folder as it was when the run began).
struct TTrustCache {
    std::mutex Mutex;
    std::string Folder;
    X509StorePtr Store;
};

struct TConnectionTLS {
    TSSLConnectionSettings Settings;
    /// Shared with the socket's other connections; none: the folder is read for this one.
    std::shared_ptr<TTrustCache> Trust;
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
