#pragma once
/// A TCP client socket that can first open an HTTP CONNECT tunnel through a proxy,
/// authenticating with Basic or NTLM, and only then hands the connection to its user.
/// Operations block on the calling thread, bounded by a deadline; the events fire on that
/// thread. Without a tunnel proxy it is a plain socket.

#include "platform/exception.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace eqir {

/// The socket layer's own errors (a setting changed at the wrong time, a name that does not
/// resolve).
class ESocketException : public Exception {
    using Exception::Exception;
};

enum TSocketState { wsClosed, wsConnecting, wsConnected };

// Error codes given to session-connected events, in the numbering callers already know.
inline constexpr std::uint16_t SocketErrorTimedOut = 10060;
inline constexpr std::uint16_t SocketErrorRefused = 10061;
inline constexpr std::uint16_t SocketErrorReset = 10054;
inline constexpr std::uint16_t SocketErrorAborted = 10053;
inline constexpr std::uint16_t SocketErrorUnreachable = 10065;
inline constexpr std::uint16_t SocketErrorOther = 10004;
// Tunnel failures.
inline constexpr int TunnelErrorRefused = 30002;
inline constexpr int TunnelErrorInternal = 30013;

class TTunnelProxySocket;
struct TSocketCore;

using TSessionEvent = std::function<void(TTunnelProxySocket& sender, std::uint16_t error)>;
using TTunnelProxyErrorEvent =
    std::function<void(TTunnelProxySocket& sender, int error, const std::string& message)>;
using TDisplayEvent = std::function<void(TTunnelProxySocket& sender, const std::string& text)>;

/// NTLM identity of this machine: "[General] ProxyNtlmDomain", the upper-cased host name and
/// "[General] ProxyNtlmV1" read from the configuration file.
struct TNTLMIdentity {
    std::string Domain;
    std::string Workstation;
    bool UseV1 = false;
    static TNTLMIdentity FromConfiguration();
};

class TTunnelProxySocket {
public:
    TTunnelProxySocket();
    virtual ~TTunnelProxySocket();
    TTunnelProxySocket(const TTunnelProxySocket&) = delete;
    TTunnelProxySocket& operator=(const TTunnelProxySocket&) = delete;

    /// Target host and port (a number or a service name).
    std::string Addr;
    std::string Port;
    /// Bound of each blocking operation when no deadline is set.
    std::chrono::milliseconds Timeout{60000};

    const std::string& TunnelProxyServer() const { return tunnelProxyServer_; }
    /// Raises ESocketException "Can't change socks server if not closed" unless closed.
    void SetTunnelProxyServer(std::string_view server);
    const std::string& TunnelProxyPort() const { return tunnelProxyPort_; }
    /// Blank is ignored; raises "Can't change socks port if not closed" unless closed.
    void SetTunnelProxyPort(std::string_view port);
    std::string TunnelProxyUsercode;
    std::string TunnelProxyPassword;
    std::string TunnelUserName;
    std::string TunnelPassWord;
    std::string TunnelConnectLine;
    std::string TunnelHostLine;
    std::string TunnelExtraHeader;
    int TunnelState = 0;
    int TunnelAuthState = 0;
    TNTLMIdentity NTLMIdentity = TNTLMIdentity::FromConfiguration();

    TTunnelProxyErrorEvent OnTunnelProxyError;
    TSessionEvent OnTunnelProxyConnected;
    /// The connection is ready for the application (or failed, with the code).
    TSessionEvent OnSessionConnected;
    TSessionEvent OnSessionClosed;
    /// Requests and answers of the tunnel, framed; Authorization values shown as "*****".
    TDisplayEvent OnDebugDisplay;

    TSocketState State() const { return state_; }

    /// Opens the connection (through the tunnel when one is configured). Answers 0 or the
    /// error code the session-connected event was given. A name that does not resolve raises
    /// ESocketException "connect: <reason>" before anything is attempted.
    int Connect();
    /// Every later operation ends by this time (until cleared).
    void SetDeadline(std::chrono::steady_clock::time_point deadline);
    void ClearDeadline();

    /// Sends all bytes; answers their count or -1 on failure.
    virtual int Send(std::string_view bytes);
    /// Waits for data; answers the count read, 0 at the peer's close, -1 on error or timeout.
    virtual int Receive(char* buffer, int size);
    /// What arrives next as text; empty at close, on error or timeout.
    virtual std::string ReceiveStr();
    /// Closes the connection; the defaults (authentication state, resolved addresses) reset.
    void Close();
    /// Shuts the connection down from another thread, so that a blocked operation returns.
    void Abort();

    /// The code of the last failure of Connect, Send or Receive (0 when none).
    int LastError() const { return lastError_; }

    /// Internal: the transport (for the TLS and HTTP layers of this library).
    TSocketCore& Core() { return *core_; }

protected:
    virtual void TriggerTunnelProxyConnected(std::uint16_t error);
    virtual void TriggerTunnelProxyError(int error, const std::string& message);
    /// The application's session-connected notification.
    virtual void TriggerSessionConnected(std::uint16_t error);
    virtual void TriggerSessionClosed(std::uint16_t error);
    /// Closing of the connection; the TLS layer adds its shutdown.
    virtual void InternalClose();
    void DebugDisplay(const std::string& text);
    void SetLastError(int code) { lastError_ = code; }
    std::chrono::steady_clock::time_point OperationDeadline() const;

private:
    friend class TTcpListener;
    int ConnectThroughTunnel();
    int ConnectTcp(const std::string& address, const std::string& port);
    void SendConnectRequest();
    /// Reads one answer's header block; on failure the tunnel error has been raised.
    bool ReadProxyAnswer(std::string& head);
    void TunnelProxyError(int error, const std::string& message);
    std::string ConnectRequest() const;
    void SilentClose();
    void ResetDefaults();

    std::unique_ptr<TSocketCore> core_;
    TSocketState state_ = wsClosed;
    std::string tunnelProxyServer_;
    std::string tunnelProxyPort_;
    std::string proxyAddress_;
    std::string proxyPortResolved_;
    unsigned targetPort_ = 0;
    int lastError_ = 0;
    bool haveDeadline_ = false;
    std::chrono::steady_clock::time_point deadline_{};
};

/// Shows "*****" for the values of Authorization and Proxy-Authorization header lines.
std::string MaskAuthorization(std::string_view text);

} // namespace eqir
