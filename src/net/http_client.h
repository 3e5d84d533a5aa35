#pragma once
/// The HTTP client of the filing transmission: blocking requests with a deadline over a
/// TSSLSocket, TLS switchable, keep-alive, and a plain HTTP proxy (with Basic) when TLS is off.

#include "net/ssl_socket.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// A request that could not be completed: no connection, a refused handshake, a timeout, or
/// an answer that is not HTTP. ErrorCode is the socket code (10060 timeout, 10061 refused, ...).
class EHttpException : public Exception {
public:
    EHttpException(const std::string& message, int errorCode, bool requestSent = false)
        : Exception(message), ErrorCode(errorCode), RequestSent(requestSent) {}
    int ErrorCode;
    /// The whole request had been written when it failed: the server may have acted on it.
    bool RequestSent;
};

// Limits of an answer, so a broken or hostile server cannot exhaust memory.
inline constexpr std::size_t MaxHttpHeaderSize = 64 * 1024;
inline constexpr std::size_t MaxHttpBodySize = 256 * 1024 * 1024;

class THttpSCli;
using THttpSessionEvent = std::function<void(THttpSCli& sender, std::uint16_t error)>;
using THttpLineEvent = std::function<void(THttpSCli& sender, const std::string& line)>;

class THttpSCli {
public:
    THttpSCli();
    ~THttpSCli();
    THttpSCli(const THttpSCli&) = delete;
    THttpSCli& operator=(const THttpSCli&) = delete;

    bool UseSSL() const { return useSSL_; }
    /// True: the request waits for the TLS handshake; false: plain HTTP.
    void SetUseSSL(bool useSSL);
    /// The control socket (proxy tunnel and TLS settings are made on it).
    TSSLSocket& CtrlSocket() { return *socket_; }

    std::string URL;
    std::string RequestVer = "1.0";
    std::string Agent = "Mozilla/4.0 (compatible; MSIE 6.0; Win32)";
    std::string Accept = "image/gif, image/x-xbitmap, image/jpeg, image/pjpeg, */*";
    std::string AcceptLanguage;
    std::string ContentTypePost = "application/x-www-form-urlencoded";
    /// "Keep-Alive" keeps the connection for the next request when the server agrees.
    std::string Connection;
    /// Plain HTTP proxy, used only while TLS is off.
    std::string Proxy;
    std::string ProxyPort = "80";
    std::string ProxyUsername;
    std::string ProxyPassword;
    /// Bound of one whole request: connect, tunnel, handshake, send and answer.
    std::chrono::milliseconds Timeout{60000};

    /// The connection is ready (or failed with the code): TLS done when UseSSL.
    THttpSessionEvent OnSessionConnected;
    /// Each request header line as sent (Authorization values masked).
    THttpLineEvent OnCommand;
    /// Each answer header line as received, the status line first.
    THttpLineEvent OnHeaderData;
    /// Debug text: the tunnel's framed exchange and the request and answer headers.
    THttpLineEvent OnDisplay;

    /// Sends the body to URL and reads the answer. Answers the HTTP status; raises
    /// EHttpException when no answer could be had in time.
    int Post(std::string_view body);
    /// The same without a body.
    int Get();

    int StatusCode() const { return statusCode_; }
    const std::string& ReasonPhrase() const { return reasonPhrase_; }
    const std::vector<std::string>& RcvdHeader() const { return rcvdHeader_; }
    const std::string& RcvdBody() const { return rcvdBody_; }
    /// Closes a kept connection.
    void Close();

private:
    struct TImpl;
    int DoRequest(std::string_view method, std::string_view body);
    void Rewire();

    std::unique_ptr<TSSLSocket> socket_;
    std::unique_ptr<TImpl> impl_;
    bool useSSL_ = true;
    int statusCode_ = 0;
    std::string reasonPhrase_;
    std::vector<std::string> rcvdHeader_;
    std::string rcvdBody_;
};

} // namespace eqir
