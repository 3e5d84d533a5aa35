#pragma once
/// The CORBA listener: the broker on the CORBA port, the factory under its fixed object key,
/// and the watch that ends the sessions of a GUI engine whose connection has gone. Free of the
/// broker's headers, so that the program's start-up code can include it.

#include "server/host/gui_server.h"

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace eqir {

class TApplicationLogger;
class TSOAPUserList;
class TUserRegistry;

/// What the factory needs from the program around it.
struct TCorbaFactorySettings {
    TUserRegistry* Registry = nullptr;
    /// Error lines go here; its file is the server log handed out for the id "-1".
    TApplicationLogger* ServerLog = nullptr;
    /// Peers that may use the administration calls besides loopback and this machine's own
    /// addresses ([General] CorbaAdminPeers, comma-separated).
    std::vector<std::string> AdminPeers;
    /// The SOAP sessions, so that TerminateUser can end one; null when there are none.
    TSOAPUserList* SOAPSessions = nullptr;
    /// The peer host of the current call; by default the broker's connection of the request.
    std::function<std::string()> PeerHost;
    /// The address engine references name ([General] IPAddress); empty: the address the
    /// engine's request reached, so that its calls can go on the connection it has.
    std::string EngineAddress;
};

/// How the listener runs.
struct TCorbaListenerOptions {
    /// The folder factory.ior is written to; empty: not written.
    std::string LogDir;
    /// Code page of peers without code-set negotiation ([General] LegacyCodePage).
    std::string LegacyCodePage = "WINDOWS-1252";
    /// How often the connections of engine objects are looked at.
    std::chrono::milliseconds ConnectionCheckPeriod{1000};
    /// "[General] CorbaIdleSeconds": a connection that made no GUI engine and brought no
    /// request for this long is closed (also one that sent half a message).
    std::chrono::seconds IdleWithoutEngine{120};
    /// Connections of one client address open at once ("[General]
    /// CorbaMaxConnectionsPerAddress"); further ones are closed unread as the broker takes
    /// them up. A GUI engine keeps one or two; 256 leave room for an office behind one address,
    /// as the HTTP listeners do. 0: no bound.
    std::size_t MaxConnectionsPerAddress = 256;
    /// Connections open at once, of all clients ("CorbaMaxConnections"); further ones are
    /// closed unread as the broker takes them up, and the next look makes room for their next
    /// try by closing those that have brought no request for the longest time, never an
    /// engine's. The rest of the descriptors stays to the HTTP listeners, the database and the
    /// logs. 0: an eighth of the descriptors the process may open.
    std::size_t MaxConnections = 0;
    /// Threads that serve requests, whatever the number of connections (see SplitCorbaThreads).
    unsigned MaxThreads = 64;
    /// Address space each of those threads reserves for its stack. The C library's default
    /// (8 MiB, from RLIMIT_STACK) made their stacks alone 0.5 GiB; a request's deepest road
    /// (an event's screens, the embedded database engine) runs in a quarter of a mebibyte.
    std::size_t ThreadStackBytes = 2 * 1024 * 1024;
    /// A local installation: the broker closes at accept a connection whose peer is not an
    /// address of this machine.
    bool OwnMachineOnly = false;
};

/// How the listener's threads are shared: the first `OwnThreads` connections open at a time
/// each have their own thread (the fastest path for a busy GUI engine); later connections are
/// served by at most `PoolThreads` threads and hold none while they wait. Together at most
/// `maxThreads` (at least 2).
struct TCorbaThreadSplit {
    unsigned OwnThreads = 0;
    unsigned PoolThreads = 0;
};
TCorbaThreadSplit SplitCorbaThreads(unsigned maxThreads);

/// The settings above as the main configuration file gives them.
TCorbaFactorySettings CorbaFactorySettingsFromConfig(const std::string& confFile);
TCorbaListenerOptions CorbaListenerOptionsFromConfig(const std::string& confFile);

/// The listener of the program: settings from the main configuration file, sessions from the
/// application object, SOAP sessions (may be null) for TerminateUser.
std::unique_ptr<ICorbaListener> MakeCorbaListener(const std::string& confFile,
                                                  TUserRegistry& registry,
                                                  TApplicationLogger& serverLog,
                                                  TSOAPUserList* soapSessions);

/// The broker, started and stopped by the listener start-up. One runs per process at a time.
class TCorbaListener : public ICorbaListener {
public:
    TCorbaListener(TCorbaFactorySettings settings, TCorbaListenerOptions options);
    ~TCorbaListener() override;

    void Start(int port) override;
    void Stop() override;

    /// The bound port, 0 when not running.
    int Port() const override;
    /// The factory's reference as IOR text, empty when not running.
    std::string FactoryIOR() const;
    /// One look at the engines' connections now, as the watch takes every period: an engine
    /// none of whose connections is open any more ends.
    void CheckEngineConnections();

private:
    void StartBroker(int port);

    struct TState;
    TCorbaFactorySettings settings_;
    TCorbaListenerOptions options_;
    std::unique_ptr<TState> state_;
};

} // namespace eqir
