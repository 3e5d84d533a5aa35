#include "server/soap/soap_http_server.h"

#include "foundation/logger.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "platform/thread_slice.h"

#include <utility> // before Boost 1.74, whose asio misses it under C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace eqir {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

/// How often silent connections are looked for; the idle close is this much late at most.
constexpr std::chrono::seconds kIdleSweepPeriod{1};
/// First read of a connection: a whole SOAP request of the GUI engine fits.
constexpr std::size_t kReadBufferBytes = 16 * 1024;
/// Room of the answer buffer kept for the next answer of a connection.
constexpr std::size_t kKeptAnswerBytes = 64 * 1024;
/// A loop whose thread has been running a request this long gets another thread, so a handler
/// that blocks holds the other connections of its loop no longer than this (plus one look).
constexpr std::chrono::microseconds kLendAfter{1000};
/// How long a loop's thread waits on the loop's only connection for its next request before it
/// goes back to the loop's poll: what else comes to the loop meanwhile waits this long at most.
constexpr std::chrono::microseconds kInlineWait{500};
/// How often the watcher looks at the loops while requests run.
constexpr std::chrono::microseconds kWatchPeriod{1000};
/// Looks without a loop left empty after which the watcher sleeps until a thread leaves one.
constexpr int kQuietLooksBeforeSleep = 100;
/// A loop's thread (and with it the GUI engine's events) takes the shortest slice, so that woken
/// on a busy processor it runs at once; a gateway request takes a slice well above the machine's
/// default, so that a thread woken beside it goes first. Neither changes a thread's weight: on a
/// busy machine each still gets the share it had.
constexpr std::chrono::microseconds kLoopSlice = kShortestThreadSlice;
constexpr std::chrono::microseconds kGatewaySlice{20'000};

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

bool SamePath(const std::string& path, const char* expected) { return SameText(path, expected); }

bool IsGatewayPath(const std::string& path) {
    return SamePath(path, "/soap/IIPMSGateway") || SamePath(path, "/mtom/IIPMSGateway");
}

// True when the raw answer's own header lines (before the first empty line) give a length.
bool RawAnswerHasLength(const std::string& raw) {
    const auto end = raw.find("\r\n\r\n");
    const std::string head = UpperCase(raw.substr(0, end == std::string::npos ? raw.size() : end));
    return head.starts_with("CONTENT-LENGTH:") || head.find("\r\nCONTENT-LENGTH:") != std::string::npos;
}

// Wire text of an answer into `out` (its room is kept from one answer to the next); `close`
// adds "Connection: close" so the client knows the end, `keptOpen` "Connection: keep-alive" for
// an HTTP/1.0 client that asked for it (without it such a client must take the answer as the
// last one of the connection).
void Wire(std::string& out, const std::string& version, const THttpAnswer& answer, bool close,
          bool keptOpen = false) {
    if (out.capacity() > kKeptAnswerBytes)
        std::string().swap(out); // a file's room is not held by an idle connection
    out.clear();
    out.reserve(answer.Body.size() + 128);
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
    if (answer.Raw) {
        out += answer.Body;
        return;
    }
    out += "Content-Type: ";
    out += answer.ContentType;
    out += "\r\nContent-Length: ";
    out += std::to_string(answer.Body.size());
    out += "\r\n\r\n";
    out += answer.Body;
}

// The listener's threads: each runs an event loop, or a request it read there, until the loop
// has another thread; then it waits here for the next loop that needs one. Made on demand,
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
        if (waiting_ >= jobs_.size())
            wake_.notify_one();
        else
            threads_.emplace_back([this] { Run(); });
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
            job(); // jobs catch their own failures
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
    static void Assign(std::string& to, beast::string_view from) { to.assign(from.data(), from.size()); }

    void on_request_impl(http::verb, beast::string_view method, beast::string_view target,
                         int version, beast::error_code&) override {
        Assign(into_.Method, method);
        const auto q = target.find('?');
        Assign(into_.Path, target.substr(0, q));
        Assign(into_.Query, q == beast::string_view::npos ? beast::string_view() : target.substr(q + 1));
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

    void on_body_init_impl(const boost::optional<std::uint64_t>& length, beast::error_code&) override {
        if (length)
            into_.Body.reserve(static_cast<std::size_t>(*length)); // within the body limit
    }

    std::size_t on_body_impl(beast::string_view body, beast::error_code&) override {
        into_.Body.append(body.data(), body.size());
        return body.size();
    }

    void on_chunk_header_impl(std::uint64_t, beast::string_view, beast::error_code&) override {}

    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code&) override {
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

bool IsDescriptorShortage(const beast::error_code& ec) {
    return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
           ec == asio::error::no_memory || ec.value() == ENFILE;
}

} // namespace

std::string FormatHttpAnswer(const std::string& version, const THttpAnswer& answer) {
    std::string out;
    Wire(out, version, answer, false);
    return out;
}

class TSOAPHttpServer::Impl {
public:
    // One event loop. At most one thread runs it at a time: the thread leaves it to run a
    // request it read, comes back afterwards, and the watcher lends the loop another thread when
    // the request takes longer than kLendAfter. One thread per loop needs no hand-over between
    // threads for each request.
    struct Loop {
        asio::io_context Ctx{1};
        asio::executor_work_guard<asio::io_context::executor_type> KeepRunning{Ctx.get_executor()};
        std::atomic<int> Inside{1};              // threads in Ctx: 0 or 1
        std::atomic<std::int64_t> EmptySince{0}; // SteadyTicks when Inside fell to 0
        std::atomic<int> Connections{0};         // open connections of this loop
    };

    class Connection;

    // What the thread of a loop runs once the handler that read it returns.
    struct Pending {
        std::shared_ptr<Connection> Conn;
    };

    Impl(ISOAPRequestProcessor& processor, THttpServerOptions options, TApplicationLogger* log)
        : Processor(processor), Options(std::move(options)), Log(log),
          Clock(Options.Clock ? *Options.Clock : SystemClock()),
          LoopCount(Options.IoThreads ? Options.IoThreads
                                      : DefaultIoThreads(std::thread::hardware_concurrency())),
          Loops(MakeLoops(LoopCount)), Acceptor(Loops.front()->Ctx) {
        Engine.Max = std::max(1u, Options.MaxWorkers);
        Gateway.Max = Options.MaxGatewayWorkers
                          ? Options.MaxGatewayWorkers
                          : DefaultGatewayWorkers(std::thread::hardware_concurrency());
    }

    static std::vector<std::unique_ptr<Loop>> MakeLoops(unsigned n) {
        std::vector<std::unique_ptr<Loop>> loops;
        for (unsigned i = 0; i < n; ++i)
            loops.push_back(std::make_unique<Loop>());
        return loops;
    }

    void Accept();
    void OnAcceptFailed(const beast::error_code& ec);
    bool PeerAccepted(tcp::socket& socket);
    void Sweep();
    void Submit(std::shared_ptr<Connection> c);
    void RunFrom(std::shared_ptr<Connection> c, const Loop* readingLoop = nullptr);
    void RunLoop(Loop& loop);
    void Leave(Loop& loop);
    bool LendThreads();
    void Watch();
    void Forget(const std::shared_ptr<Connection>& c) {
        std::lock_guard lock(ConnectionsMutex);
        Connections.erase(c);
    }
    void Log1(const std::string& text) {
        if (Log)
            Log->Log(1, text);
    }
    // A kernel that keeps its own slices leaves the threads as they were: one line, no failure.
    void AskSlice(std::chrono::microseconds slice) {
        if (!SetThreadSlice(slice) && !SliceRefused.exchange(true))
            Log1("TSOAPHttpServer: the kernel refused the threads' time slices; they keep the default");
    }
    std::int64_t Now() const { return Clock.MonotonicNow().time_since_epoch().count(); }

    ISOAPRequestProcessor& Processor;
    THttpServerOptions Options;
    TApplicationLogger* Log;
    IClock& Clock;
    TOtherRequestHandler Other;
    unsigned LoopCount;
    std::vector<std::unique_ptr<Loop>> Loops;
    std::size_t NextLoop = 0; // the accept chain's only
    // The acceptor is not safe to touch from two threads at once: accept handlers (on the first
    // loop), retries and the close on stop hold this mutex.
    std::mutex AcceptMutex;
    tcp::acceptor Acceptor;
    ThreadPool Threads;
    static thread_local Pending* CurrentPending;

    // Lends threads to loops whose thread runs a request; sleeps while none does.
    std::thread Watcher;
    std::mutex WatchMutex;
    std::condition_variable WatchWake;
    std::atomic<bool> WatcherAsleep{false};
    bool StopWatching = false; // under WatchMutex

    // The request gates: at most Max requests of a gate run, the rest wait in order of arrival.
    // Gateway requests pass their own gate, everything else the engine's.
    struct Gate {
        unsigned Max = 1;
        unsigned Running = 0;
        std::deque<std::shared_ptr<Connection>> Waiting;
    };
    Gate& GateOf(const Connection& c);
    mutable std::mutex GateMutex;
    Gate Engine;
    Gate Gateway;

    mutable std::mutex ConnectionsMutex;
    std::set<std::shared_ptr<Connection>> Connections;
    std::unique_ptr<ITimer> SweepTimer;
    std::unique_ptr<ITimer> AcceptRetry;
    std::atomic<std::size_t> AcceptFailures{0};
    bool AcceptFailing = false; // under AcceptMutex
    int SpareFd = -1;           // held back for the one log line when descriptors run out

    std::atomic<bool> SliceRefused{false};
    std::atomic<bool> Stopping{false};
    bool Started = false;
    std::uint16_t BoundPort = 0;
};

thread_local TSOAPHttpServer::Impl::Pending* TSOAPHttpServer::Impl::CurrentPending = nullptr;

class TSOAPHttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, Loop& loop, tcp::socket socket)
        : server_(server), loop_(loop), socket_(std::move(socket)), idleSince_(server.Now()) {
        ++loop_.Connections;
    }

    void Start() {
        beast::error_code ec;
        // Answers are written by the thread that ran the request; a write that would block
        // is finished by a network thread instead of blocking it.
        socket_.non_blocking(true, ec);
        socket_.set_option(tcp::no_delay(true), ec);
        const auto peer = socket_.remote_endpoint(ec);
        peerAddress_ = ec ? std::string() : peer.address().to_string();
        buffer_.reserve(kReadBufferBytes);
        std::lock_guard lock(mutex_);
        ReadHeaderLocked(false); // silent since it was accepted
    }

    /// Any thread. Closes at once; pending reads and writes end with an error.
    void Close() {
        {
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            beast::error_code ec;
            closed_ = true;
            idleSince_ = 0;
            --loop_.Connections;
            socket_.shutdown(tcp::socket::shutdown_both, ec);
            socket_.close(ec);
        }
        server_.Forget(shared_from_this());
    }

    /// Closes the connection when it has waited for the client since `since` and still does.
    void CloseIfIdleSince(std::int64_t since) {
        if (idleSince_.load() == since && since != 0)
            Close();
    }

    /// Since when the connection waits for its client (clock ticks); 0 while a request runs.
    std::int64_t IdleSince() const { return idleSince_.load(); }

    const Loop& Home() const { return loop_; }

    /// The request read is one of the gateway's.
    bool ForGateway() const { return !other_ && IsGatewayPath(request_.Path); }

    /// Runs the request on the calling thread, answers it and reads the next one; with
    /// `mayReadInline` the next read may be left to the calling thread (see ReadInline).
    void Work(bool mayReadInline = false);

    /// True when the last answer left the next read to the thread that sent it.
    bool ReadsInline() {
        std::lock_guard lock(mutex_);
        return inlineRead_ && !closed_;
    }

    /// On the loop's thread, in place of the loop's poll, while the connection is the loop's
    /// only one: waits up to kInlineWait for the next request the way a connection's own thread
    /// would (one blocking receive instead of the poll and a non-blocking receive). A whole head
    /// goes on as if the loop had read it; silence or a partial head hands the read back to the
    /// loop.
    void ReadInline();

    /// Gives a read kept for ReadInline back to the loop.
    void ReadInLoop() {
        std::lock_guard lock(mutex_);
        if (!inlineRead_ || closed_)
            return;
        inlineRead_ = false;
        ReadHeaderLocked(false);
    }

private:
    THttpAnswer AnswerRequest();
    THttpAnswer AnswerOther();

    void ReadHeader() {
        std::lock_guard lock(mutex_);
        ReadHeaderLocked();
    }

    // `parsed`: the parser already holds the part of the head read so far.
    void ReadHeaderLocked(bool restartIdle = true, bool parsed = false) {
        if (closed_)
            return;
        if (!parsed)
            NewParserLocked();
        if (restartIdle)
            idleSince_ = server_.Now();
        NonBlockingLocked();
        // Bytes already read (the next pipelined request) are parsed first; a head found there
        // goes on from the loop, as a read would.
        if (buffer_.size() > 0) {
            beast::error_code ec;
            if (PutHead(ec)) {
                asio::post(loop_.Ctx, [self = shared_from_this(), ec] { self->OnHeader(ec); });
                return;
            }
        }
        ReceiveHeadLocked();
    }

    // Hands the parser what is buffered; true when the head is complete or refused (`ec`).
    bool PutHead(beast::error_code& ec) {
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            ec = {};
            return false;
        }
        return true;
    }

    // One receive into the buffer for the head (tried at once when the socket had data before).
    void ReceiveHeadLocked() {
        socket_.async_read_some(buffer_.prepare(kReadBufferBytes),
                                [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                    self->OnHeadBytes(ec, n);
                                });
    }

    void OnHeadBytes(beast::error_code ec, std::size_t n) {
        if (!ec) {
            buffer_.commit(n);
            if (!PutHead(ec)) {
                std::lock_guard lock(mutex_);
                if (!closed_)
                    ReceiveHeadLocked();
                return;
            }
        } else if (ec == asio::error::eof) {
            ec = http::error::end_of_stream; // the client ended the connection
        }
        OnHeader(ec);
    }

    void NewParserLocked() {
        parser_.emplace(request_);
        parser_->header_limit(static_cast<std::uint32_t>(server_.Options.MaxHeaderBytes));
        parser_->body_limit(server_.Options.MaxBodyBytes);
    }

    // A failed read of the head or the body: answers what the parser refused, else closes.
    void OnReadError(beast::error_code ec) {
        if (const std::optional<int> status = ReadErrorStatus(ec))
            Answer(ErrorAnswer(*status), true);
        else
            Close();
    }

    void OnHeader(beast::error_code ec) {
        if (ec) {
            OnReadError(ec);
            return;
        }
        request_.Chunked = parser_->chunked();
        request_.PeerAddress = peerAddress_;
        keepAlive_ = parser_->keep_alive();
        // Only exactly "chunked" has a body length this listener can trust: anything else
        // ("chunked, identity", a second header) would read the body as the next request.
        if (parser_->Encodings() > 1 ||
            (!request_.TransferEncoding.empty() && request_.TransferEncoding != "chunked")) {
            Answer(ErrorAnswer(400), true);
            return;
        }
        const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;

        if (Accepted()) {
            if (parser_->content_length() && *parser_->content_length() > server_.Options.MaxBodyBytes) {
                Answer(ErrorAnswer(413), true);
                return;
            }
            // The body usually came in the same read as the head: taking it from the buffer
            // here saves a round through the loop (and its poll of the network).
            beast::error_code bodyEc;
            if (TakeBufferedBody(bodyEc)) {
                OnBody(bodyEc);
                return;
            }
            std::lock_guard lock(mutex_);
            if (closed_)
                return;
            idleSince_ = server_.Now();
            NonBlockingLocked();
            http::async_read(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->OnBody(ec);
                             });
            return;
        }
        if (!hasBody && server_.Other) {
            // A document may come from a slow disk: it runs like a request, off the loop.
            other_ = true;
            idleSince_ = 0;
            server_.Submit(shared_from_this());
            return;
        }
        // An unread body cannot be skipped safely: close after refusing it.
        Answer(ErrorAnswer(404), hasBody || !keepAlive_);
    }

    // The acceptance rules of the SOAP paths.
    bool Accepted() const {
        if (request_.Method != "POST")
            return false;
        const std::string& path = request_.Path;
        if (IsGatewayPath(path) &&
            (!request_.Query.empty() || !server_.Options.GatewayEnabled(path) ||
             (server_.Options.GatewayPeerAllowed && !server_.Options.GatewayPeerAllowed(request_.PeerAddress))))
            return false;
        const bool soapPath = SamePath(path, "/soap/IIeQIR3Service") || IsGatewayPath(path);
        if (soapPath && !parser_->chunked() && parser_->content_length().value_or(0) > 0)
            return true;
        return SamePath(path, "/mtom/IIPMSGateway") && parser_->chunked() &&
               request_.TransferEncoding == "chunked";
    }

    // Parses the body bytes already read; true when the body is complete or the parser
    // refused it (`ec`), false when more must be read from the socket.
    bool TakeBufferedBody(beast::error_code& ec) {
        while (!parser_->is_done() && buffer_.size() > 0) {
            const std::size_t used = parser_->put(buffer_.data(), ec);
            buffer_.consume(used);
            if (ec == http::error::need_more) {
                ec = {};
                return false;
            }
            if (ec)
                return true;
            if (used == 0)
                return false;
        }
        return parser_->is_done();
    }

    void OnBody(beast::error_code ec) {
        if (ec) {
            OnReadError(ec);
            return;
        }
        idleSince_ = 0; // a running request is not idle, however long it takes
        other_ = false;
        server_.Submit(shared_from_this());
    }

    // Sets out_ to the answer's bytes, none of them sent yet.
    void Prepare(const THttpAnswer& answer, bool close) {
        if (answer.Raw && !RawAnswerHasLength(answer.Body))
            close = true; // the client can only find the end by the close
        Wire(out_, request_.Version.empty() ? "HTTP/1.1" : request_.Version, answer, close,
             keepAlive_ && request_.Version == "HTTP/1.0");
        sent_ = 0;
        closeAfter_ = close;
    }

    // Writes the whole answer at once when the socket takes it (the usual case) and starts
    // reading the next request, or, with `mayReadInline` on the only connection of its loop,
    // leaves that read to the calling thread. False when the rest is left for a network thread
    // to write.
    bool SendNow(const THttpAnswer& answer, bool mayReadInline) {
        std::lock_guard lock(mutex_);
        Prepare(answer, !keepAlive_);
        if (closed_)
            return true; // nothing can be sent any more
        beast::error_code ec;
        // Never blocks, whatever mode an inline read left the socket in.
        sent_ = socket_.send(asio::buffer(out_), MSG_DONTWAIT, ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            (!ec && sent_ < out_.size()))
            return false;
        if (ec || closeAfter_) {
            asio::post(loop_.Ctx, [self = shared_from_this()] { self->Close(); });
        } else if (mayReadInline && loop_.Connections.load() == 1 && buffer_.size() == 0) {
            inlineRead_ = true;
            idleSince_ = server_.Now();
        } else {
            ReadHeaderLocked();
        }
        return true;
    }

    // Before the loop reads or writes the socket: the loop's reads and writes must never block.
    void NonBlockingLocked() {
        if (!blocking_)
            return;
        const int fd = socket_.native_handle();
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
        blocking_ = false;
    }

    // On a network thread: answers a refused or broken request.
    void Answer(const THttpAnswer& answer, bool close) {
        std::lock_guard lock(mutex_);
        Prepare(answer, close);
        WriteRestLocked(nullptr);
    }

    // Writes what is left of out_, then reads the next request or closes.
    void WriteRestLocked(std::shared_ptr<std::promise<void>> written) {
        if (closed_) {
            if (written)
                written->set_value();
            return;
        }
        idleSince_ = server_.Now(); // a client that does not read its answer is silent too
        NonBlockingLocked();
        asio::async_write(socket_, asio::buffer(out_.data() + sent_, out_.size() - sent_),
                          [self = shared_from_this(), written](beast::error_code ec, std::size_t) {
                              if (written)
                                  written->set_value();
                              if (ec || self->closeAfter_)
                                  self->Close();
                              else
                                  self->ReadHeader();
                          });
    }

    Impl& server_;
    Loop& loop_;
    tcp::socket socket_;
    beast::flat_buffer buffer_;
    std::optional<TRequestParser> parser_; // reads into request_
    THttpRequest request_;
    std::string peerAddress_;
    std::string out_;
    std::size_t sent_ = 0;
    bool closeAfter_ = false;
    bool keepAlive_ = true;
    bool other_ = false;      // the request goes to the other-request handler
    bool inlineRead_ = false; // the next read is the answering thread's (ReadInline)
    bool blocking_ = false;   // the socket is in blocking mode for an inline read
    bool waitSet_ = false;    // the receive time-out of inline reads is set
    std::atomic<std::int64_t> idleSince_{0};
    // Held while a thread starts a read or a write on the socket, and by Close: the socket is
    // never used by two threads at once.
    std::mutex mutex_;
    bool closed_ = false;
};

THttpAnswer TSOAPHttpServer::Impl::Connection::AnswerRequest() {
    try {
        return server_.Processor.Process(request_);
    } catch (const std::exception& e) {
        server_.Log1("TSOAPThread.Execute Error: \r\n" + std::string(e.what()) + "\r\n");
        try {
            return server_.Processor.Fault(request_, e.what());
        } catch (const std::exception&) {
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
    } catch (const std::exception& e) {
        server_.Log1(std::string("TSOAPHttpServer Error: ") + e.what());
    }
    return answer;
}

void TSOAPHttpServer::Impl::Connection::ReadInline() {
    std::unique_lock lock(mutex_);
    if (!inlineRead_ || closed_)
        return;
    inlineRead_ = false;
    const int fd = socket_.native_handle();
    if (!waitSet_) {
        timeval wait{0, static_cast<suseconds_t>(kInlineWait.count())};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
        waitSet_ = true;
    }
    if (!blocking_) {
        ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
        blocking_ = true;
    }
    NewParserLocked();
    beast::error_code ec;
    for (;;) {
        // Under the connection's lock, so Close cannot free the descriptor meanwhile; Close
        // waits kInlineWait at most.
        const auto room = buffer_.prepare(kReadBufferBytes);
        const ssize_t n = ::recv(fd, room.data(), room.size(), 0);
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
            lock.unlock();
            Close(); // the client ended or broke the connection
            return;
        }
        if (n < 0) {
            // Silent for kInlineWait (or a signal): the loop waits for the rest.
            if (server_.Stopping)
                return;
            ReadHeaderLocked(false, true);
            return;
        }
        buffer_.commit(static_cast<std::size_t>(n));
        const std::size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
            ec = {};
            continue;
        }
        break;
    }
    lock.unlock();
    if (ec)
        OnReadError(ec);
    else
        OnHeader(ec);
}

void TSOAPHttpServer::Impl::Connection::Work(bool mayReadInline) {
    THttpAnswer answer = other_ ? AnswerOther() : AnswerRequest();
    auto afterSent = std::move(answer.AfterSent);
    // From here on the next request of the connection may already be read: request_ is not
    // touched again.
    if (!SendNow(answer, mayReadInline)) {
        auto written = std::make_shared<std::promise<void>>();
        auto done = written->get_future();
        asio::post(loop_.Ctx, [self = shared_from_this(), written] {
            std::lock_guard lock(self->mutex_);
            self->WriteRestLocked(written);
        });
        if (!afterSent)
            return;
        // The answer is on the wire (or failed) before anything runs after it.
        while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready)
            if (server_.Stopping)
                break;
    }
    if (!afterSent)
        return;
    try {
        afterSent();
    } catch (const std::exception& e) {
        server_.Log1("SOAPThread.ProcessRequest Error: \r\n" + std::string(e.what()) + "\r\n");
    }
}

TSOAPHttpServer::Impl::Gate& TSOAPHttpServer::Impl::GateOf(const Connection& c) {
    return c.ForGateway() ? Gateway : Engine;
}

// In a loop's handler, with a complete request: it runs on this thread once the handler
// returns (a gateway request on a pool thread). Beyond its gate's Max, requests wait in order
// of arrival.
void TSOAPHttpServer::Impl::Submit(std::shared_ptr<Connection> c) {
    bool forGateway = false;
    {
        std::lock_guard lock(GateMutex);
        if (Stopping)
            return;
        Gate& gate = GateOf(*c);
        if (!gate.Waiting.empty() || gate.Running >= gate.Max) {
            gate.Waiting.push_back(std::move(c));
            return;
        }
        ++gate.Running;
        forGateway = &gate == &Gateway;
    }
    // A gateway request takes milliseconds: run on the loop's thread it would keep the GUI
    // engine's short events of the same loop waiting until a thread is lent to the loop.
    if (CurrentPending && !forGateway)
        CurrentPending->Conn = std::move(c);
    else
        Threads.Post([this, c, forGateway]() mutable {
            AskSlice(forGateway ? kGatewaySlice : kLoopSlice);
            RunFrom(std::move(c));
        });
}

// Runs the request, then the waiting ones in order while there are any; the place in the gate
// passes from one to the next.
void TSOAPHttpServer::Impl::RunFrom(std::shared_ptr<Connection> c, const Loop* readingLoop) {
    std::shared_ptr<Connection> keptRead;
    // The place belongs to the gate the request came through; it passes to that gate's next.
    // (Which gate is the request's own: its connection reads nothing new while it runs.)
    Gate* const gate = &GateOf(*c);
    for (;;) {
        // Only the thread of the request's own loop may keep its next read (RunLoop does it).
        const bool mayReadInline = readingLoop == &c->Home();
        readingLoop = nullptr;
        c->Work(mayReadInline);
        if (mayReadInline)
            keptRead = c;
        c.reset();
        std::unique_lock lock(GateMutex);
        std::deque<std::shared_ptr<Connection>>& waiting = gate->Waiting;
        if (!waiting.empty() && !Stopping) {
            c = std::move(waiting.front());
            waiting.pop_front();
            lock.unlock();
            // This thread is taken by waiting requests now: the loop reads the next request.
            if (keptRead)
                keptRead->ReadInLoop();
            keptRead.reset();
            continue;
        }
        --gate->Running;
        return;
    }
}

// Runs the loop one handler at a time. A request read by a handler runs here outside the loop
// (so what it posts to the loop is seen by the loop's next thread at once); then the thread
// goes back into the loop unless the watcher has given the loop another thread meanwhile. A
// connection alone on its loop has its next request read by that thread without the loop's
// poll (ReadInline), one receive per request as a thread of its own would have.
void TSOAPHttpServer::Impl::RunLoop(Loop& loop) {
    AskSlice(kLoopSlice);
    Pending pending;
    // The acceptor's loop always goes back to its poll: new connections must not wait for the
    // requests of one busy connection.
    const Loop* inlineReads = &loop == Loops.front().get() ? nullptr : &loop;
    for (;;) {
        CurrentPending = &pending;
        const std::size_t ran = loop.Ctx.run_one();
        CurrentPending = nullptr;
        if (!pending.Conn) {
            if (ran == 0)
                return; // stopped
            continue;
        }
        const std::shared_ptr<Connection> conn = pending.Conn;
        for (;;) {
            Leave(loop);
            RunFrom(std::move(pending.Conn), inlineReads);
            pending.Conn.reset();
            if (Stopping)
                return;
            int none = 0;
            if (!loop.Inside.compare_exchange_strong(none, 1)) {
                // The loop has another thread now; this one waits in the pool.
                conn->ReadInLoop();
                return;
            }
            // Back in the loop. While the connection is the loop's only one, its next request
            // is read here instead of through the loop's poll; its other work (a close, a
            // partial request, a connection arriving meanwhile) goes back to the loop.
            if (!conn->ReadsInline())
                break;
            CurrentPending = &pending;
            conn->ReadInline();
            CurrentPending = nullptr;
            if (!pending.Conn)
                break;
        }
    }
}

void TSOAPHttpServer::Impl::Leave(Loop& loop) {
    loop.EmptySince.store(SteadyTicks());
    loop.Inside.fetch_sub(1);
    if (WatcherAsleep.load()) {
        std::lock_guard lock(WatchMutex);
        WatcherAsleep = false;
        WatchWake.notify_one();
    }
}

// Gives a thread to each loop left without one for kLendAfter; true while a loop has none.
bool TSOAPHttpServer::Impl::LendThreads() {
    bool empty = false;
    const std::int64_t now = SteadyTicks();
    for (auto& l : Loops) {
        Loop& loop = *l;
        if (loop.Inside.load() != 0)
            continue;
        empty = true;
        if (now - loop.EmptySince.load() < kLendAfter.count())
            continue;
        int none = 0;
        if (loop.Inside.compare_exchange_strong(none, 1))
            Threads.Post([this, &loop] { RunLoop(loop); });
    }
    return empty;
}

void TSOAPHttpServer::Impl::Watch() {
    std::unique_lock lock(WatchMutex);
    int quiet = 0;
    while (!StopWatching) {
        if (LendThreads()) {
            quiet = 0;
        } else if (++quiet >= kQuietLooksBeforeSleep) {
            // Asleep first, then one more look: a thread that leaves its loop after this look
            // sees the flag and wakes the watcher.
            WatcherAsleep = true;
            if (LendThreads()) {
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

// The caller holds AcceptMutex.
void TSOAPHttpServer::Impl::Accept() {
    // Connections are spread over the loops in turn; none runs on the acceptor's strand.
    Loop& loop = *Loops[NextLoop++ % Loops.size()];
    const asio::any_io_executor executor(loop.Ctx.get_executor());
    Acceptor.async_accept(executor, [this, &loop](beast::error_code ec, tcp::socket socket) {
        std::lock_guard lock(AcceptMutex);
        if (ec) {
            if (Stopping || !Acceptor.is_open())
                return;
            if (IsDescriptorShortage(ec)) {
                OnAcceptFailed(ec);
                return; // accepting goes on when the retry timer fires
            }
        } else {
            if (AcceptFailing) {
                AcceptFailing = false;
                Log1("TSOAPHttpServer: accepting connections again");
            }
            if (!PeerAccepted(socket)) {
                Accept();
                return;
            }
            auto c = std::make_shared<Connection>(*this, loop, std::move(socket));
            {
                std::lock_guard lock(ConnectionsMutex);
                Connections.insert(c);
            }
            c->Start();
        }
        Accept();
    });
}

// The caller holds AcceptMutex. A peer the options refuse is closed at once.
bool TSOAPHttpServer::Impl::PeerAccepted(tcp::socket& socket) {
    if (!Options.AcceptPeer)
        return true;
    beast::error_code ec;
    const auto peer = socket.remote_endpoint(ec);
    const std::string address = ec ? std::string() : peer.address().to_string();
    if (!ec && Options.AcceptPeer(address))
        return true;
    Log1("TSOAPHttpServer: connection from " + (address.empty() ? "?" : address) +
         " refused: not this machine");
    socket.close(ec);
    return false;
}

// Without descriptors every accept fails at once: pause instead of spinning, log once.
void TSOAPHttpServer::Impl::OnAcceptFailed(const beast::error_code& ec) {
    ++AcceptFailures;
    if (!AcceptFailing) {
        AcceptFailing = true;
        // The log file needs a descriptor too: the spare one is lent to it.
        if (SpareFd >= 0)
            ::close(SpareFd);
        Log1("TSOAPHttpServer: accept failed: " + ec.message() + "; retrying every " +
             std::to_string(Options.AcceptRetryDelay.count()) + " ms");
        SpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    AcceptRetry->Arm(Options.AcceptRetryDelay);
}

void TSOAPHttpServer::Impl::Sweep() {
    const std::int64_t now = Now();
    const std::int64_t limit =
        std::chrono::duration_cast<IClock::MonotonicTime::duration>(std::chrono::seconds(Options.IdleSeconds))
            .count();
    std::vector<std::pair<std::shared_ptr<Connection>, std::int64_t>> silent;
    {
        std::lock_guard lock(ConnectionsMutex);
        for (const auto& c : Connections) {
            const std::int64_t since = c->IdleSince();
            if (since != 0 && now - since >= limit)
                silent.emplace_back(c, since);
        }
    }
    for (auto& [c, since] : silent)
        c->CloseIfIdleSince(since);
    if (!Stopping)
        SweepTimer->Arm(kIdleSweepPeriod);
}

TSOAPHttpServer::TSOAPHttpServer(ISOAPRequestProcessor& processor, THttpServerOptions options,
                                 TApplicationLogger* log)
    : impl_(std::make_unique<Impl>(processor, std::move(options), log)) {}

TSOAPHttpServer::~TSOAPHttpServer() { Stop(); }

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
        s.BoundPort = s.Acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        beast::error_code ec;
        s.Acceptor.close(ec);
        throw Exception("Cannot listen on " + s.Options.Address + ":" +
                        std::to_string(s.Options.Port) + ": " + e.what());
    }
    s.AcceptRetry = s.Clock.CreateTimer([&s] {
        if (!s.Stopping)
            asio::post(s.Loops.front()->Ctx, [&s] {
                std::lock_guard lock(s.AcceptMutex);
                if (!s.Stopping)
                    s.Accept();
            });
    });
    s.SweepTimer = s.Clock.CreateTimer([&s] { s.Sweep(); });
    s.SpareFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    {
        std::lock_guard lock(s.AcceptMutex);
        s.Accept();
    }
    s.Started = true;
    s.SweepTimer->Arm(kIdleSweepPeriod);
    for (auto& loop : s.Loops)
        s.Threads.Post([&s, l = loop.get()] { s.RunLoop(*l); });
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
    }
    // After this no accept handler arms the retry timer: a handler that runs later sees Stopping.
    {
        std::lock_guard lock(s.AcceptMutex);
        beast::error_code ec;
        s.Acceptor.close(ec);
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
    {
        std::lock_guard lock(s.WatchMutex);
        s.StopWatching = true;
        s.WatchWake.notify_all();
    }
    if (s.Watcher.joinable())
        s.Watcher.join();
    for (auto& loop : s.Loops)
        loop->Ctx.stop();
    s.Threads.Stop(); // after the requests running now
    if (s.SpareFd >= 0)
        ::close(s.SpareFd);
    s.SpareFd = -1;
}

std::uint16_t TSOAPHttpServer::Port() const { return impl_->BoundPort; }

TSOAPHttpServer::PoolState TSOAPHttpServer::Pool() const {
    const Impl& s = *impl_;
    PoolState p;
    {
        std::lock_guard lock(s.GateMutex);
        p.Running = s.Engine.Running + s.Gateway.Running;
        p.Waiting = s.Engine.Waiting.size() + s.Gateway.Waiting.size();
        p.GatewayRunning = s.Gateway.Running;
        p.GatewayWaiting = s.Gateway.Waiting.size();
    }
    p.Threads = s.Threads.Count();
    {
        std::lock_guard lock(s.ConnectionsMutex);
        p.Connections = s.Connections.size();
    }
    p.AcceptFailures = s.AcceptFailures.load();
    return p;
}

unsigned DefaultIoThreads(unsigned processors) {
    return std::max(2u, processors / 2);
}

unsigned DefaultGatewayWorkers(unsigned processors) {
    const unsigned half = processors / 2;
    return half > 3 ? half - 1 : 2u;
}

} // namespace eqir
