#include "server/soap/soap_http_server.h"

#include "foundation/logger.h"
#include "foundation/text_excerpt.h"
#include "platform/boundary.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/admission/connection_admission.h"

#include <utility> // before Boost 1.74, whose asio misses it under C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <limits>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

namespace eqir {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

/// How often silent connections and slow heads are looked for; their close is this much late
/// at most.
constexpr std::chrono::seconds kIdleSweepPeriod{1};
/// Where connections are found from their events: chunks of slots made as needed.
constexpr std::size_t kSlotChunk = 1024;
constexpr std::size_t kSlotChunks = 4096;
/// Room for 4 M connections open at once: the bound in all never asks for more.
constexpr std::size_t kMaxOpenConnections = kSlotChunk * kSlotChunks;
/// A listener at its bound in all says so at most this often: under a flood it is reached
/// again with every connection that closes.
constexpr std::chrono::seconds kBoundLogPeriod{60};
/// First read of a connection: a whole SOAP request of the GUI engine fits.
constexpr std::size_t kReadBufferBytes = 16 * 1024;
/// Room of the answer buffer kept for the next answer of a connection.
constexpr std::size_t kKeptAnswerBytes = 64 * 1024;
/// An error text quotes the request only in excerpts; one that still runs longer (a lower
/// layer's text) is cut, so that no failure puts a request body into the log or the fault.
constexpr std::size_t kMaxErrorTextBytes = 1024;
/// A set whose thread has been running a request this long gets another thread when a set next
/// to it has none either, so handlers that block hold the other connections no longer than
/// this (plus one look).
constexpr std::chrono::microseconds kLendAfter{1000};
/// How often the watcher looks at the sets while requests run.
constexpr std::chrono::microseconds kWatchPeriod{1000};
/// Looks without a set left empty after which the watcher sleeps until a thread leaves one.
constexpr int kQuietLooksBeforeSleep = 100;

std::int64_t SteadyTicks() {
    return std::chrono::duration_cast<std::chrono::microseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

const char* StatusText(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 400:
        return "Bad Request";
    case 404:
        return "Not Found";
    case 413:
        return "Payload Too Large";
    default:
        return "Error";
    }
}

THttpAnswer ErrorAnswer(int status) {
    THttpAnswer a;
    a.Status = status;
    a.ContentType = "text/html";
    a.Body = "<html><body><h1>" + std::to_string(status) + " " + StatusText(status) +
             "</h1></body></html>";
    return a;
}

/// The answer to a read the parser refused, for the head and the body alike: 413 for a body
/// over the limit, 400 for a malformed request line, header or chunk; nothing for a connection
/// that ended or failed, which is closed unanswered.
std::optional<int> ReadErrorStatus(beast::error_code ec) {
    if (ec == http::error::body_limit)
        return 413;
    static constexpr http::error malformed[] = {
        http::error::header_limit,
        http::error::bad_version,
        http::error::bad_method,
        http::error::bad_target,
        http::error::bad_field,
        http::error::bad_value,
        http::error::bad_line_ending,
        http::error::bad_content_length,
        http::error::bad_transfer_encoding,
        http::error::bad_chunk,
        http::error::bad_chunk_extension,
    };
    for (http::error e : malformed)
        if (ec == e)
            return 400;
    return std::nullopt;
}

bool SamePath(const std::string& path, const char* expected) {
    return SameText(path, expected);
}

bool IsGatewayPath(const std::string& path) {
    return SamePath(path, "/soap/IIPMSGateway") || SamePath(path, "/mtom/IIPMSGateway");
}

// True when the raw answer's own header lines (before the first empty line) give a length.
bool RawAnswerHasLength(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    const std::string head = UpperCase(raw.substr(0, end == std::string::npos ? raw.size() : end));
    return head.starts_with("CONTENT-LENGTH:") ||
           head.find("\r\nCONTENT-LENGTH:") != std::string::npos;
}

// Wire text of an answer's head into `out` (its room is kept from one answer to the next): the
// bytes before the body. `close` adds "Connection: close" so the client knows the end,
// `keptOpen` "Connection: keep-alive" for an HTTP/1.0 client that asked for it (without it such
// a client must take the answer as the last one of the connection). A raw answer's body holds
// its own header lines.
void WireHead(std::string& out, const std::string& version, const THttpAnswer& answer, bool close,
              bool keptOpen = false) {
    if (out.capacity() > kKeptAnswerBytes)
        std::string().swap(out); // a file's room is not held by an idle connection
    out.clear();
    out += version;
    out += ' ';
    out += std::to_string(answer.Status);
    out += ' ';
    out += StatusText(answer.Status);
    out += "\r\n";
    if (close)
        out += "Connection: close\r\n";
    else if (keptOpen)
        out += "Connection: keep-alive\r\n";
    if (answer.Raw)
        return;
    out += "Content-Type: ";
    out += answer.ContentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(answer.Body.size());
    out += "\r\n\r\n";
}

// The listener's threads: each serves a set of connections, or a request it read there,
// until its set has another thread; then it waits here until one is lent. Made on demand,
// kept for reuse.
class ThreadPool {
public:
    ~ThreadPool() { Stop(); }

    void Post(std::function<void()> job) {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        jobs_.push_back(std::move(job));
        // A woken thread leaves the waiting ones only once it runs: a second job posted
        // before that needs a thread of its own.
        if (waiting_ >= jobs_.size()) {
            wake_.notify_one();
            return;
        }
        try {
            threads_.emplace_back([this] { Run(); });
        } catch (const std::system_error&) {
            // No thread to be had now (memory or the process's bound): the job waits for the
            // next thread that frees, instead of failing the one who posted it.
            if (threads_.empty())
                throw;
            ReportUncaught("An HTTP listener: no new thread");
        }
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            jobs_.clear();
            wake_.notify_all();
        }
        for (auto& t : threads_)
            if (t.joinable())
                t.join();
    }

    std::size_t Count() const {
        std::lock_guard lock(mutex_);
        return threads_.size();
    }

private:
    void Run() {
        std::unique_lock lock(mutex_);
        for (;;) {
            while (jobs_.empty() && !stopping_) {
                ++waiting_;
                wake_.wait(lock);
                --waiting_;
            }
            if (stopping_)
                return;
            auto job = std::move(jobs_.front());
            jobs_.pop_front();
            lock.unlock();
            // Jobs catch their own failures; one that escapes ends the job, not the thread.
            RunBounded("TSOAPHttpServer", job);
            lock.lock();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> jobs_;
    std::vector<std::thread> threads_;
    std::size_t waiting_ = 0;
    bool stopping_ = false;
};

// Reads a request straight into a THttpRequest the connection keeps: no header container, and
// the strings keep their room from one request of the connection to the next. Of a repeated
// header line the first counts.
class TRequestParser final : public http::basic_parser<true> {
public:
    explicit TRequestParser(THttpRequest& into) : into_(into) {}

    /// Transfer-Encoding lines of the head.
    int Encodings() const { return encodings_; }

private:
    static void Assign(std::string& to, beast::string_view from) {
        to.assign(from.data(), from.size());
    }

    void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code&) override {
        Assign(into_.Method, method);
        const auto q = target.find('?');
        Assign(into_.Path, target.substr(0, q));
        Assign(into_.Query,
               q == beast::string_view::npos ? beast::string_view() : target.substr(q + 1));
        into_.Version = version == 10 ? "HTTP/1.0" : "HTTP/1.1";
        into_.Host.clear();
        into_.ContentType.clear();
        into_.TransferEncoding.clear();
        into_.SOAPAction.clear();
        into_.Body.clear();
    }

    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}

    void on_field_impl(http::field name, beast::string_view, beast::string_view value,
                       beast::error_code&) override {
        switch (name) {
        case http::field::host:
            if (!std::exchange(host_, true))
                Assign(into_.Host, value);
            break;
        case http::field::content_type:
            if (!std::exchange(type_, true))
                Assign(into_.ContentType, value);
            break;
        case http::field::transfer_encoding:
            if (encodings_++ == 0)
                Assign(into_.TransferEncoding, value);
            break;
        case http::field::soapaction:
            if (!std::exchange(action_, true))
                Assign(into_.SOAPAction, value);
            break;
        default:
            break;
        }
    }

    void on_header_impl(beast::error_code&) override {}

    // No room is taken from the announced length: a head may lie about it, and the body
    // grows only as its bytes come.
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}

    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        into_.Body.append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body,
                                   beast::error_code&) override {
        into_.Body.append(body.data(), body.size());
        return body.size();
    }

    void on_finish_impl(beast::error_code&) override {}

    THttpRequest& into_;
    bool host_ = false;
    bool type_ = false;
    bool action_ = false;
    int encodings_ = 0;
};

} // namespace

std::string FormatHttpAnswer(const std::string& version, const THttpAnswer& answer) {
    std::string out;
    WireHead(out, version, answer, false);
    return out + answer.Body;
}

class TSOAPHttpServer::Impl {
public:
    class Connection;

    Impl(ISOAPRequestProcessor& processor, THttpServerOptions options, TApplicationLogger* log)
        : Processor(processor), Options(std::move(options)), Log(log),
          Clock(Options.Clock ? *Options.Clock : SystemClock()),
          SetThreads(static_cast<int>(Options.IoThreads
                                          ? Options.IoThreads
                                          : DefaultIoThreads(std::thread::hardware_concurrency()))),
          Acceptor(AcceptorContext) {
        Engine.Max = std::max(1u, Options.MaxWorkers);
        Gateway.Max = Options.MaxGatewayWorkers
                          ? Options.MaxGatewayWorkers
                          : DefaultGatewayWorkers(std::thread::hardware_concurrency());
    }

    ~Impl() {
        for (auto& chunk : SlotChunks)
            delete[] chunk.load();
        for (auto& set : Sets)
            if (set->Fd >= 0)
                ::close(set->Fd);
        if (WakeFd >= 0)
            ::close(WakeFd);
    }

    // Where a connection is found from its readiness events: a slot that outlives it, so an
    // event taken just before a close finds an empty slot or a newer generation, never freed
    // memory.
    struct Slot {
        std::mutex Mutex;
        std::uint32_t Generation = 0;
        std::shared_ptr<Connection> Conn;
    };
    static constexpr std::uint64_t kAcceptKey = ~std::uint64_t{0};
    static constexpr std::uint64_t kWakeKey = ~std::uint64_t{0} - 1;

    std::uint64_t TakeSlot(const std::shared_ptr<Connection>& c);
    void FreeSlot(std::uint64_t key);
    std::shared_ptr<Connection> Find(std::uint64_t key);

    void AcceptReady();
    bool AcceptOne();
    void ArmAccept(bool on);
    void OnAcceptFailed(int error);
    bool PeerAccepted(int fd, const std::string& address);
    bool RefusedForItsAddress(int fd, const std::string& address);
    bool NothingMakesRoom();
    bool Full();
    enum class Room { Made, Closing, None, Refused };
    Room MakeRoomFor(const std::string& address);
    bool PlacePending();
    void StartConnection(int fd, const std::string& address);
    std::shared_ptr<Connection> Admitted(int fd, const std::string& address);
    void ResumeAccept();
    void Sweep();
    bool Admit(std::shared_ptr<Connection>& c, bool mayRunHere);
    void RunFrom(std::shared_ptr<Connection> c);
    struct Set;
    void RunSet(Set& set);
    void Leave(Set& set);
    bool LendThreads();
    void Watch();
    void Forget(const std::shared_ptr<Connection>& c);
    void Log1(const std::string& text) {
        if (Log)
            Log->Log(1, text);
    }
    /// A line of the listener itself, named by its name and port: two listeners log alike.
    void LogListener(const std::string& text) {
        Log1(Options.Name + " on port " + std::to_string(BoundPort) + ": " + text);
    }
    std::int64_t Now() const { return Clock.MonotonicNow().time_since_epoch().count(); }

    ISOAPRequestProcessor& Processor;
    THttpServerOptions Options;
    TApplicationLogger* Log;
    IClock& Clock;
    TOtherRequestHandler Other;

    // SetThreads sets of connections waiting to be read or written (epoll sets, edge-triggered),
    // each served by one thread at a time. A connection is in its home set and in the next one,
    // home first, woken exclusively: its home thread takes it when it waits for work (the
    // connection keeps its thread and processor), else the next set's thread when that one
    // waits, so a connection does not wait for the other requests of its home thread or for a
    // preempted one. A thread runs the request it read itself (no hand-over between threads);
    // while it does, its set has no thread, and when it has had none for kLendAfter the
    // watcher lends it another.
    struct Set {
        int Fd = -1;
        std::atomic<int> Inside{1};              // threads serving it: 0 or 1
        std::atomic<std::int64_t> EmptySince{0}; // SteadyTicks when Inside fell to 0
    };
    std::vector<std::unique_ptr<Set>> Sets;
    std::atomic<unsigned> NextHome{0};
    int WakeFd = -1; // readable from the stop on: wakes every thread
    const int SetThreads;
    bool AcceptArmed = false; // under AcceptMutex: the listening socket is in the sets

    std::mutex SlotsMutex;
    std::array<std::atomic<Slot*>, kSlotChunks> SlotChunks{};
    std::size_t SlotsMade = 0;            // under SlotsMutex
    std::vector<std::uint32_t> FreeSlots; // under SlotsMutex

    // The listening socket (bound and opened by asio; accepted from by the sets' threads).
    asio::io_context AcceptorContext{1};
    // Held while accepting, by the retry and by the close on stop.
    std::mutex AcceptMutex;
    tcp::acceptor Acceptor;
    ThreadPool Threads;

    // Lends threads to sets whose threads run requests; sleeps while none does.
    std::thread Watcher;
    std::mutex WatchMutex;
    std::condition_variable WatchWake;
    std::atomic<bool> WatcherAsleep{false};
    bool StopWatching = false; // under WatchMutex

    // The request gates: at most Max requests of a gate run, the rest wait in order of arrival.
    // Gateway requests pass their own gate, everything else the engine's. While none waits, a
    // place is taken and given back without the lock: every request passes here twice, and
    // threads that slept on the lock were a part of the answer times' tail.
    struct Gate {
        unsigned Max = 1;
        std::atomic<unsigned> Running{0};
        std::atomic<std::size_t> Queued{0};              // Waiting.size(), read without the lock
        std::deque<std::shared_ptr<Connection>> Waiting; // under GateMutex
    };
    Gate& GateOf(const Connection& c);
    static bool TakePlace(Gate& gate);
    std::shared_ptr<Connection> TakeWaiting(Gate& gate);
    mutable std::mutex GateMutex;
    Gate Engine;
    Gate Gateway;

    // Open connections, in all and of each client address. While accepting is paused at the
    // bound in all, the close that takes the count below it arms accepting again (on a pool
    // thread: a close may come while AcceptMutex is held, by a connection closed at its start).
    struct AddressConnections {
        std::size_t Open = 0;
        bool RefusalLogged = false; // once while the address holds connections
    };
    mutable std::mutex ConnectionsMutex;
    std::set<std::shared_ptr<Connection>> Connections;
    std::unordered_map<std::string, AddressConnections> OpenOfAddress; // under ConnectionsMutex
    bool PausedAtBound = false;                                        // under ConnectionsMutex
    std::size_t MaxConnections = 1;
    TAdmissionBounds Bounds; // the admission rule's, set at Start
    std::atomic<std::size_t> Refused{0};
    std::weak_ptr<Connection> Evicted; // under AcceptMutex: the last one closed to make room
    std::atomic<std::size_t> MadeRoom{0};
    std::int64_t BoundLoggedAt = 0; // under AcceptMutex: Now() of the last line, 0 for none
    std::int64_t ShareLoggedAt = 0; // under AcceptMutex: the same for refusals of a share
    // Under AcceptMutex: a connection taken from the backlog at the bound in all, waiting for its
    // place (accepting paused meanwhile), so that the clients behind it are seen.
    struct PendingConnection {
        int Fd = -1;
        std::string Address;
    } Pending;
    std::unique_ptr<ITimer> SweepTimer;
    std::unique_ptr<ITimer> AcceptRetry;
    std::atomic<std::size_t> AcceptFailures{0};
    bool AcceptFailing = false; // under AcceptMutex

    std::atomic<bool> Stopping{false};
    bool Started = false;
    std::uint16_t BoundPort = 0;
};

// A connection is served by one thread at a time: the thread that holds it. A readiness event
// that finds it held leaves a mark instead, and the holder looks again before letting go, so
// no event is lost and the socket is never used by two threads at once. While its request
// runs the connection is not held (its events are only marked), and the thread that ran the
// request takes it back to answer.
class TSOAPHttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, int fd, std::string peerAddress)
        : server_(server), fd_(fd), peerAddress_(std::move(peerAddress)) {}

    ~Connection() {
        if (fd_ >= 0)
            ::close(fd_);
    }

    /// Puts the connection into its sets. It is held meanwhile: once in the first set, a thread
    /// of that set may see it (and close it) while the second is added. An event that came
    /// meanwhile is served here; true when that read a complete request (the caller admits it).
    /// A connection that cannot be watched is closed.
    bool Start() {
        buffer_.reserve(kReadBufferBytes);
        NewParser();
        state_.store(kHeld);
        key_ = server_.TakeSlot(shared_from_this());
        // Idle only from here: the sweep, which finds the connection in the list before this,
        // must not close one that holds no slot yet. The first head is awaited from here too.
        idleSince_ = server_.Now();
        headSince_ = idleSince_.load();
        home_ = server_.NextHome++ % server_.Sets.size();
        const bool added = AddToSets(false);
        if (!added)
            closeWanted_ = true;
        int held = kHeld;
        if (added && state_.compare_exchange_strong(held, kFree))
            return false;
        state_.store(kHeld);
        return Serve(true);
    }

    /// A readiness event of one of its sets. True when a complete request was read: the caller
    /// passes it to its gate.
    bool OnReady() {
        int state = state_.load();
        for (;;) {
            if (state == kFree) {
                if (state_.compare_exchange_weak(state, kHeld))
                    return Serve(true);
                continue;
            }
            if (state == kHeldAndMarked || state_.compare_exchange_weak(state, kHeldAndMarked))
                return false; // the holder looks again before it lets go
        }
    }

    /// Any thread. Closes at once unless a thread holds the connection, which then closes it
    /// before it lets go.
    void Close() {
        closeWanted_ = true;
        if (OnReady())
            Unhold(); // cannot happen: a close reads no request
    }

    /// Closes the connection when it has waited for the client since `since` and still does.
    void CloseIfIdleSince(std::int64_t since) {
        if (idleSince_.load() == since && since != 0)
            Close();
    }

    /// Closes the connection when the head it awaits since `since` is still not whole.
    void CloseIfHeadSince(std::int64_t since) {
        if (headSince_.load() == since && since != 0)
            Close();
    }

    /// Closes the connection when the body it awaits since `since` is still not whole.
    void CloseIfBodySince(std::int64_t since) {
        if (bodySince_.load() == since && since != 0)
            Close();
    }

    /// Closes the connection when it still holds its place for nothing (awaits the head or body
    /// it awaited since `since`, or is still idle between requests since then); true when it did.
    bool CloseIfHeldForNothingSince(std::int64_t since) {
        const std::int64_t head = headSince_.load(), body = bodySince_.load();
        if (since == 0 || (head != since && body != since &&
                           (head != 0 || body != 0 || idleSince_.load() != since)))
            return false;
        Close();
        return true;
    }

    /// The connection as the admission rule sees it.
    TPlace Place() const {
        TPlace place;
        place.Address = peerAddress_;
        const std::int64_t head = headSince_.load(), body = bodySince_.load(),
                           idle = idleSince_.load();
        if (head != 0 || body != 0) {
            place.Use = TPlaceUse::Awaiting;
            place.Since = head != 0 ? head : body;
        } else if (idle != 0) {
            place.Use = TPlaceUse::Idle;
            place.Since = idle;
        }
        return place;
    }

    /// Since when the connection waits for its client (clock ticks); 0 while a request runs.
    std::int64_t IdleSince() const { return idleSince_.load(); }
    /// Since when the head of its next request is awaited (clock ticks); 0 when none is.
    std::int64_t HeadSince() const { return headSince_.load(); }
    /// Since when the body of its request is awaited (clock ticks); 0 when none is.
    std::int64_t BodySince() const { return bodySince_.load(); }
    /// The bytes of that body read so far.
    std::size_t BodyBytes() const { return bodyBytes_.load(std::memory_order_relaxed); }

    const std::string& PeerAddress() const { return peerAddress_; }

    /// The request read is one of the gateway's.
    bool ForGateway() const { return !other_ && IsGatewayPath(request_.Path); }

    /// Runs the request read on the calling thread and answers it. True when the connection
    /// holds its next complete request already (pipelined): it goes through its gate again.
    bool Work();

private:
    enum class Phase { Reading, Handed, Writing, Closed };
    static constexpr int kFree = 0, kHeld = 1, kHeldAndMarked = 2;

    THttpAnswer AnswerRequest();
    THttpAnswer AnswerOther();

    // Waits for a thread that holds the connection only to look at it (it holds no request).
    void Hold() {
        for (;;) {
            int free = kFree;
            if (state_.compare_exchange_weak(free, kHeld))
                return;
            std::this_thread::yield();
        }
    }

    void Unhold() { state_.store(kFree); }

    // Into the home set and the next one, home first. Readable only, unless an answer waits
    // for room in the socket: a connection taken by the other set's thread leaves its event in
    // the set whose thread was busy, and a socket that is writable (as it nearly always is)
    // would let that event through to a receive that finds nothing. Read-only, the event is
    // dropped by the kernel once the bytes are read.
    bool AddToSets(bool writes) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLET | EPOLLEXCLUSIVE | (writes ? EPOLLOUT : 0u);
        ev.data.u64 = key_;
        const std::size_t sets = server_.Sets.size();
        for (std::size_t i = 0; i < std::min<std::size_t>(sets, 2); ++i)
            if (::epoll_ctl(server_.Sets[(home_ + i) % sets]->Fd, EPOLL_CTL_ADD, fd_, &ev) != 0)
                return false;
        return true;
    }

    // Held. Exclusive wake-ups cannot be changed in place: out and in again, home first. Bytes
    // or room that came meanwhile are found by the add, so no event is lost.
    bool WatchWrites(bool writes) {
        if (writes == watchesWrites_)
            return true;
        const std::size_t sets = server_.Sets.size();
        for (std::size_t i = 0; i < std::min<std::size_t>(sets, 2); ++i)
            ::epoll_ctl(server_.Sets[(home_ + i) % sets]->Fd, EPOLL_CTL_DEL, fd_, nullptr);
        watchesWrites_ = writes;
        return AddToSets(writes);
    }

    // Held. Serves the connection until it waits for the network or a complete request is read;
    // lets go of it unless a request was read (then the caller runs it and takes it back).
    bool Serve(bool event) {
        if (event)
            eventSeen_ = true;
        for (;;) {
            if (StepOrClose()) {
                // A mark left meanwhile is kept for the one who answers the request: it reads
                // on from there.
                int held = kHeld;
                if (!state_.compare_exchange_strong(held, kFree)) {
                    eventSeen_ = true;
                    Unhold();
                }
                return true;
            }
            int held = kHeld;
            if (state_.compare_exchange_strong(held, kFree))
                return false;
            state_.store(kHeld); // marked meanwhile: look again
            eventSeen_ = true;
        }
    }

    // Held. Step, and a failure there (no memory for the request) ends the connection alone.
    bool StepOrClose() {
        try {
            return Step();
        } catch (...) {
            ReportUncaught("An HTTP listener: a connection closed");
            CloseHeld();
            return false;
        }
    }

    // Held. Reads, writes and answers what can be done now; true when a complete request is
    // read (the connection is handed to it).
    bool Step() {
        for (;;) {
            if (closeWanted_ && phase_ != Phase::Closed)
                CloseHeld();
            switch (phase_) {
            case Phase::Closed:
            case Phase::Handed:
                return false;
            case Phase::Writing:
                if (!Flush())
                    return false;
                continue;
            case Phase::Reading:
                break;
            }
            switch (Feed()) {
            case Fed::Request:
                return true;
            case Fed::Answered:
                continue;
            case Fed::More:
                break;
            }
            if (!Receive())
                return false;
        }
    }

    // Held, reading: one receive when the socket may have bytes (an event came, or the last
    // receive found some). False when there is nothing to read now. A short read does not
    // empty the socket: a client's end that came with its last bytes raises no event of its
    // own, so only a receive that finds nothing lets the connection wait for the next event.
    bool Receive() {
        if (!eventSeen_ && drained_)
            return false;
        eventSeen_ = false;
        const auto room = buffer_.prepare(kReadBufferBytes);
        const ssize_t n = ::recv(fd_, room.data(), room.size(), 0);
        if (n > 0) {
            buffer_.commit(static_cast<std::size_t>(n));
            drained_ = false;
            return true;
        }
        if (n < 0 && errno == EINTR) {
            eventSeen_ = true;
            return true;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            drained_ = true;
            return false;
        }
        CloseHeld(); // the client ended or broke the connection
        return true;
    }

    enum class Fed { More, Request, Answered };

    // Held, reading: hands the buffered bytes to the parser.
    Fed Feed() {
        for (;;) {
            if (headDone_ && parser_->is_done()) {
                idleSince_ = 0; // a running request is not idle, however long it takes
                bodySince_ = 0;
                phase_ = Phase::Handed;
                return Fed::Request;
            }
            if (buffer_.size() == 0)
                return Fed::More;
            // A later request's head is timed from its first byte.
            if (!headDone_ && headSince_.load(std::memory_order_relaxed) == 0)
                headSince_ = server_.Now();
            beast::error_code ec;
            const bool inBody = headDone_;
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (inBody)
                bodyBytes_.fetch_add(used, std::memory_order_relaxed);
            if (askAt_ != 0 && request_.Body.size() > askAt_ && !LargeBodyAllowed())
                return Fed::Answered;
            if (ec == http::error::need_more)
                return Fed::More;
            if (ec) {
                OnReadError(ec);
                return Fed::Answered;
            }
            if (!headDone_ && parser_->is_header_done()) {
                headDone_ = true;
                if (const std::optional<Fed> f = OnHeader())
                    return *f;
            } else if (used == 0) {
                return Fed::More;
            }
        }
    }

    // Held: the head is complete. Nothing when the body is to be read.
    std::optional<Fed> OnHeader() {
        headSince_ = 0;
        request_.Chunked = parser_->chunked();
        request_.PeerAddress = peerAddress_;
        keepAlive_ = parser_->keep_alive();
        // Only exactly "chunked" has a body length this listener can trust: anything else
        // ("chunked, identity", a second header) would read the body as the next request.
        if (parser_->Encodings() > 1 ||
            (!request_.TransferEncoding.empty() && request_.TransferEncoding != "chunked")) {
            Reply(ErrorAnswer(400), true);
            return Fed::Answered;
        }
        const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;
        if (Accepted()) {
            // A request its head refuses is answered before a byte of its body is read.
            if (std::optional<THttpAnswer> refused = AnswerAtHead()) {
                Reply(std::move(*refused), true);
                return Fed::Answered;
            }
            TBodyHead head;
            if (const auto length = parser_->content_length())
                head.ContentLength = *length;
            head.Chunked = parser_->chunked();
            head.LoginMayEnlarge = server_.Processor.LoginMayEnlarge(request_);
            head.MaxBody = server_.Options.MaxBodyBytes;
            head.MaxAnonymous = server_.Options.MaxAnonymousBodyBytes;
            switch (JudgeBodyAtHead(head)) {
            case TBodyVerdict::RefuseAtHead:
                Reply(ErrorAnswer(413), true);
                return Fed::Answered;
            case TBodyVerdict::AskAtBound:
                // Read on past the bound for anybody only once the processor allows it.
                askAt_ = head.MaxAnonymous;
                break;
            case TBodyVerdict::Read:
                break;
            }
            other_ = false;
            request_.Stopping = &server_.Stopping;
            idleSince_ = server_.Now();
            bodyBytes_ = 0;
            bodySince_ = idleSince_.load();
            return std::nullopt;
        }
        if (!hasBody && server_.Other) {
            // A document may come from a slow disk: it runs like a request.
            other_ = true;
            idleSince_ = 0;
            phase_ = Phase::Handed;
            return Fed::Request;
        }
        // An unread body cannot be skipped safely: close after refusing it.
        Reply(ErrorAnswer(404), hasBody || !keepAlive_);
        return Fed::Answered;
    }

    // Held: the body has reached the bound for anybody. False when the processor refuses it
    // (answered 413, closed).
    bool LargeBodyAllowed() {
        askAt_ = 0;
        bool allowed = false;
        try {
            allowed = server_.Processor.LargeBodyAllowed(request_);
        } catch (const std::exception& e) {
            server_.LogListener("error: " + TextExcerpt(e.what(), kMaxErrorTextBytes));
        }
        if (!allowed) {
            Reply(ErrorAnswer(413), true);
            return false;
        }
        return true;
    }

    // Held: the processor's answer to a request refused by its head, if it gives one.
    std::optional<THttpAnswer> AnswerAtHead() {
        try {
            return server_.Processor.AnswerAtHead(request_);
        } catch (...) {
            server_.LogListener("error: " +
                                TextExcerpt(CurrentExceptionText(), kMaxErrorTextBytes));
            return ErrorAnswer(400);
        }
    }

    // The acceptance rules of the SOAP paths.
    bool Accepted() const {
        if (request_.Method != "POST")
            return false;
        const std::string& path = request_.Path;
        if (IsGatewayPath(path) &&
            (!request_.Query.empty() || !server_.Options.GatewayEnabled(path) ||
             (server_.Options.GatewayPeerAllowed &&
              !server_.Options.GatewayPeerAllowed(request_.PeerAddress))))
            return false;
        const bool soapPath = SamePath(path, "/soap/IIeQIR3Service") || IsGatewayPath(path);
        if (soapPath && !parser_->chunked() && parser_->content_length().value_or(0) > 0)
            return true;
        return SamePath(path, "/mtom/IIPMSGateway") && parser_->chunked() &&
               request_.TransferEncoding == "chunked";
    }

    // Held: a read the parser refused gets its answer and the close; anything else the close.
    void OnReadError(beast::error_code ec) {
        if (const std::optional<int> status = ReadErrorStatus(ec))
            Reply(ErrorAnswer(*status), true);
        else
            CloseHeld();
    }

    void NewParser() {
        parser_.emplace(request_);
        parser_->header_limit(static_cast<std::uint32_t>(server_.Options.MaxHeaderBytes));
        parser_->body_limit(server_.Options.MaxBodyBytes);
        headDone_ = false;
        askAt_ = 0;
    }

    // Held: sets out_ to the answer's head, takes its body into body_ (a file's text is not
    // copied once more) and writes what the socket takes now.
    void Reply(THttpAnswer&& answer, bool close) {
        if (answer.Raw && !RawAnswerHasLength(answer.Body))
            close = true; // the client can only find the end by the close
        WireHead(out_, request_.Version.empty() ? "HTTP/1.1" : request_.Version, answer, close,
                 keepAlive_ && request_.Version == "HTTP/1.0");
        body_ = std::move(answer.Body);
        sent_ = 0;
        closeAfter_ = close;
        phase_ = Phase::Writing;
        Flush();
    }

    // Held, writing: true when the answer is written (or failed); then the next request is
    // read, or the connection closed. False when the socket takes no more now.
    bool Flush() {
        const std::size_t total = out_.size() + body_.size();
        while (sent_ < total) {
            iovec parts[2];
            std::size_t count = 0;
            if (sent_ < out_.size())
                parts[count++] = {out_.data() + sent_, out_.size() - sent_};
            const std::size_t inBody = sent_ < out_.size() ? 0 : sent_ - out_.size();
            if (inBody < body_.size())
                parts[count++] = {body_.data() + inBody, body_.size() - inBody};
            msghdr message{};
            message.msg_iov = parts;
            message.msg_iovlen = count;
            const ssize_t n = ::sendmsg(fd_, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                sent_ += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                // A client that does not read its answer is silent too.
                if (!writeWaits_)
                    idleSince_ = server_.Now();
                writeWaits_ = true;
                if (!WatchWrites(true)) {
                    CloseHeld();
                    return true;
                }
                return false;
            }
            CloseHeld();
            return true;
        }
        writeWaits_ = false;
        std::string().swap(body_); // a file's room is not held by an idle connection
        if (!closeAfter_ && !WatchWrites(false)) {
            CloseHeld();
            return true;
        }
        Written();
        if (closeAfter_) {
            CloseHeld();
            return true;
        }
        phase_ = Phase::Reading;
        NewParser();
        idleSince_ = server_.Now();
        return true;
    }

    void Written() {
        if (written_) {
            written_->set_value();
            written_.reset();
        }
    }

    // Held.
    void CloseHeld() {
        if (phase_ == Phase::Closed)
            return;
        phase_ = Phase::Closed;
        idleSince_ = 0;
        headSince_ = 0;
        bodySince_ = 0;
        Written(); // nothing more will be written
        ::shutdown(fd_, SHUT_RDWR);
        ::close(fd_); // leaves the sets
        fd_ = -1;
        server_.FreeSlot(key_);
        server_.Forget(shared_from_this());
    }

    Impl& server_;
    int fd_;
    std::uint64_t key_ = 0;
    beast::flat_buffer buffer_;
    std::optional<TRequestParser> parser_; // reads into request_
    THttpRequest request_;
    std::string peerAddress_;
    std::string out_;                           // the answer's head
    std::string body_;                          // the answer's body
    std::size_t sent_ = 0;                      // of head and body
    std::optional<std::promise<void>> written_; // set once the answer is written or failed
    Phase phase_ = Phase::Reading;
    bool headDone_ = false;
    std::size_t askAt_ = 0; // body bytes at which the processor is asked whether it may go on
    bool closeAfter_ = false;
    bool keepAlive_ = true;
    bool other_ = false;    // the request goes to the other-request handler
    bool eventSeen_ = true; // an event came since the last receive (the socket may have bytes)
    bool drained_ = false;  // the last receive found the socket empty
    bool writeWaits_ = false;
    bool watchesWrites_ = false; // the sets wake for room in the socket too
    std::size_t home_ = 0;       // index of the home set
    std::atomic<bool> closeWanted_{false};
    std::atomic<int> state_{kFree};
    std::atomic<std::int64_t> idleSince_{0};
    std::atomic<std::int64_t> headSince_{0};
    std::atomic<std::int64_t> bodySince_{0};
    std::atomic<std::size_t> bodyBytes_{0};
};

THttpAnswer TSOAPHttpServer::Impl::Connection::AnswerRequest() {
    try {
        return server_.Processor.Process(request_);
    } catch (...) {
        // Also a class no handler knows (a database engine's own): named by its type.
        const std::string text = TextExcerpt(CurrentExceptionText(), kMaxErrorTextBytes);
        server_.Log1("TSOAPThread.Execute Error: \r\n" + text + "\r\n");
        try {
            return server_.Processor.Fault(request_, text);
        } catch (...) {
            return ErrorAnswer(400);
        }
    }
}

THttpAnswer TSOAPHttpServer::Impl::Connection::AnswerOther() {
    THttpAnswer answer = ErrorAnswer(404);
    try {
        THttpAnswer page;
        if (server_.Other(request_, page))
            answer = std::move(page);
    } catch (...) {
        server_.LogListener("error: " + TextExcerpt(CurrentExceptionText(), kMaxErrorTextBytes));
    }
    return answer;
}

bool TSOAPHttpServer::Impl::Connection::Work() {
    THttpAnswer answer = other_ ? AnswerOther() : AnswerRequest();
    auto afterSent = std::move(answer.AfterSent);
    Hold();
    std::future<void> done;
    bool next = false;
    if (phase_ == Phase::Handed) {
        Reply(std::move(answer), !keepAlive_);
        if (afterSent && phase_ == Phase::Writing) {
            // The rest is written when the socket takes it (by whichever thread holds the
            // connection then): wait for it below.
            written_.emplace();
            done = written_->get_future();
        }
        // From here on the next request of the connection may be read: request_ is not
        // touched again by this one.
        next = Serve(false);
    } else {
        Unhold(); // closed meanwhile: nothing can be sent any more
    }
    if (!afterSent)
        return next;
    // The answer is on the wire (or failed) before anything runs after it.
    if (done.valid())
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (server_.Stopping)
                break;
    try {
        afterSent();
    } catch (...) {
        server_.Log1("SOAPThread.ProcessRequest Error: \r\n" +
                     TextExcerpt(CurrentExceptionText(), kMaxErrorTextBytes) + "\r\n");
    }
    return next;
}

std::uint64_t TSOAPHttpServer::Impl::TakeSlot(const std::shared_ptr<Connection>& c) {
    std::uint32_t index;
    {
        std::lock_guard lock(SlotsMutex);
        if (!FreeSlots.empty()) {
            index = FreeSlots.back();
            FreeSlots.pop_back();
        } else {
            if (SlotsMade % kSlotChunk == 0) {
                if (SlotsMade / kSlotChunk >= kSlotChunks)
                    throw Exception(Options.Name + " on port " + std::to_string(BoundPort) +
                                    ": too many connections");
                SlotChunks[SlotsMade / kSlotChunk].store(new Slot[kSlotChunk]);
            }
            index = static_cast<std::uint32_t>(SlotsMade++);
        }
    }
    Slot& slot = SlotChunks[index / kSlotChunk].load()[index % kSlotChunk];
    std::lock_guard lock(slot.Mutex);
    slot.Conn = c;
    return (std::uint64_t{slot.Generation} << 32) | index;
}

void TSOAPHttpServer::Impl::FreeSlot(std::uint64_t key) {
    const auto index = static_cast<std::uint32_t>(key);
    Slot& slot = SlotChunks[index / kSlotChunk].load()[index % kSlotChunk];
    {
        std::lock_guard lock(slot.Mutex);
        if (slot.Generation != static_cast<std::uint32_t>(key >> 32))
            return;
        ++slot.Generation;
        slot.Conn.reset();
    }
    std::lock_guard lock(SlotsMutex);
    FreeSlots.push_back(index);
}

std::shared_ptr<TSOAPHttpServer::Impl::Connection> TSOAPHttpServer::Impl::Find(std::uint64_t key) {
    const auto index = static_cast<std::uint32_t>(key);
    Slot* chunk =
        index / kSlotChunk < kSlotChunks ? SlotChunks[index / kSlotChunk].load() : nullptr;
    if (!chunk)
        return nullptr;
    Slot& slot = chunk[index % kSlotChunk];
    std::lock_guard lock(slot.Mutex);
    return slot.Generation == static_cast<std::uint32_t>(key >> 32) ? slot.Conn : nullptr;
}

TSOAPHttpServer::Impl::Gate& TSOAPHttpServer::Impl::GateOf(const Connection& c) {
    return c.ForGateway() ? Gateway : Engine;
}

// A place in the gate when one is free and none waits for one.
bool TSOAPHttpServer::Impl::TakePlace(Gate& gate) {
    if (gate.Queued.load() != 0)
        return false;
    unsigned running = gate.Running.load();
    while (running < gate.Max)
        if (gate.Running.compare_exchange_weak(running, running + 1))
            return true;
    return false;
}

// Under GateMutex: the first waiting request with a place taken for it, when one is free.
std::shared_ptr<TSOAPHttpServer::Impl::Connection> TSOAPHttpServer::Impl::TakeWaiting(Gate& gate) {
    if (gate.Waiting.empty() || Stopping)
        return nullptr;
    unsigned running = gate.Running.load();
    do {
        if (running >= gate.Max)
            return nullptr;
    } while (!gate.Running.compare_exchange_weak(running, running + 1));
    std::shared_ptr<Connection> first = std::move(gate.Waiting.front());
    gate.Waiting.pop_front();
    gate.Queued.store(gate.Waiting.size());
    return first;
}

// A complete request: it passes its gate, or waits there in order of arrival. True when the
// caller runs it now (on a thread of a set, not a gateway request: those take milliseconds
// and run on a pool thread, so the sets keep their threads for the GUI engine's short events).
bool TSOAPHttpServer::Impl::Admit(std::shared_ptr<Connection>& c, bool mayRunHere) {
    if (Stopping)
        return false;
    Gate& gate = GateOf(*c);
    if (!TakePlace(gate)) {
        std::shared_ptr<Connection> first;
        {
            std::lock_guard lock(GateMutex);
            if (Stopping)
                return false;
            gate.Waiting.push_back(std::move(c));
            gate.Queued.store(gate.Waiting.size());
            // A place given back while this one queued, by a thread that saw none waiting
            // yet, goes to the first in line (the queue first, then the count: one of the
            // two sides sees the other).
            first = TakeWaiting(gate);
        }
        if (first)
            Threads.Post([this, first = std::move(first)]() mutable { RunFrom(std::move(first)); });
        return false;
    }
    if (mayRunHere && &gate != &Gateway)
        return true;
    Threads.Post([this, c = std::move(c)]() mutable { RunFrom(std::move(c)); });
    return false;
}

// Runs the request, then the waiting ones in order while there are any; the place in the gate
// passes from one to the next. A connection whose next request is read already waits behind
// those that came before it.
void TSOAPHttpServer::Impl::RunFrom(std::shared_ptr<Connection> c) {
    // The place belongs to the gate the request came through; it passes to that gate's next.
    Gate* const gate = &GateOf(*c);
    for (;;) {
        std::shared_ptr<Connection> next = c->Work() ? c : nullptr;
        c.reset();
        if (next && &GateOf(*next) != gate)
            Admit(next, false); // the other gate's request runs on a thread of its own
        if (next && !Stopping && gate->Queued.load() == 0) {
            c = std::move(next); // none waits: it keeps the place
            continue;
        }
        if (next && !Stopping) {
            // Behind those waiting; the first in line runs now.
            std::lock_guard lock(GateMutex);
            gate->Waiting.push_back(std::move(next));
            c = std::move(gate->Waiting.front());
            gate->Waiting.pop_front();
            gate->Queued.store(gate->Waiting.size());
            continue;
        }
        // The place is given back first, then the queue is looked at (see Admit).
        gate->Running.fetch_sub(1);
        if (gate->Queued.load() == 0)
            return;
        std::lock_guard lock(GateMutex);
        c = TakeWaiting(*gate);
        if (!c)
            return;
    }
}

// A thread of a set: takes one ready connection at a time (one event per wait, so a second
// ready connection goes to another waiting thread) and runs the requests it reads. After a
// request it serves its set again unless the set has another thread now (one was lent).
void TSOAPHttpServer::Impl::RunSet(Set& set) {
    for (;;) {
        epoll_event ev{};
        const int n = ::epoll_wait(set.Fd, &ev, 1, -1);
        if (Stopping)
            return;
        if (n != 1)
            continue;
        // A failure here ends the one connection or accept; the set keeps its thread.
        if (ev.data.u64 == kAcceptKey) {
            RunBounded("An HTTP listener: accepting", [this] { AcceptReady(); });
            continue;
        }
        if (ev.data.u64 == kWakeKey)
            continue;
        std::shared_ptr<Connection> c;
        bool run = false;
        RunBounded("TSOAPHttpServer", [&] {
            c = Find(ev.data.u64);
            run = c && c->OnReady() && Admit(c, true);
        });
        if (!run)
            continue;
        Leave(set);
        RunFrom(std::move(c));
        if (Stopping)
            return;
        int none = 0;
        if (!set.Inside.compare_exchange_strong(none, 1))
            return; // the set has another thread now; this one waits in the pool
    }
}

void TSOAPHttpServer::Impl::Leave(Set& set) {
    set.EmptySince.store(SteadyTicks());
    set.Inside.fetch_sub(1);
    if (WatcherAsleep.load()) {
        std::lock_guard lock(WatchMutex);
        WatcherAsleep = false;
        WatchWake.notify_one();
    }
}

// A connection is served while its home set or the next one has a thread: a set left without
// one for kLendAfter gets another when a set next to it has none either (alone, when it is the
// only set). True while a set has none.
bool TSOAPHttpServer::Impl::LendThreads() {
    bool empty = false;
    const std::int64_t now = SteadyTicks();
    const std::size_t n = Sets.size();
    const auto longEmpty = [&](const Set& set) {
        return set.Inside.load() == 0 && now - set.EmptySince.load() >= kLendAfter.count();
    };
    for (std::size_t i = 0; i < n; ++i) {
        Set& set = *Sets[i];
        if (set.Inside.load() != 0)
            continue;
        empty = true;
        if (!longEmpty(set) ||
            (n > 1 && !longEmpty(*Sets[(i + 1) % n]) && !longEmpty(*Sets[(i + n - 1) % n])))
            continue;
        int none = 0;
        if (set.Inside.compare_exchange_strong(none, 1))
            Threads.Post([this, &set] { RunSet(set); });
    }
    return empty;
}

void TSOAPHttpServer::Impl::Watch() {
    std::unique_lock lock(WatchMutex);
    int quiet = 0;
    // A look that fails (no memory, no thread) is as one that found every set served.
    const auto lendThreads = [this] {
        bool empty = false;
        RunBounded("An HTTP listener: lending a thread", [&] { empty = LendThreads(); });
        return empty;
    };
    while (!StopWatching) {
        if (lendThreads()) {
            quiet = 0;
        } else if (++quiet >= kQuietLooksBeforeSleep) {
            // Asleep first, then one more look: a thread that leaves the set after this look
            // sees the flag and wakes the watcher.
            WatcherAsleep = true;
            if (lendThreads()) {
                WatcherAsleep = false;
            } else {
                WatchWake.wait(lock, [&] { return !WatcherAsleep || StopWatching; });
                WatcherAsleep = false;
            }
            quiet = 0;
            continue;
        }
        WatchWake.wait_for(lock, kWatchPeriod, [&] { return StopWatching; });
    }
}

// The caller holds AcceptMutex. Accepting pauses (the listening socket out of the sets) while
// descriptors are short. Level-triggered, woken exclusively: one waiting thread accepts.
void TSOAPHttpServer::Impl::ArmAccept(bool on) {
    if (on == AcceptArmed)
        return;
    AcceptArmed = on;
    for (auto& set : Sets) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLEXCLUSIVE;
        ev.data.u64 = kAcceptKey;
        ::epoll_ctl(set->Fd, on ? EPOLL_CTL_ADD : EPOLL_CTL_DEL, Acceptor.native_handle(), &ev);
    }
}

// The listening socket is ready. A thread that finds another accepting leaves it to that one
// (the socket stays ready, so nothing waiting is missed).
void TSOAPHttpServer::Impl::AcceptReady() {
    std::unique_lock lock(AcceptMutex, std::try_to_lock);
    if (!lock || Stopping || !Acceptor.is_open())
        return;
    for (int i = 0; i < 64; ++i)
        if (!AcceptOne())
            return;
}

// The caller holds AcceptMutex. False when nothing more can be accepted now (none waiting,
// or accepting paused).
bool TSOAPHttpServer::Impl::AcceptOne() {
    if (Pending.Fd >= 0 && !PlacePending())
        return false;
    if (NothingMakesRoom())
        return false;
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    const int fd = ::accept4(Acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &length,
                             SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK)
            return false;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            ArmAccept(false);
            OnAcceptFailed(error);
            return false;
        }
        return true; // the peer gave up meanwhile (ECONNABORTED and the like): go on
    }
    if (AcceptFailing) {
        AcceptFailing = false;
        LogListener("accepting connections again");
    }
    char text[INET6_ADDRSTRLEN] = "";
    if (peer.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&peer)->sin_addr, text, sizeof text);
    else if (peer.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&peer)->sin6_addr, text,
                    sizeof text);
    const std::string address = text;
    if (!PeerAccepted(fd, address) || RefusedForItsAddress(fd, address))
        return true;
    if (!Full()) {
        StartConnection(fd, address);
        return true;
    }
    // At the bound in all: it waits here for its place, out of the way of those behind it.
    Pending = {fd, address};
    return PlacePending();
}

// The caller holds AcceptMutex. At the bound in all (logged at most once a minute) with no
// connection held for nothing (awaiting its request's head or body, or idle between requests),
// none can make room: accepting pauses until one closes, and clients wait in the backlog. True
// then.
bool TSOAPHttpServer::Impl::NothingMakesRoom() {
    std::size_t open;
    bool awaiting = false;
    {
        std::lock_guard lock(ConnectionsMutex);
        open = Connections.size();
        if (open < MaxConnections)
            return false;
        for (const auto& c : Connections)
            if (c->Place().Use != TPlaceUse::Busy) {
                awaiting = true;
                break;
            }
        if (!awaiting)
            PausedAtBound = true;
    }
    const std::int64_t now = Now();
    const std::int64_t period =
        std::chrono::duration_cast<IClock::MonotonicTime::duration>(kBoundLogPeriod).count();
    if (BoundLoggedAt == 0 || now - BoundLoggedAt >= period) {
        BoundLoggedAt = now;
        LogListener(std::to_string(open) +
                    " connections open, the most it holds; a newcomer takes the place of one "
                    "awaiting its request or idle, or waits for a close");
    }
    if (awaiting)
        return false;
    ArmAccept(false);
    return true;
}

bool TSOAPHttpServer::Impl::Full() {
    std::lock_guard lock(ConnectionsMutex);
    return Connections.size() >= MaxConnections;
}

// The caller holds AcceptMutex. Places the connection taken from the backlog at the bound in all:
// in a place that freed, or in one made for it; closes it when its address holds its share; else
// it waits, accepting paused, for a close or for a connection to have waited long enough. True
// when it waits no more.
bool TSOAPHttpServer::Impl::PlacePending() {
    for (;;) {
        if (!Full()) {
            const int fd = std::exchange(Pending.Fd, -1);
            StartConnection(fd, std::exchange(Pending.Address, {}));
            return true;
        }
        const Room room = MakeRoomFor(Pending.Address);
        if (room == Room::Refused) {
            ++Refused;
            ::close(std::exchange(Pending.Fd, -1));
            const std::int64_t now = Now();
            const std::int64_t period =
                std::chrono::duration_cast<IClock::MonotonicTime::duration>(kBoundLogPeriod)
                    .count();
            if (ShareLoggedAt == 0 || now - ShareLoggedAt >= period) {
                ShareLoggedAt = now;
                LogListener("connections from " +
                            (Pending.Address.empty() ? std::string("?") : Pending.Address) +
                            " refused at the bound in all: it holds its share of those awaiting a "
                            "request");
            }
            Pending.Address.clear();
            return true;
        }
        if (room == Room::Made)
            continue; // closed at once, or closing
        std::lock_guard lock(ConnectionsMutex);
        if (Connections.size() < MaxConnections)
            continue;         // a place freed meanwhile
        PausedAtBound = true; // the next close places it
        ArmAccept(false);
        // One awaiting a request may have waited long enough by then.
        AcceptRetry->Arm(
            std::chrono::duration_cast<std::chrono::milliseconds>(kAdmissionCrowdAfter));
        return false;
    }
}

// The caller holds AcceptMutex, at the bound in all, for a newcomer from `address`: the
// admission rule (ChooseRoom) picks a connection held for nothing (awaiting its head or body, or
// idle between requests) to close for it, refuses it, or lets it wait. One at a time: until the
// last one taken has closed, nothing more is.
TSOAPHttpServer::Impl::Room TSOAPHttpServer::Impl::MakeRoomFor(const std::string& address) {
    std::shared_ptr<Connection> taken;
    std::int64_t takenSince = 0;
    TRoomChoice choice;
    {
        std::lock_guard lock(ConnectionsMutex);
        if (const auto evicted = Evicted.lock(); evicted && Connections.count(evicted))
            return Room::Closing; // its close places the newcomer
        std::vector<TPlace> places;
        std::vector<const std::shared_ptr<Connection>*> of;
        places.reserve(Connections.size());
        of.reserve(Connections.size());
        for (const auto& c : Connections) {
            places.push_back(c->Place());
            of.push_back(&c);
        }
        choice = ChooseRoom(places, address, Now(), Bounds);
        if (choice.Kind == TRoomChoice::TKind::Take) {
            taken = *of[choice.Taken];
            takenSince = places[choice.Taken].Since;
        }
    }
    if (taken && taken->CloseIfHeldForNothingSince(takenSince)) {
        Evicted = taken;
        ++MadeRoom;
        return Room::Made;
    }
    return choice.Kind == TRoomChoice::TKind::Refuse ? Room::Refused : Room::None;
}

// The caller holds AcceptMutex. Starts serving an accepted connection.
void TSOAPHttpServer::Impl::StartConnection(int fd, const std::string& address) {
    std::shared_ptr<Connection> c = Admitted(fd, address);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (c->Start())
        Admit(c, false);
}

// The caller holds AcceptMutex. A connection from an address that holds its bound already is
// closed unread; true then.
bool TSOAPHttpServer::Impl::RefusedForItsAddress(int fd, const std::string& address) {
    const std::size_t bound = Bounds.PerAddress;
    bool logRefusal = false;
    {
        std::lock_guard lock(ConnectionsMutex);
        const auto open = OpenOfAddress.find(address);
        if (bound == 0 || open == OpenOfAddress.end() || open->second.Open < bound)
            return false;
        logRefusal = !std::exchange(open->second.RefusalLogged, true);
    }
    ++Refused; // counted before the client can see the close
    ::close(fd);
    if (logRefusal)
        LogListener("connections from " + (address.empty() ? "?" : address) +
                    " refused: it holds " + std::to_string(bound) + " open already");
    return true;
}

// The caller holds AcceptMutex. The accepted connection, counted with its address (its address
// is below its bound: RefusedForItsAddress).
std::shared_ptr<TSOAPHttpServer::Impl::Connection>
TSOAPHttpServer::Impl::Admitted(int fd, const std::string& address) {
    std::lock_guard lock(ConnectionsMutex);
    AddressConnections& open = OpenOfAddress[address];
    ++open.Open;
    auto c = std::make_shared<Connection>(*this, fd, address);
    Connections.insert(c);
    return c;
}

void TSOAPHttpServer::Impl::Forget(const std::shared_ptr<Connection>& c) {
    {
        std::lock_guard lock(ConnectionsMutex);
        if (Connections.erase(c) == 0)
            return;
        const auto open = OpenOfAddress.find(c->PeerAddress());
        if (open != OpenOfAddress.end() && --open->second.Open == 0)
            OpenOfAddress.erase(open);
        if (!PausedAtBound || Connections.size() >= MaxConnections)
            return;
        PausedAtBound = false;
    }
    Threads.Post([this] { ResumeAccept(); });
}

void TSOAPHttpServer::Impl::ResumeAccept() {
    std::lock_guard lock(AcceptMutex);
    if (!Stopping && Acceptor.is_open() && (Pending.Fd < 0 || PlacePending()))
        ArmAccept(true);
}

// The caller holds AcceptMutex. A peer the options refuse is closed at once.
bool TSOAPHttpServer::Impl::PeerAccepted(int fd, const std::string& address) {
    if (!Options.AcceptPeer || (!address.empty() && Options.AcceptPeer(address)))
        return true;
    LogListener("connection from " + (address.empty() ? "?" : address) +
                " refused: not this machine");
    ::close(fd);
    return false;
}

// The caller holds AcceptMutex. Without descriptors every accept fails at once: pause instead
// of spinning, log once.
void TSOAPHttpServer::Impl::OnAcceptFailed(int error) {
    ++AcceptFailures;
    if (!AcceptFailing) {
        AcceptFailing = true;
        // The log holds a descriptor back for its line.
        LogListener("accept failed: " + std::system_category().message(error) +
                    "; retrying every " + std::to_string(Options.AcceptRetryDelay.count()) + " ms");
    }
    AcceptRetry->Arm(Options.AcceptRetryDelay);
}

// Closes the connections silent for the idle time and those whose head is not whole within
// the head time.
void TSOAPHttpServer::Impl::Sweep() {
    const std::int64_t now = Now();
    const auto ticks = [](unsigned seconds) {
        return std::chrono::duration_cast<IClock::MonotonicTime::duration>(
                   std::chrono::seconds(seconds))
            .count();
    };
    const std::int64_t idleLimit = ticks(Options.IdleSeconds);
    const std::int64_t headLimit = ticks(Options.HeadSeconds);
    const std::int64_t bodyLimit = ticks(Options.BodySeconds);
    const std::size_t bodyRate = std::max<std::size_t>(1, Options.BodyBytesPerSecond);
    enum class Wait { Idle, Head, Body };
    struct Late {
        std::shared_ptr<Connection> Conn;
        std::int64_t Since;
        Wait For;
    };
    std::vector<Late> late;
    bool paused = false;
    {
        std::lock_guard lock(ConnectionsMutex);
        paused = PausedAtBound;
        for (const auto& c : Connections) {
            const std::int64_t idle = c->IdleSince();
            const std::int64_t head = c->HeadSince();
            const std::int64_t body = c->BodySince();
            if (idle != 0 && now - idle >= idleLimit)
                late.push_back({c, idle, Wait::Idle});
            else if (Options.HeadSeconds != 0 && head != 0 && now - head >= headLimit)
                late.push_back({c, head, Wait::Head});
            else if (Options.BodySeconds != 0 && body != 0 &&
                     now - body >= bodyLimit + ticks(1) * static_cast<std::int64_t>(c->BodyBytes() /
                                                                                    bodyRate))
                late.push_back({c, body, Wait::Body});
        }
    }
    for (const Late& l : late) {
        switch (l.For) {
        case Wait::Idle:
            l.Conn->CloseIfIdleSince(l.Since);
            break;
        case Wait::Head:
            l.Conn->CloseIfHeadSince(l.Since);
            break;
        case Wait::Body:
            l.Conn->CloseIfBodySince(l.Since);
            break;
        }
    }
    if (paused && late.empty())
        ResumeAccept(); // paused at the bound: one may await its request by now
    if (!Stopping)
        SweepTimer->Arm(kIdleSweepPeriod);
}

TSOAPHttpServer::TSOAPHttpServer(ISOAPRequestProcessor& processor, THttpServerOptions options,
                                 TApplicationLogger* log)
    : impl_(std::make_unique<Impl>(processor, std::move(options), log)) {}

TSOAPHttpServer::~TSOAPHttpServer() {
    Stop();
}

void TSOAPHttpServer::SetOtherRequestHandler(TOtherRequestHandler handler) {
    impl_->Other = std::move(handler);
}

void TSOAPHttpServer::Start() {
    Impl& s = *impl_;
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(s.Options.Address), s.Options.Port);
        s.Acceptor.open(endpoint.protocol());
        s.Acceptor.set_option(tcp::acceptor::reuse_address(true));
        s.Acceptor.bind(endpoint);
        s.Acceptor.listen(asio::socket_base::max_listen_connections);
        s.Acceptor.non_blocking(true);
        s.BoundPort = s.Acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        beast::error_code ec;
        s.Acceptor.close(ec);
        throw Exception("Cannot listen on " + s.Options.Address + ":" +
                        std::to_string(s.Options.Port) + ": " + e.what());
    }
    s.MaxConnections = s.Options.MaxConnections
                           ? std::min(s.Options.MaxConnections, kMaxOpenConnections)
                           : std::max<std::size_t>(1, DescriptorLimit() / 2);
    s.Bounds = AdmissionBounds(s.MaxConnections, s.Options.MaxConnectionsPerAddress,
                               IClock::MonotonicTime::duration(1));
    s.WakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    bool made = s.WakeFd >= 0;
    for (int i = 0; i < s.SetThreads && made; ++i) {
        auto set = std::make_unique<Impl::Set>();
        set->Fd = ::epoll_create1(EPOLL_CLOEXEC);
        epoll_event wake{};
        wake.events = EPOLLIN; // level-triggered: once written, every thread sees it
        wake.data.u64 = Impl::kWakeKey;
        made = set->Fd >= 0 && ::epoll_ctl(set->Fd, EPOLL_CTL_ADD, s.WakeFd, &wake) == 0;
        s.Sets.push_back(std::move(set));
    }
    if (!made) {
        const std::string error = std::system_category().message(errno);
        beast::error_code ec;
        s.Acceptor.close(ec);
        throw Exception("Cannot listen on " + s.Options.Address + ":" +
                        std::to_string(s.Options.Port) + ": " + error);
    }
    {
        std::lock_guard lock(s.AcceptMutex);
        s.ArmAccept(true);
    }
    s.AcceptRetry = s.Clock.CreateTimer([&s] { s.ResumeAccept(); });
    s.SweepTimer = s.Clock.CreateTimer([&s] { s.Sweep(); });
    s.Started = true;
    s.SweepTimer->Arm(kIdleSweepPeriod);
    for (auto& set : s.Sets)
        s.Threads.Post([&s, set = set.get()] { s.RunSet(*set); });
    s.Watcher = std::thread([&s] { s.Watch(); });
}

void TSOAPHttpServer::Stop() {
    Impl& s = *impl_;
    if (!s.Started || s.Stopping.exchange(true))
        return;
    {
        std::lock_guard lock(s.GateMutex);
        s.Engine.Waiting.clear();
        s.Gateway.Waiting.clear();
        s.Engine.Queued.store(0);
        s.Gateway.Queued.store(0);
    }
    // After this no accept arms the retry timer: an accept that runs later sees Stopping.
    {
        std::lock_guard lock(s.AcceptMutex);
        beast::error_code ec;
        s.Acceptor.close(ec);
        if (s.Pending.Fd >= 0)
            ::close(std::exchange(s.Pending.Fd, -1));
    }
    // Cancelling waits for a running callback. A sweep that began before Stopping was set may
    // arm its timer again, so the second cancel is the one after which nothing runs.
    s.AcceptRetry->Cancel();
    s.SweepTimer->Cancel();
    s.SweepTimer->Cancel();
    s.SweepTimer.reset();
    s.AcceptRetry.reset();
    std::set<std::shared_ptr<Impl::Connection>> connections;
    {
        std::lock_guard lock(s.ConnectionsMutex);
        connections = s.Connections;
    }
    for (auto& c : connections)
        c->Close();
    const std::uint64_t one = 1;
    if (::write(s.WakeFd, &one, sizeof one) < 0) {
        // the counter is full: it is readable already
    }
    {
        std::lock_guard lock(s.WatchMutex);
        s.StopWatching = true;
        s.WatchWake.notify_all();
    }
    if (s.Watcher.joinable())
        s.Watcher.join();
    s.Threads.Stop(); // after the requests running now
    {
        // Closed while their requests ran (their threads answer nothing once closed).
        std::lock_guard lock(s.ConnectionsMutex);
        connections = s.Connections;
    }
    for (auto& c : connections)
        c->Close();
}

std::uint16_t TSOAPHttpServer::Port() const {
    return impl_->BoundPort;
}

TSOAPHttpServer::PoolState TSOAPHttpServer::Pool() const {
    const Impl& s = *impl_;
    PoolState p;
    {
        std::lock_guard lock(s.GateMutex);
        p.Running = s.Engine.Running.load() + s.Gateway.Running.load();
        p.Waiting = s.Engine.Waiting.size() + s.Gateway.Waiting.size();
        p.GatewayRunning = s.Gateway.Running;
        p.GatewayWaiting = s.Gateway.Waiting.size();
    }
    p.Threads = s.Threads.Count();
    {
        std::lock_guard lock(s.ConnectionsMutex);
        p.Connections = s.Connections.size();
        for (const auto& c : s.Connections) {
            p.AwaitingHead += c->HeadSince() != 0 ? 1 : 0;
            p.AwaitingBody += c->BodySince() != 0 ? 1 : 0;
        }
    }
    p.AcceptFailures = s.AcceptFailures.load();
    p.MaxConnections = s.MaxConnections;
    p.Refused = s.Refused.load();
    p.MadeRoom = s.MadeRoom.load();
    return p;
}

std::size_t DescriptorLimit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY ||
        limit.rlim_cur > kMaxOpenConnections)
        return kMaxOpenConnections;
    return static_cast<std::size_t>(limit.rlim_cur);
}

unsigned DefaultIoThreads(unsigned processors) {
    return std::max(2u, processors / 2);
}

unsigned DefaultGatewayWorkers(unsigned processors) {
    return std::max(2u, processors / 4);
}

} // namespace eqir
