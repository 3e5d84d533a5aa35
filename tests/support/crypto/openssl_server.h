#pragma once
/// `openssl s_server` on a free loopback port, as the peer of TLS tests; stopped with the
/// object.

#include <string>
#include <vector>

namespace eqir::test {

class TOpenSslServer {
public:
    /// Starts "openssl s_server -accept 127.0.0.1:0" with the extra arguments, its output
    /// going to `logFile`, and waits (bounded) until it accepts; raises when it does not.
    TOpenSslServer(const std::vector<std::string>& arguments, std::string logFile);
    ~TOpenSslServer();
    TOpenSslServer(const TOpenSslServer&) = delete;
    TOpenSslServer& operator=(const TOpenSslServer&) = delete;

    int Port() const { return port_; }
    /// What the server printed so far.
    std::string Output() const;

private:
    std::string logFile_;
    int pid_ = -1;
    int inputFd_ = -1;
    int port_ = 0;
};

} // namespace eqir::test
