#pragma once
/// Debian's squid as a real proxy for one test: its own configuration, logs and password file
/// in the test's folder, Basic through basic_ncsa_auth and the NTLM message flow through
/// ntlm_fake_auth, host names from its own hosts file (no DNS). Stopped with the object.

#include <string>
#include <sys/types.h>

namespace eqir::test {

class TSquidProxy {
public:
    struct TOptions {
        bool Basic = true;
        bool NTLM = false;
        std::string User = "alice";
        std::string Password = "wonderland";
        /// Names the proxy resolves to 127.0.0.1.
        std::string Hosts = "server.test";
    };

    /// Whether squid is installed.
    static bool Available();

    TSquidProxy(const std::string& folder, const TOptions& options);
    ~TSquidProxy();
    TSquidProxy(const TSquidProxy&) = delete;
    TSquidProxy& operator=(const TSquidProxy&) = delete;

    unsigned short Port() const { return port_; }
    std::string AccessLog() const;

private:
    std::string folder_;
    pid_t pid_ = -1;
    unsigned short port_ = 0;
};

} // namespace eqir::test
