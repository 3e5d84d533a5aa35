#pragma once
/// Servers the network tests talk to: an HTTP(S) server on our own TSSLSocket accepting side
/// (`openssl s_server` is in support/crypto/openssl_server.h).

#include "net/ssl_context.h"
#include "support/net/test_pki.h"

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

} // namespace eqir::test
