#pragma once
/// The GIOP connection behind the request a broker thread is serving, and whether the kernel
/// still holds that connection open.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace eqir {

/// One GIOP connection as the broker names its two ends ("giop:tcp:127.0.0.1:2809").
struct TCorbaPeer {
    std::string Local;
    std::string Remote;
    /// False when the peer chose no transmission code set (GIOP 1.0, or no code-set context):
    /// its strings then carry bytes of the legacy code page.
    bool CodeSetNegotiated = true;

    /// "<local> <remote>": names the connection while it lives.
    std::string Key() const { return Local + " " + Remote; }
    bool Empty() const { return Remote.empty(); }
};

struct TCorbaConnectionBounds;

/// Registers the request interceptors that fill CurrentCorbaPeer; after each ORB_init, so that
/// they run after the broker's own code-set handling. The accept interceptor closes a
/// connection beyond `atAccept` (its address's bound, or the bound in all) as soon as a thread
/// of the broker takes it up; the next SweepCorbaConnections counts those it closed.
void InstallCorbaPeerInterceptors(const TCorbaConnectionBounds& atAccept);
/// Takes them off again before the broker is destroyed.
void RemoveCorbaPeerInterceptors();
/// From now on the broker's accepts on its listening socket of `port` keep the descriptors of
/// the bounds given to InstallCorbaPeerInterceptors; until RemoveCorbaPeerInterceptors.
void KeepDescriptorsFromCorbaAccepts(int port);
/// Tests only: called as the interceptors begin to judge a connection ("accept") and to note
/// a request's peer ("request"); what it throws is met there as a failed allocation would be.
/// nullptr for none (the default).
using TCorbaPeerHook = void (*)(std::string_view point);
void SetCorbaPeerHookForTests(TCorbaPeerHook hook);
/// The code page that strings of a peer without code-set negotiation are read in and written
/// to (the setting "LegacyCodePage"); false, and such peers stay on ISO-8859-1, when the broker
/// has no converter of that name.
bool SetCorbaLegacyCodeSet(std::string_view charset);
/// The text as a peer without code-set negotiation can receive it: every character that the
/// legacy code page lacks becomes "?" (the broker would otherwise fail the whole answer).
std::string FitLegacyCodeSet(std::string_view utf8);
/// The connection of the remote request running on this thread; empty for an in-process call.
/// Valid until the thread's request ends.
const TCorbaPeer& CurrentCorbaPeer();
/// The canonical address of that request's peer ("127.0.0.1"); empty for an in-process call.
/// Valid until the thread's request ends.
std::string_view CurrentCorbaPeerHost();

/// Shuts down the broker's connections on `port` that brought no whole request for `idle`
/// (silent, or stuck in half a message), except those of `keep` (keys "<local> <remote>");
/// the broker then closes them. A connection is first seen at the first call after it opened.
/// Answers how many were shut down.
std::size_t CloseSilentCorbaConnections(int port, std::chrono::steady_clock::duration idle,
                                        const std::vector<std::string>& keep);

/// Shuts down the broker's connections on `port` except those of `keep` (keys "<local>
/// <remote>"); the broker then ends them. Answers how many such connections were still open,
/// those shut down before and not yet ended by the broker included.
std::size_t ShutDownCorbaConnections(int port, const std::vector<std::string>& keep);

/// Bounds on the broker's connections on its port; 0: no bound.
struct TCorbaConnectionBounds {
    std::size_t PerAddress = 0; ///< of one client address
    std::size_t InAll = 0;      ///< of all clients
    /// Descriptors the broker leaves free for the rest of the process (the logs, the
    /// database): a connection it accepts while fewer are free is closed at once.
    std::size_t KeptDescriptors = 0;
    /// The broker's threads: connections of one address that have not brought a whole request
    /// (each may hold a thread with half a message) beyond its share of them are shut down.
    std::size_t Threads = 0;
};

/// What one pass of SweepCorbaConnections shut down and left, with the connections the
/// broker refused at accept since the pass before.
struct TCorbaSweep {
    std::size_t Silent = 0;        ///< silent for the idle time
    std::size_t OverAddress = 0;   ///< the newest ones beyond their address's bound
    std::size_t OverInAll = 0;     ///< the longest silent ones beyond the bound in all
    /// Those without a request yet, shut down because connections shut down earlier were not
    /// ended by the broker within a second: its threads were all held by half messages.
    std::size_t Stuck = 0;
    /// Closed as the broker accepted them: fewer descriptors than it keeps were free.
    std::size_t OverDescriptors = 0;
    /// Without a whole request, of an address beyond its share of the broker's threads.
    std::size_t OverThreadShare = 0;
    /// Closed at the bound in all so that a newcomer took their place (the admission rule).
    std::size_t MadeRoom = 0;
    std::vector<std::string> FullAddresses; ///< addresses that were beyond their bound
    std::size_t Open = 0;          ///< connections left open
};

/// CloseSilentCorbaConnections, then the bounds: of an address beyond its bound the newest
/// connections are shut down, and beyond the bound in all those that brought no request for
/// the longest time (with room for up to a quarter of the bound when newcomers were refused at
/// it since the pass before); those of `keep` never. Of an address whose connections without a
/// whole request pass its share of the broker's threads, the oldest beyond it are shut down. A
/// connection shut down counts no more; when one is still open a second later, the broker's
/// threads are all held, and every connection that never brought a request is shut down but
/// those of addresses holding no more than an engine's few. The descriptors are listed through a
/// folder opened at the first call, so a pass still finds them when every descriptor is taken.
TCorbaSweep SweepCorbaConnections(int port, std::chrono::steady_clock::duration idle,
                                  const std::vector<std::string>& keep,
                                  const TCorbaConnectionBounds& bounds);
/// The connections the broker refused at accept since the last pass or call, as a sweep
/// counts them; the counts start again.
TCorbaSweep TakeCorbaAcceptRefusals();
/// A connection key with both ends in one canonical form ("127.0.0.1:2809 127.0.0.1:40000"),
/// so that keys of one connection compare equal however the broker wrote them.
std::string CorbaConnectionEndpoints(std::string_view key);

/// The host part of a broker address: "giop:tcp:[::1]:2809" -> "::1".
std::string CorbaAddressHost(std::string_view address);
/// The port of a broker address, 0 when it has none.
int CorbaAddressPort(std::string_view address);

/// The connections the kernel's TCP tables (<procRoot>/net/tcp and tcp6) list as established,
/// read once: a pass over many connections reads the tables once, not once a connection.
class TEstablishedTcp {
public:
    explicit TEstablishedTcp(const std::string& procRoot = "/proc");
    /// True when the connection between these two broker addresses is listed.
    bool Contains(std::string_view local, std::string_view remote) const;

private:
    std::unordered_set<std::string> pairs_; // "<local> <remote>" as the tables write them
};

/// True when the kernel's TCP tables list the connection between these two broker addresses
/// as established.
bool TcpConnectionEstablished(std::string_view local, std::string_view remote,
                              const std::string& procRoot = "/proc");

/// True when the kernel's TCP tables can be read at all; when they cannot, no connection can
/// be judged and none is taken for gone.
bool TcpTablesReadable(const std::string& procRoot = "/proc");

/// True for a loopback address (127.0.0.0/8, ::1, IPv4-mapped loopback) or one of this
/// machine's own interface addresses.
bool IsLocalAddress(std::string_view host);
/// An address in its canonical text; an IPv4-mapped IPv6 address as plain IPv4.
std::string CanonicalAddress(std::string_view host);

} // namespace eqir
