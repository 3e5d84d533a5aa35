#include "server/soap/soap_http_server.h"

#include "foundation/logger.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <utility> // before Boost 1.74, whose asio misses it under C++20

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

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

// Wire text of an answer; `close` adds "Connection: close" so the client knows the end.
std::string Wire(const std::string& version, const THttpAnswer& answer, bool close) {
    std::string out = version + " " + std::to_string(answer.Status) + " " + StatusText(answer.Status) + "\r\n";
    if (close)
        out += "Connection: close\r\n";
    if (answer.Raw)
        return out + answer.Body;
    out += "Content-Type: " + answer.ContentType + "\r\n";
    out += "Content-Length: " + std::to_string(answer.Body.size()) + "\r\n\r\n";
    out += answer.Body;
    return out;
}

// A bounded pool of reusable workers. An idle worker is reused first-in first-out; when every
// worker is busy and the pool is full, jobs wait in order.
class WorkerPool {
public:
    explicit WorkerPool(unsigned maxWorkers) : max_(maxWorkers ? maxWorkers : 1) {}
    ~WorkerPool() { Stop(); }

    void Submit(std::function<void()> job) {
        Worker* woken = nullptr;
        {
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            if (!idle_.empty()) {
                woken = idle_.front();
                idle_.pop_front();
                std::lock_guard wl(woken->Mutex);
                woken->Job = std::move(job);
            } else if (workers_.size() < max_) {
                auto w = std::make_unique<Worker>();
                w->Id = static_cast<int>(workers_.size());
                w->Job = std::move(job);
                Worker* raw = w.get();
                workers_.push_back(std::move(w));
                raw->Thread = std::thread([this, raw] { Run(*raw); });
            } else {
                waiting_.push_back(std::move(job));
            }
        }
        // Woken after the locks are let go, so that it does not wake into a held lock.
        if (woken)
            woken->Wake.notify_one();
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            waiting_.clear();
            for (auto& w : workers_) {
                std::lock_guard wl(w->Mutex);
                w->Stop = true;
                w->Wake.notify_one();
            }
        }
        for (auto& w : workers_)
            if (w->Thread.joinable())
                w->Thread.join();
    }

    TSOAPHttpServer::PoolState State() const {
        std::lock_guard lock(mutex_);
        TSOAPHttpServer::PoolState s;
        s.Workers = workers_.size();
        s.Idle = idle_.size();
        s.Busy = s.Workers - s.Idle;
        s.Waiting = waiting_.size();
        return s;
    }

    int NextIdle() const {
        std::lock_guard lock(mutex_);
        return idle_.empty() ? -1 : idle_.front()->Id;
    }

private:
    struct Worker {
        int Id = 0;
        std::thread Thread;
        std::mutex Mutex;
        std::condition_variable Wake;
        std::function<void()> Job;
        bool Stop = false;
    };

    void Run(Worker& w) {
        while (true) {
            std::function<void()> job;
            {
                std::unique_lock wl(w.Mutex);
                w.Wake.wait(wl, [&] { return w.Stop || w.Job; });
                if (w.Stop)
                    return;
                job = std::move(w.Job);
                w.Job = nullptr;
            }
            job(); // jobs catch their own failures: a worker never dies of one
            std::lock_guard lock(mutex_);
            if (stopping_)
                return;
            if (!waiting_.empty()) {
                std::lock_guard wl(w.Mutex);
                w.Job = std::move(waiting_.front());
                waiting_.pop_front();
            } else {
                idle_.push_back(&w);
            }
        }
    }

    const unsigned max_;
    mutable std::mutex mutex_;
    std::vector<std::unique_ptr<Worker>> workers_;
    std::deque<Worker*> idle_;
    std::deque<std::function<void()>> waiting_;
    bool stopping_ = false;
};

} // namespace

std::string FormatHttpAnswer(const std::string& version, const THttpAnswer& answer) {
    return Wire(version, answer, false);
}

class TSOAPHttpServer::Impl {
public:
    Impl(ISOAPRequestProcessor& processor, THttpServerOptions options, TApplicationLogger* log)
        : Processor(processor), Options(std::move(options)), Log(log), Acceptor(Io),
          Pool(Options.MaxWorkers) {}

    class Connection;

    void Accept();
    void Log1(const std::string& text) {
        if (Log)
            Log->Log(1, text);
    }

    ISOAPRequestProcessor& Processor;
    THttpServerOptions Options;
    TApplicationLogger* Log;
    TOtherRequestHandler Other;
    asio::io_context Io;
    tcp::acceptor Acceptor;
    std::thread IoThread;
    WorkerPool Pool;
    std::set<std::shared_ptr<Connection>> Connections; // touched on the I/O thread only
    std::atomic<bool> Stopping{false};
    bool Started = false;
    std::uint16_t BoundPort = 0;
};

class TSOAPHttpServer::Impl::Connection : public std::enable_shared_from_this<Connection> {
public:
    Connection(Impl& server, tcp::socket socket)
        : server_(server), socket_(std::move(socket)), timer_(server.Io) {}

    void Start() {
        beast::error_code ec;
        // Workers write answers themselves; a write that would block is finished by the I/O
        // thread instead of blocking a worker.
        socket_.non_blocking(true, ec);
        const auto peer = socket_.remote_endpoint(ec);
        peerAddress_ = ec ? std::string() : peer.address().to_string();
        ReadHeader();
    }

    /// On the I/O thread only.
    void Close() {
        {
            std::lock_guard lock(mutex_);
            beast::error_code ec;
            closed_ = true;
            timer_.cancel();
            socket_.shutdown(tcp::socket::shutdown_both, ec);
            socket_.close(ec);
        }
        server_.Connections.erase(shared_from_this());
    }

private:
    void ArmTimer() {
        timer_.expires_after(std::chrono::seconds(server_.Options.IdleSeconds));
        timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec)
                return;
            {
                // A wait that completed just before a re-arm is not an idle connection.
                std::lock_guard lock(self->mutex_);
                if (self->closed_ || self->timer_.expiry() > std::chrono::steady_clock::now())
                    return;
            }
            self->Close();
        });
    }

    void ReadHeader() {
        std::lock_guard lock(mutex_);
        ReadHeaderLocked();
    }

    void ReadHeaderLocked() {
        if (closed_)
            return;
        parser_.emplace();
        parser_->header_limit(static_cast<std::uint32_t>(server_.Options.MaxHeaderBytes));
        parser_->body_limit(server_.Options.MaxBodyBytes);
        ArmTimer();
        http::async_read_header(socket_, buffer_, *parser_,
                                [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                    self->OnHeader(ec);
                                });
    }

    void OnHeader(beast::error_code ec) {
        timer_.cancel();
        if (ec) {
            if (ec == http::error::body_limit)
                Answer(ErrorAnswer(413), true);
            else if (ec == http::error::header_limit || ec == http::error::bad_version ||
                ec == http::error::bad_method || ec == http::error::bad_target ||
                ec == http::error::bad_field || ec == http::error::bad_value ||
                ec == http::error::bad_line_ending || ec == http::error::bad_content_length ||
                ec == http::error::bad_transfer_encoding)
                Answer(ErrorAnswer(400), true);
            else
                Close();
            return;
        }
        const auto& head = parser_->get();
        request_ = THttpRequest{};
        request_.Method = std::string(head.method_string());
        const std::string target(head.target());
        const auto q = target.find('?');
        request_.Path = target.substr(0, q);
        request_.Query = q == std::string::npos ? std::string() : target.substr(q + 1);
        request_.Version = head.version() == 10 ? "HTTP/1.0" : "HTTP/1.1";
        request_.Host = std::string(head[http::field::host]);
        request_.ContentType = std::string(head[http::field::content_type]);
        request_.TransferEncoding = std::string(head[http::field::transfer_encoding]);
        request_.SOAPAction = std::string(head["SOAPAction"]);
        request_.Chunked = parser_->chunked();
        request_.PeerAddress = peerAddress_;
        keepAlive_ = head.keep_alive();
        const bool hasBody = parser_->chunked() || parser_->content_length().value_or(0) > 0;

        if (Accepted()) {
            if (parser_->content_length() && *parser_->content_length() > server_.Options.MaxBodyBytes) {
                Answer(ErrorAnswer(413), true);
                return;
            }
            ArmTimer();
            http::async_read(socket_, buffer_, *parser_,
                             [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                 self->OnBody(ec);
                             });
            return;
        }
        THttpAnswer answer = ErrorAnswer(404);
        if (!hasBody && server_.Other) {
            try {
                THttpAnswer other;
                if (server_.Other(request_, other))
                    answer = std::move(other);
            } catch (const std::exception& e) {
                server_.Log1(std::string("TSOAPHttpServer Error: ") + e.what());
            }
        }
        // An unread body cannot be skipped safely: close after refusing it.
        Answer(answer, hasBody || !keepAlive_);
    }

    // The acceptance rules of the SOAP paths.
    bool Accepted() const {
        if (request_.Method != "POST")
            return false;
        const std::string& path = request_.Path;
        if (IsGatewayPath(path) && (!request_.Query.empty() || !server_.Options.GatewayEnabled()))
            return false;
        const bool soapPath = SamePath(path, "/soap/IIeQIR3Service") || IsGatewayPath(path);
        if (soapPath && !parser_->chunked() && parser_->content_length().value_or(0) > 0)
            return true;
        return SamePath(path, "/mtom/IIPMSGateway") && parser_->chunked() &&
               request_.TransferEncoding == "chunked";
    }

    void OnBody(beast::error_code ec) {
        timer_.cancel();
        if (ec) {
            if (ec == http::error::body_limit)
                Answer(ErrorAnswer(413), true);
            else if (ec == http::error::bad_chunk || ec == http::error::bad_chunk_extension ||
                     ec == http::error::bad_field || ec == http::error::bad_line_ending)
                Answer(ErrorAnswer(400), true);
            else
                Close();
            return;
        }
        request_.Body = std::move(parser_->get().body());
        auto self = shared_from_this();
        server_.Pool.Submit([self] { self->Work(); });
    }

    // Runs on a worker thread.
    void Work() {
        THttpAnswer answer;
        try {
            answer = server_.Processor.Process(request_);
        } catch (const std::exception& e) {
            server_.Log1("TSOAPThread.Execute Error: \r\n" + std::string(e.what()) + "\r\n");
            try {
                answer = server_.Processor.Fault(request_, e.what());
            } catch (const std::exception&) {
                answer = ErrorAnswer(400);
            }
        }
        auto afterSent = std::move(answer.AfterSent);
        // From here on the next request of the connection may already be read: request_ is
        // not touched again.
        if (!SendFromWorker(answer)) {
            auto written = std::make_shared<std::promise<void>>();
            auto done = written->get_future();
            asio::post(server_.Io, [self = shared_from_this(), written] { self->WriteRest(written); });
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

    // Sets out_ to the answer's bytes, none of them sent yet.
    void Prepare(const THttpAnswer& answer, bool close) {
        if (answer.Raw && !RawAnswerHasLength(answer.Body))
            close = true; // the client can only find the end by the close
        out_ = Wire(request_.Version.empty() ? "HTTP/1.1" : request_.Version, answer, close);
        sent_ = 0;
        closeAfter_ = close;
    }

    // Writes the whole answer from the worker when the socket takes it at once (a small
    // answer, the usual case), which spares two thread switches per request, and starts
    // reading the next request. False when the rest is left for the I/O thread to write.
    bool SendFromWorker(const THttpAnswer& answer) {
        std::lock_guard lock(mutex_);
        Prepare(answer, !keepAlive_);
        if (closed_)
            return true; // nothing can be sent any more
        beast::error_code ec;
        sent_ = socket_.write_some(asio::buffer(out_), ec);
        if (ec == asio::error::would_block || ec == asio::error::try_again ||
            (!ec && sent_ < out_.size()))
            return false;
        if (ec || closeAfter_)
            asio::post(server_.Io, [self = shared_from_this()] { self->Close(); });
        else
            ReadHeaderLocked();
        return true;
    }

    // On the I/O thread.
    void Answer(const THttpAnswer& answer, bool close) {
        Prepare(answer, close);
        WriteRest(nullptr);
    }

    // On the I/O thread: writes what is left of out_, then reads the next request or closes.
    void WriteRest(std::shared_ptr<std::promise<void>> written) {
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
    tcp::socket socket_;
    asio::steady_timer timer_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
    THttpRequest request_;
    std::string peerAddress_;
    std::string out_;
    std::size_t sent_ = 0;
    bool closeAfter_ = false;
    bool keepAlive_ = true;
    // Held by a worker while it writes and re-arms, and by Close: the I/O thread never
    // touches the socket while a worker does.
    std::mutex mutex_;
    bool closed_ = false;
};

void TSOAPHttpServer::Impl::Accept() {
    Acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) {
            if (!Acceptor.is_open())
                return;
        } else {
            auto c = std::make_shared<Connection>(*this, std::move(socket));
            Connections.insert(c);
            c->Start();
        }
        Accept();
    });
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
        s.Acceptor.listen();
        s.BoundPort = s.Acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        beast::error_code ec;
        s.Acceptor.close(ec);
        throw Exception("Cannot listen on " + s.Options.Address + ":" +
                        std::to_string(s.Options.Port) + ": " + e.what());
    }
    s.Accept();
    s.Started = true;
    s.IoThread = std::thread([&s] { s.Io.run(); });
}

void TSOAPHttpServer::Stop() {
    Impl& s = *impl_;
    if (!s.Started || s.Stopping.exchange(true))
        return;
    auto closed = std::make_shared<std::promise<void>>();
    asio::post(s.Io, [&s, closed] {
        beast::error_code ec;
        s.Acceptor.close(ec);
        auto connections = s.Connections;
        for (auto& c : connections)
            c->Close();
        closed->set_value();
    });
    closed->get_future().wait_for(std::chrono::seconds(5));
    s.Pool.Stop();
    s.Io.stop();
    if (s.IoThread.joinable())
        s.IoThread.join();
}

std::uint16_t TSOAPHttpServer::Port() const { return impl_->BoundPort; }

TSOAPHttpServer::PoolState TSOAPHttpServer::Pool() const { return impl_->Pool.State(); }

int TSOAPHttpServer::NextIdleWorker() const { return impl_->Pool.NextIdle(); }

} // namespace eqir
