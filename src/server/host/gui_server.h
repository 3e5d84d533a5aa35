#pragma once
/// Starts and stops everything that listens, in a fixed order: the web document server, the
/// SOAP listener and the CORBA broker, and in foreground mode the form-editing applications
/// that the configuration switches on.

#include "platform/string_list.h"
#include "server/soap/soap_http_server.h"

#include <functional>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

namespace eqir {

class TApplicationLogger;

/// The CORBA side, provided by the broker code.
class ICorbaListener {
public:
    virtual ~ICorbaListener() = default;
    /// Starts the broker on every local address at `port`; raises on failure.
    virtual void Start(int port) = 0;
    /// Shuts the broker down, waiting for its pending work.
    virtual void Stop() = 0;
    /// The port it listens on, 0 when not running.
    virtual int Port() const = 0;
};

struct TGUIServerHooks {
    ISOAPRequestProcessor* Soap = nullptr; ///< runs the SOAP requests of both HTTP listeners
    /// Makes the CORBA listener; empty when the program has none.
    std::function<std::unique_ptr<ICorbaListener>()> MakeCorba;
    /// Hands Address, WebPort and whether the web listener holds that port to the application
    /// object.
    std::function<void(const std::string& address, const std::string& webPort, bool webListening)>
        Publish;
    /// "http://<address>:<SOAP port>" for the service description, when an application exists.
    bool HaveApplication = true;
    TApplicationLogger* ServerLog = nullptr;
    /// Whether the gateway paths are served.
    std::function<bool(const std::string& path)> GatewayEnabled;
    /// Whether a gateway request from that peer is served; none: every peer.
    std::function<bool(const std::string& peerAddress)> GatewayPeerAllowed;
};

class TCustomGUIServer {
public:
    /// `confFile` is the main configuration file (GetConfFileName in the program).
    TCustomGUIServer(std::string confFile, TGUIServerHooks hooks);
    ~TCustomGUIServer();

    void Start(bool serviceMode);
    void Stop(bool serviceMode);

    std::string Address() const { return address_; }
    std::string WebPort() const { return webPort_; }
    const TStringList& Aliases() const { return aliases_; }
    /// Bound ports, 0 when that listener is not running.
    std::uint16_t SoapListenerPort() const;
    std::uint16_t WebServerPort() const;
    bool CorbaRunning() const { return corba_ != nullptr; }
    /// Whether a listener that GUI engines reach (SOAP or CORBA) runs: without one the server
    /// serves nobody.
    bool ClientListenerRunning() const { return soap_ || corba_; }
    /// One line for each listener that did not start, with its reason, in start order.
    const std::vector<std::string>& StartFailures() const { return failures_; }
    /// Pids of the form-editing applications started by Start.
    std::vector<pid_t> StartedApplications() const;

private:
    void Log(int level, const std::string& text);
    std::unique_ptr<TSOAPHttpServer> StartListener(const std::string& port, bool web);
    void StartCorba(int port);
    void StartApplications();
    void StopApplications();
    void WriteBoundPorts();
    void RemoveBoundPorts();

    std::string conf_;
    TGUIServerHooks hooks_;
    std::string address_, webPort_;
    std::string boundPortsFile_; ///< written by Start, empty when none
    TStringList aliases_;
    std::unique_ptr<TSOAPHttpServer> web_, soap_;
    std::unique_ptr<ICorbaListener> corba_;
    std::vector<std::string> failures_;
    struct Started {
        std::string Conf;
        pid_t Pid;
    };
    std::vector<Started> apps_;
    struct WebState;
    std::unique_ptr<WebState> webState_;
};

/// The machine's own IPv4 address: its host name resolved, "127.0.0.1" when that fails.
std::string LocalIPv4Address();

} // namespace eqir
