#pragma once
/// The HTTP listener of SOAP requests: accepts POSTs on the service paths, collects their
/// bodies (Content-Length, or chunked on the MTOM gateway path) and runs each complete request,
/// at most `MaxWorkers` at once, the rest waiting in order of arrival. Keep-alive requests on
/// one connection are answered in order. Network details stay inside the implementation file.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace eqir {

class IClock;
class TApplicationLogger;

/// One received request as the SOAP layer sees it.
struct THttpRequest {
    std::string Method;      ///< "POST", "GET", ...
    std::string Path;        ///< the target before "?"
    std::string Query;       ///< the target after "?", without it
    std::string Version;     ///< "HTTP/1.1" or "HTTP/1.0"
    std::string Host;
    std::string ContentType;
    std::string TransferEncoding;
    std::string SOAPAction;
    std::string Body;        ///< the body bytes, de-chunked
    bool Chunked = false;    ///< the body arrived chunked
    std::string PeerAddress; ///< the client's IP address as the socket sees it
    /// Set once the listener stops: work on the request may end early. Null: never.
    const std::atomic<bool>* Stopping = nullptr;
};

/// The bytes of one answer. `Raw` holds everything after the status line when the answer
/// carries its own header lines (multipart answers); otherwise `Body` and `ContentType`.
struct THttpAnswer {
    int Status = 200;
    std::string ContentType = "text/xml";
    std::string Body;
    bool Raw = false;
    /// Runs on the request's thread once the answer's bytes are written (or the write failed).
    std::function<void()> AfterSent;
};

/// What the listener runs for each accepted request. Called on several threads in parallel.
class ISOAPRequestProcessor {
public:
    virtual ~ISOAPRequestProcessor() = default;
    /// The answer to a complete request.
    virtual THttpAnswer Process(const THttpRequest& request) = 0;
    /// The fault answer for a failure that escaped Process.
    virtual THttpAnswer Fault(const THttpRequest& request, const std::string& message) = 0;
    /// Whether the body of a request may be read past THttpServerOptions::MaxAnonymousBodyBytes,
    /// judged by its head and the body's start (that many bytes or more) in `start`. Called on
    /// a thread that reads connections: decide quickly.
    virtual bool LargeBodyAllowed(const THttpRequest& start) {
        (void)start;
        return true;
    }
    /// Whether a login may take a body of this head past the bound for anybody at all; when
    /// not, a longer announced body is answered 413 at its head and a chunked one at the bound.
    /// Called on a thread that reads connections.
    virtual bool LoginMayEnlarge(const THttpRequest& head) {
        (void)head;
        return true;
    }
    /// The answer to a request that its head alone refuses (a path that takes no request now),
    /// so that its body is never read; nothing to read the body. Called on a thread that reads
    /// connections.
    virtual std::optional<THttpAnswer> AnswerAtHead(const THttpRequest& head) {
        (void)head;
        return std::nullopt;
    }
};

/// Answers requests that the SOAP rules do not accept (GET documents on the web port).
/// Returns false to let the listener answer 404.
using TOtherRequestHandler = std::function<bool(const THttpRequest& request, THttpAnswer& answer)>;

/// Threads that serve the connections on a machine of that many processors: half of them, at
/// least two. The other half is left to the threads lent while all of them run requests, the
/// database engine and the clients on the machine; one per processor only added wake-ups and a
/// longer tail of answer times.
unsigned DefaultIoThreads(unsigned processors);
/// Gateway requests that run at once on a machine of that many processors: a quarter of them,
/// at least two. A gateway request is a millisecond of processor work; with more places busy
/// with them a GUI engine's event waited longer for a processor (its p99 over three times its
/// own), while two places on eight processors still answer over 2,000 gateway requests a second.
unsigned DefaultGatewayWorkers(unsigned processors);

/// Limits of the listener; the defaults suit a GUI-engine workload.
struct THttpServerOptions {
    std::string Address = "0.0.0.0";
    std::uint16_t Port = 0;                          ///< 0 picks a free port
    std::size_t MaxBodyBytes = 256u * 1024 * 1024;   ///< larger bodies: 413 and close
    /// A body larger than this is read on only when the processor allows it
    /// (ISOAPRequestProcessor::LargeBodyAllowed: a request of a logged-in session); otherwise
    /// the answer is 413 and close, at the head when the processor says no login may enlarge it,
    /// and the body is never held whole (JudgeBodyAtHead). Every request before a
    /// login (a Connect, the start-up's events, the login screen's) is a few KiB, and a body
    /// that anybody may send costs the memory and time to read it ("[General]
    /// HttpMaxBodyBeforeLoginKB"). 0: MaxBodyBytes alone.
    std::size_t MaxAnonymousBodyBytes = 64u * 1024;
    std::size_t MaxHeaderBytes = 64u * 1024;         ///< larger headers: 400 and close
    /// Requests that run at once ("SOAPWorkers"); further ones wait in order of arrival.
    unsigned MaxWorkers = 64;
    /// Gateway requests that run at once ("[PMS] GatewayWorkers"). They have places of their
    /// own and wait in a queue of their own, so GUI-engine requests never wait behind them.
    /// 0: `DefaultGatewayWorkers` of the machine, so they leave processors to the GUI engine.
    unsigned MaxGatewayWorkers = 0;
    /// Threads that read and write connections: whichever is free takes the next connection
    /// that is ready. A request runs on the thread that read it; when all of them have run
    /// requests for more than a millisecond, another thread is lent meanwhile.
    /// 0: `DefaultIoThreads` of the machine.
    unsigned IoThreads = 0;
    unsigned IdleSeconds = 120;                      ///< a silent connection is closed after this
    /// A request's head must be whole within this many seconds ("HttpHeadSeconds"), counted
    /// from the accept for a connection's first request and from the first byte for later ones
    /// (between requests the idle time counts): a client that sends half a head, or nothing,
    /// holds its connection this long, not the idle time. A GUI engine sends its head in one
    /// write; 20 s leave room for a slow link. 0: the idle close only.
    unsigned HeadSeconds = 20;
    /// A request's body must be whole within this many seconds after its head
    /// ("HttpBodySeconds"), plus one second for every `BodyBytesPerSecond` bytes of it that
    /// have come: a body that stops, or trickles slower than that rate, holds its connection
    /// about this long, not the idle time. 0: the idle close only.
    unsigned BodySeconds = 20;
    /// The slowest rate a body may arrive at once its first `BodySeconds` have passed
    /// ("HttpBodyBytesPerSecond"): a slow modem's; 0 counts as 1.
    std::size_t BodyBytesPerSecond = 1024;
    /// Connections of one client address open at once ("HttpMaxConnectionsPerAddress"). A
    /// further one is closed at its accept, before a byte is read: answering would mean
    /// holding it until its request came, which is what the bound spares. A GUI engine keeps
    /// one or two; 256 leave room for an office of a hundred engines behind one address (a
    /// terminal server, a NAT). 0: no bound.
    std::size_t MaxConnectionsPerAddress = 256;
    /// Connections open at once, of all clients ("HttpMaxConnections"), so the process keeps
    /// descriptors for its database, its logs and its other listeners. At the bound the backlog
    /// is still taken, one client at a time, so that a newcomer does not wait behind a crowd,
    /// and the admission rule (server/admission/connection_admission.h) gives it the place of a
    /// connection held for nothing (awaiting its request's head or body, or kept alive between
    /// requests), closes it, or lets it wait until a place frees. When every connection runs a
    /// request, the listener accepts no more until one closes. 0: half of `DescriptorLimit()` at
    /// Start.
    std::size_t MaxConnections = 0;
    /// After accept fails for want of descriptors, accepting pauses this long instead of
    /// spinning on the failure.
    std::chrono::milliseconds AcceptRetryDelay{100};
    /// The clock of the idle close and the accept retry; null: the machine's clock.
    IClock* Clock = nullptr;
    /// Decides at accept whether a TCP peer (its address as text) may talk to the listener at
    /// all; a refused connection is closed before a byte is read. Null: every peer.
    std::function<bool(const std::string& peerAddress)> AcceptPeer;
    /// Whether a gateway path is served now ([PMS] PmsMode not "0" and a session maker for it).
    std::function<bool(const std::string& path)> GatewayEnabled = [](const std::string&) { return false; };
    /// Whether a gateway request from this peer is served; others are answered 404 (with
    /// "[General] PMSSSLOnly" only trusted peers, such as a local TLS proxy, reach it).
    std::function<bool(const std::string& peerAddress)> GatewayPeerAllowed;
    /// How the listener's own lines in the log name it: "<Name> on port <port>: ...".
    std::string Name = "SOAP listener";
};

/// Descriptors the process may open (its soft RLIMIT_NOFILE), at most the connections a
/// listener can hold.
std::size_t DescriptorLimit();

/// Status line, headers and body of an answer exactly as they go on the wire.
std::string FormatHttpAnswer(const std::string& version, const THttpAnswer& answer);

class TSOAPHttpServer {
public:
    TSOAPHttpServer(ISOAPRequestProcessor& processor, THttpServerOptions options,
                    TApplicationLogger* log = nullptr);
    ~TSOAPHttpServer();
    TSOAPHttpServer(const TSOAPHttpServer&) = delete;
    TSOAPHttpServer& operator=(const TSOAPHttpServer&) = delete;

    /// Requests that the SOAP rules refuse go here before they are answered 404.
    void SetOtherRequestHandler(TOtherRequestHandler handler);
    /// Binds and starts listening; raises Exception when the port cannot be bound.
    void Start();
    /// Stops accepting, closes connections and ends the threads. Idempotent.
    void Stop();
    /// The bound port (after Start).
    std::uint16_t Port() const;

    /// Figures of the request gate, for tests and the administration view.
    struct PoolState {
        std::size_t Running = 0;  ///< requests running now
        std::size_t Waiting = 0;  ///< requests waiting for a place (either queue)
        std::size_t GatewayRunning = 0; ///< of Running: gateway requests
        std::size_t GatewayWaiting = 0; ///< of Waiting: gateway requests
        std::size_t Threads = 0;  ///< threads made so far for the connections and their requests
        std::size_t Connections = 0;
        std::size_t AwaitingHead = 0;   ///< of Connections: those whose request head is awaited
        std::size_t AwaitingBody = 0;   ///< of Connections: those whose request body is awaited
        std::size_t MadeRoom = 0;       ///< closed at the bound in all for a waiting client
        std::size_t AcceptFailures = 0; ///< failed accepts since the start
        std::size_t MaxConnections = 0; ///< the bound in all in force (after Start)
        std::size_t Refused = 0;        ///< closed at accept: their address held its bound or share
    };
    PoolState Pool() const;

private:
    class Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace eqir
