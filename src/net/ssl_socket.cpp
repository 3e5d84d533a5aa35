/*
 * Runs TLS per connection. StartSSL copies the settings into a TConnectionTLS, attaches it to the
 * SSL object and runs the Asio handshake. During the handshake, SSLInfoCallback records state
 * changes and SSLVerifyServerCallback checks the peer certificate itself: its dates, its host and
 * its chain against the CA folder. Connections made with explicit socket settings share one cached
 * trust store. After the handshake returns, FireTransitions replays the recorded states as events
 * on the calling thread, so handlers never run inside OpenSSL. TTcpListener accepts plain IPv4
 * connections and hands each descriptor to a socket's Asio core.
 */
#include "net/ssl_socket.h"

#include "crypto/certificate_dates.h"
#include "crypto/trust_store.h"
#include "foundation/logger.h"
#include "net/detail/socket_core.h"
#include "net/detail/tls_state.h"

#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

namespace eqir {

namespace {

/// Signature algorithms for a key that can only make PKCS#1 v1.5 signatures; the ECDSA ones
/// stay so servers with EC certificates still work.
constexpr const char* Pkcs1SignatureAlgorithms =
    "RSA+SHA256:RSA+SHA384:RSA+SHA512:ECDSA+SHA256:ECDSA+SHA384:ECDSA+SHA512";

// Reads the slot that StartSSL fills; this gives null for a null SSL or one that never got a
// connection state.
TConnectionTLS* StateOf(const SSL* ssl) {
    return ssl == nullptr ? nullptr
                          : static_cast<TConnectionTLS*>(SSL_get_ex_data(ssl, TLSStateIndex()));
}

/// Dates present, well-formed, and now between them; a malformed date is a bad date.
bool DatesValid(X509* cert) {
    try {
        // Any result other than CertificateValid, and any exception, count as bad dates.
        return CheckCertificateDates(cert) == CertificateValid;
    } catch (const std::exception&) {
        return false;
    }
}

/// The trust store of the CA folder: the connection's shared one (read on first use), else
/// read for this verification alone.
X509StorePtr TrustStoreOf(TConnectionTLS& state, const std::string& folder) {
    // Without a shared cache, which is the case for process settings, the folder is read again for
    // each verification.
    if (!state.Trust) {
        return LoadTrustStore(folder);
    }
    TTrustCache& cache = *state.Trust;
    std::lock_guard lock(cache.Mutex);
    // The cache is read again when the folder differs from the one it holds, so changed settings
    // never verify against an old store.
    if (!cache.Store || cache.Folder != folder) {
        cache.Store = LoadTrustStore(folder);
        cache.Folder = folder;
        // A failed load leaves Store empty while Folder is already updated, so the next
        // verification tries the load again.
        if (!cache.Store) {
            return {};
        }
    }
    // The returned owner gets its own reference, so a later reload for another folder cannot free
    // the store while this chain is being built.
    X509_STORE_up_ref(cache.Store.get());
    return X509StorePtr(cache.Store.get());
}

/// Chain of the leaf (with the peer's intermediates) against the CA folder; answers the
/// OpenSSL verification error (X509_V_OK when it chains).
int VerifyAgainstFolder(TConnectionTLS& state, X509* leaf, STACK_OF(X509) * untrusted,
                        const std::string& folder, const char* purpose) {
    X509StorePtr store = TrustStoreOf(state, folder);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    // Starts as a failure, so a missing context, a missing store or a failed init all refuse the
    // chain.
    int error = X509_V_ERR_UNSPECIFIED;
    if (ctx != nullptr && store && X509_STORE_CTX_init(ctx, store.get(), leaf, untrusted) == 1) {
        X509_STORE_CTX_set_default(ctx, purpose);
        error = X509_verify_cert(ctx) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx);
        if (error == X509_V_OK) {
            error = X509_STORE_CTX_get_error(ctx);
        }
    }
    X509_STORE_CTX_free(ctx);
    // Clears whatever this verification queued, so it is not appended to StartSSL's failure text.
    ERR_clear_error();
    return error;
}

bool HostMatches(X509* leaf, const std::string& host) {
    if (host.empty()) {
        return false;
    }
    // The buffer is sized for an IPv6 address. An IP literal is matched against the certificate's
    // IP entries, and any other host goes through X509_check_host.
    unsigned char address[16];
    if (inet_pton(AF_INET, host.c_str(), address) == 1 ||
        inet_pton(AF_INET6, host.c_str(), address) == 1) {
        return X509_check_ip_asc(leaf, host.c_str(), 0) == 1;
    }
    return X509_check_host(leaf, host.data(), host.size(), 0, nullptr) == 1;
}

// Records the reason on the connection and on the thread, sets the OpenSSL error, and returns 0 so
// the handshake fails.
int Refuse(TConnectionTLS& state, X509_STORE_CTX* store, int verdict, int error) {
    state.Verdict = verdict;
    SetSSLLastError(verdict);
    X509_STORE_CTX_set_error(store, error);
    return 0;
}

} // namespace

int TLSStateIndex() {
    // The index is allocated once for the process, on first use.
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
}

void SSLInfoCallback(const SSL* ssl, int where, int ret) {
    TConnectionTLS* state = StateOf(ssl);
    // Failed steps and callbacks outside StartSSL's handshake, such as during shutdown, are not
    // recorded.
    if (state == nullptr || ret <= 0 || !state->InHandshake) {
        return;
    }
    int next = state->State;
    if ((where & 0x1001) == 0x1001) {
        next = sslConnecting;
    }
    if ((where & 0x1002) == 0x1002) {
        next = sslConnected;
    }
    if ((where & 0x2001) == 0x2001) {
        next = sslAccepting;
    }
    if ((where & 0x2002) == 0x2002) {
        next = sslAccepted;
    }
    if ((where & 0x4008) == 0x4008 && ret > 512) {
        state->FatalAlertWritten = true;
    }
    // Only a change of state is appended, so repeated loop callbacks in one state give one event.
    if (next != state->State) {
        state->State = next;
        state->Transitions.push_back(next);
    }
}

// A return of 0 fails the handshake.
int SSLVerifyServerCallback(X509_STORE_CTX* store, void*) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    TConnectionTLS* state = StateOf(ssl);
    X509* leaf = X509_STORE_CTX_get0_cert(store);
    if (state == nullptr || leaf == nullptr) {
        return 0;
    }
    const TSSLConnectionSettings& settings = state->Settings;
    // On the accepting side, an empty CA folder accepts any client certificate.
    if (state->Server) {
        // A client certificate: chained to the CA folder when one is given.
        if (settings.CADir.empty()) {
            return 1;
        }
        int error = VerifyAgainstFolder(*state, leaf, X509_STORE_CTX_get0_untrusted(store),
                                        settings.CADir, "ssl_client");
        X509_STORE_CTX_set_error(store, error);
        return error == X509_V_OK ? 1 : 0;
    }
    // With checking off, every certificate is accepted; StartSSL then logs the warning.
    if (!settings.VerifyServer) {
        state->VerifyWarning = true;
        return 1;
    }
    // The first failing check sets the verdict, so an expired certificate reports dates even when
    // it is also untrusted or issued for another host.
    if (!DatesValid(leaf)) {
        return Refuse(*state, store, SSLErrorCertificateDates, X509_V_ERR_CERT_HAS_EXPIRED);
    }
    if (!HostMatches(leaf, HostNameOfURL(settings.ServerURL))) {
        return Refuse(*state, store, SSLErrorHostMismatch, X509_V_ERR_HOSTNAME_MISMATCH);
    }
    int error = VerifyAgainstFolder(*state, leaf, X509_STORE_CTX_get0_untrusted(store),
                                    settings.CADir, "ssl_server");
    // Date errors found anywhere in the chain also give the dates verdict; every other chain error
    // gives SSLErrorUntrusted.
    switch (error) {
    case X509_V_OK:
        state->Verdict = 0;
        return 1;
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CERT_NOT_BEFORE_FIELD:
    case X509_V_ERR_ERROR_IN_CERT_NOT_AFTER_FIELD:
        return Refuse(*state, store, SSLErrorCertificateDates, error);
    default:
        return Refuse(*state, store, SSLErrorUntrusted, error);
    }
}

TSSLSocket::TSSLSocket() = default;

// InternalClose runs only for a socket that is still open; in the destructor the call reaches this
// class's own version.
TSSLSocket::~TSSLSocket() {
    if (State() != wsClosed) {
        InternalClose();
    }
}

void TSSLSocket::SetConnectionSettings(TSSLConnectionSettings settings) {
    settings_ = std::move(settings);
    haveSettings_ = true;
    // The old cache is dropped so the new CA folder starts fresh; running connections keep theirs
    // through their own shared pointer.
    trust_.reset();
}

void TSSLSocket::ClearConnectionSettings() {
    settings_ = {};
    haveSettings_ = false;
    trust_.reset();
}

void TSSLSocket::TriggerSSLSessionConnecting(std::uint16_t error) {
    if (OnSSLSessionConnecting) {
        OnSSLSessionConnecting(*this, error);
    }
}

void TSSLSocket::TriggerSSLSessionConnected(std::uint16_t error) {
    if (OnSSLSessionConnected) {
        OnSSLSessionConnected(*this, error);
    }
}

void TSSLSocket::TriggerSSLSessionAccepted(std::uint16_t error) {
    if (OnSSLSessionAccepted) {
        OnSSLSessionAccepted(*this, error);
    }
}

void TSSLSocket::TriggerSessionConnected(std::uint16_t error) {
    // Cleared before the base class fires its events, so a failure from an earlier connection is
    // never seen for this one.
    handshakeFailed_ = false;
    TTunnelProxySocket::TriggerSessionConnected(error);
    if (!AutoSSL || TunnelState == 1) {
        return;
    }
    if (error != 0) {
        // The handshake never starts; its event still tells the failure.
        TriggerSSLSessionConnected(error);
        return;
    }
    StartSSLClient();
}

std::string TSSLSocket::NegotiatedVersion() const {
    auto& core = const_cast<TSSLSocket*>(this)->Core();
    return SSLActive() && core.Tls ? SSL_get_version(core.Tls->native_handle()) : "";
}

TX509Ptr TSSLSocket::PeerCertificate() const {
    auto& core = const_cast<TSSLSocket*>(this)->Core();
    if (!core.Tls) {
        return {};
    }
    // SSL_get1_peer_certificate returns a new reference, which the owner frees. This works as long
    // as a stream exists, and failure and close both remove it.
    X509* cert = SSL_get1_peer_certificate(core.Tls->native_handle());
    return cert == nullptr ? TX509Ptr() : TX509Ptr(cert, X509_free);
}

int TSSLSocket::StartSSLClient() {
    return StartSSL(false);
}

int TSSLSocket::StartSSLServer() {
    return StartSSL(true);
}

// sslState_ follows each recorded step in turn; sslAccepting changes the state but fires no event.
void TSSLSocket::FireTransitions() {
    TConnectionTLS& state = *Core().TlsState;
    for (int next : state.Transitions) {
        sslState_ = static_cast<TSSLSocketState>(next);
        if (next == sslConnecting) {
            TriggerSSLSessionConnecting(0);
        } else if (next == sslConnected) {
            TriggerSSLSessionConnected(0);
        } else if (next == sslAccepted) {
            TriggerSSLSessionAccepted(0);
        }
    }
    // Cleared so the next handshake does not replay these steps.
    state.Transitions.clear();
}

int TSSLSocket::StartSSL(bool server) {
    SetSSLLastError(0);
    verdict_ = 0;
    handshakeFailed_ = false;
    openSSLErrors_.clear();
    TSocketCore& core = Core();
    // The stream is reset before the context because it refers to *AsioContext.
    core.Tls.reset();
    core.AsioContext.reset();
    auto state = std::make_unique<TConnectionTLS>();
    // This copy is taken now, so changing the settings later affects only later handshakes.
    state->Settings = haveSettings_ ? settings_ : TSSLConnectionSettings::FromProcess();
    if (haveSettings_) {
        // Every connection of these settings verifies against the folder read once.
        if (!trust_) {
            trust_ = std::make_shared<TTrustCache>();
        }
        state->Trust = trust_;
    }
    state->Server = server;
    if (!state->Settings.Context) {
        openSSLErrors_ = "no TLS context";
        SetLastError(SocketErrorAborted);
        handshakeFailed_ = true;
        TriggerSSLSessionConnected(SocketErrorAborted);
        Close();
        return SocketErrorAborted;
    }
    SSL_CTX* ctx = state->Settings.Context->Handle();
    // The Asio context frees the handle it is given, so the extra reference keeps the
    // TSSLContext's own reference alive.
    SSL_CTX_up_ref(ctx);
    core.AsioContext = std::make_unique<asio::ssl::context>(ctx);
    core.Tls = std::make_unique<asio::ssl::stream<tcp::socket&>>(core.Socket, *core.AsioContext);
    SSL* ssl = core.Tls->native_handle();
    // The pointer stays valid after the unique_ptr moves into core.TlsState, because a move keeps
    // the object's address.
    SSL_set_ex_data(ssl, TLSStateIndex(), state.get());
    const TTLSCredentials& own = state->Settings.Client;
    // Credentials are used only when both the certificate and the key are present.
    if (own.Certificate && own.Key) {
        SSL_use_certificate(ssl, own.Certificate.get());
        SSL_use_PrivateKey(ssl, own.Key.get());
        if (own.Pkcs1Only) {
            SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
            SSL_set1_sigalgs_list(ssl, Pkcs1SignatureAlgorithms);
        }
    }
    // This overrides the context's SSL_VERIFY_PEER. With SSL_VERIFY_NONE no client certificate is
    // requested, so the callback's accepting branch does not run.
    if (server) {
        SSL_set_verify(ssl,
                       RequireClientCertificate ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT
                                                : SSL_VERIFY_NONE,
                       nullptr);
    } else {
        std::string host = HostNameOfURL(state->Settings.ServerURL);
        if (!host.empty()) {
            SSL_set_tlsext_host_name(ssl, host.c_str());
        }
    }
    // The info callback records states only while this flag is set.
    state->InHandshake = true;
    core.TlsState = std::move(state);
    TConnectionTLS& current = *core.TlsState;
    auto type = server ? asio::ssl::stream_base::server : asio::ssl::stream_base::client;
    TErrorCode ec = core.Run([&](auto handler) { core.Tls->async_handshake(type, handler); },
                             OperationDeadline());
    // The verify callback wrote the verdict into the connection state, which is why it is read
    // back here.
    current.InHandshake = false;
    verdict_ = current.Verdict;
    if (current.VerifyWarning) {
        DefaultLogger().Log(1, "TLS server certificate not checked (SSLVerify=0) for " +
                                   current.Settings.ServerURL);
        DebugDisplay("Warning: server certificate not checked (SSLVerify=0)\r\n");
    }
    if (ec) {
        openSSLErrors_ = ec.message();
        std::string queued = GetOpenSSLErrors();
        if (!queued.empty()) {
            openSSLErrors_ += (openSSLErrors_.empty() ? "" : "; ") + queued;
        }
        // TLS-level errors and a truncated stream become SocketErrorAborted; transport errors keep
        // their own code.
        std::uint16_t code = ec.category() == asio::error::get_ssl_category() ||
                                     ec == asio::ssl::error::stream_truncated
                                 ? SocketErrorAborted
                                 : SocketErrorCode(ec);
        if (code == SocketErrorOther) {
            code = SocketErrorAborted;
        }
        // The recorded steps fire before the failure event, so handlers see connecting before the
        // failure.
        FireTransitions();
        SetLastError(code);
        handshakeFailed_ = true;
        if (server) {
            TriggerSSLSessionAccepted(code);
        } else {
            TriggerSSLSessionConnected(code);
        }
        // The stream is dropped before Close, so InternalClose finds no stream and sends no
        // close_notify on a session that never opened.
        core.Tls.reset();
        Close();
        return code;
    }
    FireTransitions();
    return 0;
}

void TSSLSocket::InternalClose() {
    TSocketCore& core = Core();
    if (core.Tls && SSLActive()) {
        if (core.TlsState && !core.TlsState->Server) {
            // A client reads nothing after its close: it sends its close_notify and goes
            // without waiting for the server's, which added the server's turn to every close.
            SSL_set_shutdown(core.Tls->native_handle(), SSL_RECEIVED_SHUTDOWN);
        }
        // The shutdown waits until the operation deadline or SSLShutdownWait from now, whichever
        // comes first.
        auto deadline =
            std::min(OperationDeadline(), std::chrono::steady_clock::now() + SSLShutdownWait);
        core.Run([&](auto handler) { core.Tls->async_shutdown(handler); }, deadline);
    }
    // The base close runs first; then the stream, its context and the connection state are freed
    // in that order, because each one refers to the next.
    TTunnelProxySocket::InternalClose();
    core.Tls.reset();
    core.AsioContext.reset();
    core.TlsState.reset();
    sslState_ = sslClosed;
}

// TTcpListener: plain POSIX listening socket; accepted connections are handed to Asio.

struct TTcpListener::TImpl {
    // Fd is -1 until Listen succeeds. Closed is atomic because Close may run while another thread
    // waits in Accept.
    int Fd = -1;
    std::atomic<bool> Closed{false};
};

TTcpListener::TTcpListener() : impl_(std::make_unique<TImpl>()) {}

TTcpListener::~TTcpListener() {
    Close();
    if (impl_->Fd >= 0) {
        ::close(impl_->Fd);
    }
}

// Listens on IPv4 only. A bad address, bind or listen closes the descriptor before throwing.
unsigned short TTcpListener::Listen(const std::string& address, unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw ESocketException("listen: socket failed");
    }
    // SO_REUSEADDR lets the port be bound again while earlier connections on it are still closing.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    if (inet_pton(AF_INET, address.c_str(), &addr.sin_addr) != 1 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        throw ESocketException("listen: cannot listen on " + address + ":" + std::to_string(port));
    }
    // getsockname gives the port the system picked when port 0 was asked for.
    socklen_t size = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size);
    impl_->Fd = fd;
    return ntohs(addr.sin_port);
}

bool TTcpListener::Accept(TTunnelProxySocket& socket, std::chrono::milliseconds timeout) {
    if (impl_->Fd < 0 || impl_->Closed) {
        return false;
    }
    pollfd entry{impl_->Fd, POLLIN, 0};
    // Closed is checked again after poll, because Close's shutdown wakes a waiting poll.
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0 || impl_->Closed) {
        return false;
    }
    int fd = ::accept4(impl_->Fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    TErrorCode ec;
    // The Asio socket takes over the descriptor; if that fails, the descriptor is closed here
    // instead.
    socket.Core().Socket.assign(tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return false;
    }
    socket.Core().Socket.set_option(tcp::no_delay(true), ec);
    socket.state_ = wsConnected;
    return true;
}

void TTcpListener::Close() {
    // The exchange makes Close run only once. Shutdown wakes a waiting Accept without freeing the
    // descriptor number, and the destructor closes it.
    if (!impl_->Closed.exchange(true) && impl_->Fd >= 0) {
        ::shutdown(impl_->Fd, SHUT_RDWR);
    }
}

} // namespace eqir
