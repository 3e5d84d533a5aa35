#pragma once
/// Servers the network tests talk to: an HTTP(S) server on our own TSSLSocket accepting side,
/// and `openssl s_server` as the independent TLS peer.

#include "net/ssl_context.h"
#include "support/net/test_pki.h"

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {

/// One request as the server read it.
struct TReceivedRequest {
    std::string Head; ///< request line and headers, through the empty line
    std::string Body;
};

/// Answers every request with 200 and a short body, keeping the connection while the client
/// asks for it. With credentials it speaks TLS (StartSSLServer), without plain HTTP.
class TTestHttpServer {
public:
    /// `credentials` empty: plain HTTP. `clientCAFolder`: require client certificates chaining
    /// to it.
    explicit TTestHttpServer(const TCertificateFiles* credentials = nullptr,
                             const std::string& clientCAFolder = "", int maxTLSVersion = 0);
    ~TTestHttpServer();

    unsigned short Port() const { return port_; }
    std::vector<TReceivedRequest> Requests() const;
    int Connections() const { return connections_; }
    /// Subject common name of the client certificate of the last TLS connection.
    std::string LastClientName() const;
    /// Protocol of the last TLS connection ("TLSv1.3").
    std::string LastVersion() const;
    /// Closes the connection after each answer.
    std::atomic<bool> CloseAfterAnswer{false};

private:
    struct TImpl;
    std::unique_ptr<TImpl> impl_;
    unsigned short port_ = 0;
    std::atomic<int> connections_{0};
};

/// `openssl s_server` on loopback; stopped (SIGTERM) and reaped on destruction.
class TOpenSSLServer {
public:
    /// Extra arguments after "s_server -accept 127.0.0.1:0".
    TOpenSSLServer(const std::string& folder, const std::vector<std::string>& args);
    ~TOpenSSLServer();
    unsigned short Port() const { return port_; }
    std::string Output() const;

private:
    pid_t pid_ = -1;
    int inputFd_ = -1;
    std::string outputFile_;
    unsigned short port_ = 0;
};

} // namespace eqir::test
