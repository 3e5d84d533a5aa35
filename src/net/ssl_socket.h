#pragma once
/// TLS over a (possibly tunnelled) socket: the client handshake starts by itself once the
/// connection, or the proxy tunnel's "200", is ready, so no TLS byte goes to a proxy before
/// it opened the tunnel. Each connection verifies with its own copy of the settings.

#include "net/ssl_context.h"
#include "net/tunnel_proxy_socket.h"

#include <chrono>
#include <string>

namespace eqir {

struct TTrustCache;

enum TSSLSocketState {
    sslInvalidState,
    sslConnecting,
    sslConnected,
    sslAccepting,
    sslAccepted,
    sslClosed,
};

/// Bound of the close_notify exchange when a TLS connection closes (a client only sends its
/// own close_notify; the accepting side also waits for the client's).
inline constexpr std::chrono::milliseconds SSLShutdownWait{500};

class TSSLSocket : public TTunnelProxySocket {
public:
    TSSLSocket();
    ~TSSLSocket() override;

    TSSLSocketState SSLState() const { return sslState_; }
    /// Whether TLS runs on the connection.
    bool SSLActive() const { return sslState_ != sslInvalidState && sslState_ != sslClosed; }
    /// Start the client handshake by itself when the connection (or tunnel) is ready.
    bool AutoSSL = false;
    /// On the accepting side: ask for a client certificate and refuse a connection without.
    bool RequireClientCertificate = false;

    TSessionEvent OnSSLSessionConnecting;
    /// The handshake finished (0) or failed (the transport's code, or SocketErrorAborted).
    TSessionEvent OnSSLSessionConnected;
    TSessionEvent OnSSLSessionAccepted;

    /// Settings for the following handshakes instead of the process values at their start.
    void SetConnectionSettings(TSSLConnectionSettings settings);
    void ClearConnectionSettings();

    /// Runs the client handshake; answers 0 or the error code OnSSLSessionConnected was given.
    /// The verdict on the server certificate is in Verdict() and the thread's SSLLastError().
    virtual int StartSSLClient();
    /// Runs the accepting handshake with the settings' context and credentials.
    virtual int StartSSLServer();

    /// 0, or the reason the last server certificate was refused.
    int Verdict() const { return verdict_; }
    /// The last connection reached its peer but no TLS session came of it.
    bool HandshakeFailed() const { return handshakeFailed_; }
    /// The negotiated protocol ("TLSv1.3"), empty without TLS.
    std::string NegotiatedVersion() const;
    /// The peer's certificate of the current connection.
    TX509Ptr PeerCertificate() const;
    /// OpenSSL's text of the last failure.
    const std::string& OpenSSLErrors() const { return openSSLErrors_; }

protected:
    virtual void TriggerSSLSessionConnecting(std::uint16_t error);
    virtual void TriggerSSLSessionConnected(std::uint16_t error);
    virtual void TriggerSSLSessionAccepted(std::uint16_t error);
    void TriggerSessionConnected(std::uint16_t error) override;
    void InternalClose() override;

private:
    int StartSSL(bool server);
    void FireTransitions();

    TSSLSocketState sslState_ = sslClosed;
    bool haveSettings_ = false;
    TSSLConnectionSettings settings_;
    std::shared_ptr<TTrustCache> trust_;
    int verdict_ = 0;
    bool handshakeFailed_ = false;
    std::string openSSLErrors_;
};

/// Accepts connections on loopback (or a given address) for sockets of this library.
class TTcpListener {
public:
    TTcpListener();
    ~TTcpListener();
    TTcpListener(const TTcpListener&) = delete;
    TTcpListener& operator=(const TTcpListener&) = delete;

    /// Starts listening; port 0 takes a free port. Answers the port.
    unsigned short Listen(const std::string& address = "127.0.0.1", unsigned short port = 0);
    /// Waits for one connection and gives it to the socket (connected, TLS not started).
    /// Answers false when none came in time or the listener was closed.
    bool Accept(TTunnelProxySocket& socket, std::chrono::milliseconds timeout);
    /// Stops listening; a waiting Accept returns false.
    void Close();

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
};

} // namespace eqir
