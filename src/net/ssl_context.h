#pragma once
/// The process's TLS context and the server-check settings, and the per-connection copy of
/// them that every handshake works with, so that two transmissions on two threads never verify
/// against each other's URL or CA folder or authenticate with each other's key.
///
/// Every method kind runs as TLS 1.2 or newer ("[General] TLSMinVersion") with OpenSSL's
/// default ciphers; the kind is kept so callers and stored settings read as before.

#include "crypto/crypto_errors.h" // GetOpenSSLErrors

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace eqir {

/// The method kinds a context is asked for.
enum TSSLMethodKind : std::uint8_t {
    SSLv2 = 0,
    SSLv3 = 1,
    SSLv23 = 2,
    TLSv1 = 3,
};

/// Reasons of a refused server certificate, as SSLLastError and a connection's verdict give them.
inline constexpr int SSLErrorCertificateDates = -30009;
inline constexpr int SSLErrorHostMismatch = -30011;
inline constexpr int SSLErrorUntrusted = -30012;

/// Shared owners of OpenSSL objects (up-referenced on copy in).
using TX509Ptr = std::shared_ptr<X509>;
using TPKeyPtr = std::shared_ptr<EVP_PKEY>;
TX509Ptr ShareX509(X509* cert);
TPKeyPtr SharePKey(EVP_PKEY* key);

/// A certificate with its private key: the client's for client authentication, a server's own.
struct TTLSCredentials {
    TX509Ptr Certificate;
    TPKeyPtr Key;
    /// The key cannot sign raw (a token without CKM_RSA_X_509): TLS 1.2 with PKCS#1 v1.5
    /// signatures only.
    bool Pkcs1Only = false;
};

/// One OpenSSL context of a method kind.
class TSSLContext {
public:
    /// Creates the OpenSSL context. Any kind other than 0 to 3 is taken as 0.
    explicit TSSLContext(int methodKind);
    ~TSSLContext();
    TSSLContext(const TSSLContext&) = delete;
    TSSLContext& operator=(const TSSLContext&) = delete;

    std::uint8_t MethodKind() const { return kind_; }
    SSL_CTX* Handle() const { return ctx_; }

    /// Makes the pair the client certificate and key of every later handshake on this
    /// context. The key may be a token-backed key; `pkcs1Only` as in TTLSCredentials.
    void UseCertificate(X509* certificate, EVP_PKEY* key, bool pkcs1Only = false);
    /// The pair given last (empty when none).
    TTLSCredentials ClientCredentials() const;

private:
    std::uint8_t kind_;
    SSL_CTX* ctx_ = nullptr;
    struct TState;
    std::unique_ptr<TState> state_;
};

/// Loads OpenSSL and creates the current context of kind SSLv3 when none exists. Answers
/// whether OpenSSL is ready; a second call changes nothing.
bool InitDefaultSSLContext();
/// As InitDefaultSSLContext, a new context taking its kind from the word: upper-cased and
/// looked up in "SSLV2 SSLV23 SSLV3": position 1 SSLv2, 7 SSLv23, anything else SSLv3.
bool InitSSLContext(std::string_view versionWord);
/// The kind InitSSLContext gives a word.
std::uint8_t SSLMethodKindOfWord(std::string_view versionWord);
/// Frees the current context (process end).
void FreeSSLContext();
/// The current context, empty before Init and after Free.
std::shared_ptr<TSSLContext> CurrentSSLContext();
/// Replaces the current context by a new one of the kind (the transmission's version setting);
/// connections still running keep the one they started with.
void ReplaceSSLContext(int methodKind);

// Server-check settings of the process. Each connection copies them when it starts.
bool SSLVerifyServer();
void SetSSLVerifyServer(bool verify);
std::string SSLServerURL();
void SetSSLServerURL(std::string url);
std::string SSLCADir();
void SetSSLCADir(std::string folder);
/// The reason of the last certificate refused on the calling thread, 0 when none.
int SSLLastError();
void SetSSLLastError(int code);

/// What one connection verifies against and authenticates with.
struct TSSLConnectionSettings {
    std::shared_ptr<TSSLContext> Context;
    std::string ServerURL;
    std::string CADir;
    bool VerifyServer = true;
    TTLSCredentials Client;

    /// A copy of the process-wide values taken now.
    static TSSLConnectionSettings FromProcess();
};

/// The Part-compatible host reduction: scheme, path and port removed, and with two or more
/// dots everything through the first dot removed.
std::string HostOfURL(std::string_view text);
/// The full host name of a URL (scheme, user, port and path removed; brackets of an IPv6
/// address removed); the host the certificate is checked against.
std::string HostNameOfURL(std::string_view url);

/// The lowest TLS version from "[General] TLSMinVersion" ("TLSv1.2" or "TLSv1.3"; default
/// and anything else TLS 1.2), as an OpenSSL version number.
int ConfiguredTLSMinVersion();

} // namespace eqir
