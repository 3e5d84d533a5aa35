#pragma once
/// A proxy on loopback that answers each connection from a script: exact answer bytes, split
/// over several writes if asked, then close, hang, read the next request, or relay to a target.
/// It records every request it read and the bytes that came before each answer.

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace eqir::test {

struct TProxyExchange {
    /// Written one after the other, each in its own write.
    std::vector<std::string> Answer;
    /// RelayAtOnce relays from the first byte, reading no request (a protocol other than
    /// HTTP); the Answer is then not written.
    enum TAfter { ReadNext, Close, Hang, Relay, RelayAtOnce } After = ReadNext;
};

/// The exchanges of one connection, in order.
using TProxyConnectionScript = std::vector<TProxyExchange>;

class TScriptedProxy {
public:
    /// Connections beyond the script's are closed at once.
    explicit TScriptedProxy(std::vector<TProxyConnectionScript> script,
                            unsigned short relayPort = 0);
    ~TScriptedProxy();

    unsigned short Port() const { return port_; }
    /// Every request read, per connection.
    std::vector<std::vector<std::string>> Requests() const;
    /// Number of connections accepted.
    int Connections() const { return connections_; }
    /// Bytes relayed from the client to the target.
    std::size_t RelayedUp() const { return relayedUp_; }
    /// While held, relayed connections stay open and carry nothing either way, as a peer that
    /// stopped answering.
    void HoldRelays(bool held) { held_ = held; }

private:
    void Serve();
    void Handle(int fd, const TProxyConnectionScript& script, std::size_t index);
    void RelayLoop(int client);

    std::vector<TProxyConnectionScript> script_;
    unsigned short relayPort_;
    unsigned short port_ = 0;
    int listenFd_ = -1;
    std::atomic<bool> stop_{false};
    std::atomic<bool> held_{false};
    std::atomic<int> connections_{0};
    std::atomic<std::size_t> relayedUp_{0};
    mutable std::mutex mutex_;
    std::vector<std::vector<std::string>> requests_;
    std::vector<int> openFds_;
    std::vector<std::thread> workers_;
    std::thread acceptor_;
};

/// A connection-level answer line set: "HTTP/1.0 <status>" with headers and an empty body.
std::string ProxyAnswer(const std::string& statusLine, const std::vector<std::string>& headers,
                        const std::string& body = "");

} // namespace eqir::test
