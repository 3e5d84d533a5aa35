/*
 * Runs a local HTTP server, over TLS unless Options.Plain is set, that plays the office side of
 * the Zaze transfer so a test can drive a client against it and then inspect what arrived. The
 * constructor binds a loopback port and starts an accept thread, which gives each connection its
 * own worker thread. Each worker's Exchange loop reads requests and picks any injected fault by
 * request type and occurrence. It then hands the parsed request to Handle, which sends header and
 * WASP divisions to Division and receipt requests to Receipt. One mutex in TImpl guards the
 * request log, the per-transaction sessions, the fault counters and the hold flags. The destructor
 * shuts the sockets down to unblock the workers and joins every thread.
 */
#include "support/filing/fake_office.h"

#include "foundation/sha1.h"

#include <algorithm>
#include <utility> // before asio: Boost 1.74 with C++20 needs std::exchange declared

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <sys/socket.h>
#include <thread>

namespace eqir::test {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using TStream = ssl::stream<tcp::socket>;

namespace {

// Bound of one request body the office takes (the WASP divisions of the benchmark fit).
constexpr std::uint64_t MaxOfficeBody = 512ull << 20;
// Office error codes.
constexpr std::uint16_t OfficeBadHash = 0x8002;
constexpr std::uint16_t OfficeBadOffset = 0x8003;
constexpr std::uint16_t OfficeUnknownTransaction = 0x8004;

// Puts the serial in the first eight hex digits and fills the other groups from one process-wide
// random generator, so serial 3 gives "00000003-" followed by random groups; the 36 characters fit
// the 40-byte buffer. Handle calls it with Mutex held.
std::string NewTransactionId(int serial) {
    static std::mt19937_64 random{std::random_device{}()};
    char id[40];
    std::snprintf(id, sizeof id, "%08X-%04X-%04X-%04X-%012llX", serial,
                  static_cast<unsigned>(random() & 0xFFFF), static_cast<unsigned>(random() & 0xFFFF),
                  static_cast<unsigned>(random() & 0xFFFF),
                  static_cast<unsigned long long>(random() & 0xFFFFFFFFFFFFull));
    return id;
}

// Turns each raw digest byte into two uppercase hex digits, high nibble first, so byte 0xA5
// becomes "A5".
std::string Sha1Hex(std::string_view bytes) {
    const std::string raw = SHA1OfString(bytes);
    static const char* digits = "0123456789ABCDEF";
    std::string hex;
    for (unsigned char c : raw) {
        hex += digits[c >> 4];
        hex += digits[c & 15];
    }
    return hex;
}

// State of one transaction; in each two-element array, index 0 is the header and index 1 the WASP.
struct TSessionState {
    TOfficeSession Files;
    /// Bytes taken of the header and the WASP (the files hold them only when kept).
    std::uint64_t Received[2] = {0, 0};
    // Starts at all ones so that no division can match as a repeat before one has been taken.
    std::uint64_t LastOffset[2] = {~0ull, ~0ull};
    std::uint64_t LastLength[2] = {0, 0};
    // Receipt requests already answered "not ready", counted up to Options.NotReadyCount.
    int NotReadyAnswered = 0;
    // False until the first receipt piece is served, and that first piece always starts at offset
    // 0.
    bool ReceiptStarted = false;
    /// Which of the office's transactions this is, from 1.
    int Serial = 0;
};

/// What the office answers to one request.
struct TAnswer {
    int Status = 200;
    std::string Body;
    // Closes the connection without writing an answer; the log records status 0 for it.
    bool Drop = false;
};

} // namespace

struct TFakeOffice::TImpl {
    TOfficeOptions Options;
    // All I/O here is made of blocking calls, so the context only builds sockets and is never run.
    asio::io_context Io;
    ssl::context Context{ssl::context::tls_server};
    tcp::acceptor Acceptor{Io};
    std::thread AcceptThread;

    // Guards the fields declared after it and is the mutex StopSignal waits on for Delay and Hold
    // faults.
    mutable std::mutex Mutex;
    std::condition_variable StopSignal;
    bool Stopping = false;
    std::vector<std::thread> Workers;
    // Native descriptors of live connections, shut down by the destructor so that workers blocked
    // in reads return.
    std::vector<int> OpenSockets;
    std::vector<TOfficeFault> Faults;
    // How many requests of each type have been typed so far, counted from 1 across all
    // connections.
    std::map<TZazeType, int> Occurrences;
    std::vector<TOfficeRequest> Log;
    std::map<std::string, TSessionState> Sessions;
    std::string SinkHash;
    std::uint64_t SinkBytes = 0;
    // Subject of the last client certificate seen; stays empty while no client sends one.
    std::string ClientSubject;
    int Connections = 0;
    int TransactionSerial = 0;
    // Requests taken whose answers wait for Release().
    int Holding = 0;
    // Once set it stays set, so later held requests pass without waiting.
    bool Released = false;

    void AcceptLoop();
    void Serve(std::shared_ptr<TStream> stream, int connection);
    void ServePlain(std::shared_ptr<tcp::socket> socket, int connection);
    template <class Stream>
    void Exchange(Stream& stream, int connection);
    std::optional<TOfficeFault> FaultFor(TZazeType type);
    TAnswer Handle(const TZazeRequest& request, const std::optional<TOfficeFault>& fault,
                   TOfficeRequest& entry);
    TAnswer Division(const TZazeRequest& request, TSessionState& session, TZazeHeader& answer,
                     TOfficeRequest& entry);
    TAnswer Receipt(const TZazeRequest& request, TSessionState& session, TZazeHeader& answer,
                    const std::optional<TOfficeFault>& fault);
    // Sleeps for the delay but returns early once the office is stopping.
    void Wait(std::chrono::milliseconds delay) {
        std::unique_lock<std::mutex> lock(Mutex);
        StopSignal.wait_for(lock, delay, [&] { return Stopping; });
    }
};

TFakeOffice::TFakeOffice(TOfficeOptions options) : impl_(std::make_unique<TImpl>()) {
    TImpl& o = *impl_;
    o.Options = std::move(options);
    if (!o.Options.Plain) {
        SSL_CTX* ctx = o.Context.native_handle();
        SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
        // A MaxTLSVersion of zero leaves the upper bound at the library default.
        if (o.Options.MaxTLSVersion != 0)
            SSL_CTX_set_max_proto_version(ctx, o.Options.MaxTLSVersion);
        o.Context.use_certificate_chain_file(o.Options.CertificatePem);
        o.Context.use_private_key_file(o.Options.KeyPem, ssl::context::pem);
        // With a client CA given, a handshake without a client certificate fails, and the worker
        // then ends that connection.
        if (!o.Options.ClientCAPem.empty()) {
            o.Context.load_verify_file(o.Options.ClientCAPem);
            o.Context.set_verify_mode(ssl::verify_peer | ssl::verify_fail_if_no_peer_cert);
        }
    }
    // Port 0 lets the system pick a free loopback port, which Port() reads back.
    tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
    o.Acceptor.open(endpoint.protocol());
    o.Acceptor.set_option(tcp::acceptor::reuse_address(true));
    o.Acceptor.bind(endpoint);
    o.Acceptor.listen();
    // The thread holds the TImpl by reference; this holds because the destructor joins the thread
    // before impl_ is destroyed.
    o.AcceptThread = std::thread([&o] { o.AcceptLoop(); });
}

TFakeOffice::~TFakeOffice() {
    TImpl& o = *impl_;
    {
        std::lock_guard<std::mutex> lock(o.Mutex);
        // Stopping is set and the sockets are shut down under one lock, so no worker adds or
        // removes a descriptor in between.
        o.Stopping = true;
        for (int fd : o.OpenSockets)
            ::shutdown(fd, SHUT_RDWR);
    }
    // Wakes any worker in a Delay wait or a Hold so it sees Stopping.
    o.StopSignal.notify_all();
    ::shutdown(o.Acceptor.native_handle(), SHUT_RDWR);
    // With the listening socket shut down just above, the blocking accept returns and AcceptLoop
    // leaves on seeing Stopping.
    boost::system::error_code ignored;
    o.Acceptor.close(ignored);
    o.AcceptThread.join();
    // The accept thread is joined first, so no worker is added once the list is taken; workers are
    // joined outside the lock because they take it while closing.
    std::vector<std::thread> workers;
    {
        std::lock_guard<std::mutex> lock(o.Mutex);
        workers.swap(o.Workers);
    }
    for (auto& worker : workers)
        worker.join();
}

void TFakeOffice::TImpl::AcceptLoop() {
    for (;;) {
        auto socket = std::make_shared<tcp::socket>(Io);
        boost::system::error_code ec;
        // A failed accept simply retries, unless the office is stopping.
        Acceptor.accept(*socket, ec);
        std::lock_guard<std::mutex> lock(Mutex);
        if (Stopping)
            return;
        if (ec)
            continue;
        // Connections counts accepted sockets from 1, including those whose TLS handshake later
        // fails.
        const int connection = ++Connections;
        // As web servers do: an answer's header and body go out as two TLS records, and with
        // Nagle on the body would wait for the client's delayed acknowledgement of the header.
        socket->set_option(tcp::no_delay(true), ec);
        OpenSockets.push_back(socket->native_handle());
        if (Options.Plain) {
            Workers.emplace_back([this, socket, connection] { ServePlain(socket, connection); });
        } else {
            // The socket moves into the TLS stream; the descriptor recorded just above stays the
            // same.
            auto stream = std::make_shared<TStream>(std::move(*socket), Context);
            Workers.emplace_back([this, stream, connection] { Serve(stream, connection); });
        }
    }
}

// Must be called with Mutex held. It first counts this request of the type, then returns the first
// fault, in the order added, whose window holds that count. For example, At 2 with Count 3 hits
// the second, third and fourth requests of that step.
std::optional<TOfficeFault> TFakeOffice::TImpl::FaultFor(TZazeType type) {
    const int occurrence = ++Occurrences[type];
    for (const TOfficeFault& fault : Faults)
        if (fault.Step == type && occurrence >= fault.At && occurrence < fault.At + fault.Count)
            return fault;
    return std::nullopt;
}

void TFakeOffice::TImpl::Serve(std::shared_ptr<TStream> stream, int connection) {
    // Taken before the handshake, so the same descriptor is removed from OpenSockets however the
    // stream ends.
    const int fd = stream->next_layer().native_handle();
    beast::error_code ec;
    stream->handshake(ssl::stream_base::server, ec);
    if (!ec) {
        // Records a subject only when the client presented a certificate.
        if (X509* peer = SSL_get1_peer_certificate(stream->native_handle())) {
            char line[512];
            X509_NAME_oneline(X509_get_subject_name(peer), line, sizeof line);
            X509_free(peer);
            std::lock_guard<std::mutex> lock(Mutex);
            ClientSubject = line;
        }
        Exchange(*stream, connection);
    }
    // Removal and close happen under the lock, so the destructor never shuts down a descriptor
    // that this worker has already closed.
    std::lock_guard<std::mutex> lock(Mutex);
    std::erase(OpenSockets, fd);
    boost::system::error_code ignored;
    stream->next_layer().close(ignored);
}

void TFakeOffice::TImpl::ServePlain(std::shared_ptr<tcp::socket> socket, int connection) {
    Exchange(*socket, connection);
    std::lock_guard<std::mutex> lock(Mutex);
    std::erase(OpenSockets, socket->native_handle());
    boost::system::error_code ignored;
    socket->close(ignored);
}

// Serves requests on one connection until a read or write fails, a fault drops the connection or
// keep-alive is off. The body is read in pieces rather than at once. That way the request's type,
// and with it any fault, is known as soon as 48 bytes are in, and a DropWhileReading fault can cut
// the connection mid-body.
template <class Stream>
void TFakeOffice::TImpl::Exchange(Stream& stream, int connection) {
    beast::error_code ec;
    beast::flat_buffer buffer;
    // One body buffer for the connection's requests: a fresh 100 KB string per division costs
    // the office a page fault per 4 KB.
    std::string spare;
    for (;;) {
        http::request_parser<http::string_body> parser;
        // A body over MaxOfficeBody makes the read fail, which ends the connection.
        parser.body_limit(MaxOfficeBody);
        http::read_header(stream, buffer, parser, ec);
        if (ec)
            break;
        spare.clear();
        // The previous request's body string is reused as storage for this one, and clearing it
        // first keeps old bytes out.
        parser.get().body() = std::move(spare);
        // curl waits a second for this before sending a large body.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            http::write(stream, go_on, ec);
            if (ec)
                break;
        }
        // The /sink target takes any body, is never typed, and so never meets a fault.
        const bool sink = parser.get().target() == "/sink";
        std::optional<TOfficeFault> fault;
        bool typed = sink;
        bool dropped = false;
        while (!parser.is_done()) {
            http::read_some(stream, buffer, parser, ec);
            if (ec)
                break;
            const std::string& body = parser.get().body();
            // Bytes 44 to 47 of a Zaze message hold the type text. The typed flag lets a request
            // be typed only once, so each request counts once in Occurrences.
            if (!typed && body.size() >= 48) {
                typed = true;
                if (auto type = ZazeTypeFromText(std::string_view(body).substr(44, 4))) {
                    std::lock_guard<std::mutex> lock(Mutex);
                    fault = FaultFor(*type);
                }
            }
            // Drops once at least DropAfterBytes of the body are in; reads arrive in pieces, so
            // the cut may land somewhat past that count.
            if (fault && fault->Kind == TOfficeFaultKind::DropWhileReading &&
                body.size() >= fault->DropAfterBytes) {
                dropped = true;
                break;
            }
        }
        if (ec || dropped)
            break;
        const std::string& body = parser.get().body();
        // Types the request here when the read loop did not, so a body that ends up at least 48
        // bytes long is still counted.
        if (!typed && body.size() >= 48)
            if (auto type = ZazeTypeFromText(std::string_view(body).substr(44, 4))) {
                std::lock_guard<std::mutex> lock(Mutex);
                fault = FaultFor(*type);
            }
        TAnswer answer;
        if (sink) {
            std::lock_guard<std::mutex> lock(Mutex);
            // Only the last sink body's hash and size are kept.
            SinkHash = Sha1Hex(body);
            SinkBytes = body.size();
            Log.push_back({"/sink", "", body.size(), 0, body.size(), 0, 0, connection, 200, 0});
            answer.Body = "OK";
        } else if (auto request = ReadZazeRequest(body)) {
            TOfficeRequest entry;
            entry.Type = std::string(ZazeTypeText(request->Type));
            entry.TransactionId = std::string(request->Header.Text(TZazeField::TransactionId));
            entry.Total = request->Header.Number(TZazeField::TotalBytes).value_or(0);
            entry.Offset = request->Header.Number(TZazeField::DivisionOffset).value_or(0);
            entry.Length = request->Header.Number(TZazeField::DivisionLength).value_or(0);
            entry.DivisionRC = request->Header.Code(TZazeField::DivisionRC).value_or(0);
            entry.ApplicationRC = request->Header.Code(TZazeField::ApplicationRC).value_or(0);
            entry.Connection = connection;
            // The delay runs before the lock is taken, so other connections are served meanwhile.
            if (fault && fault->Kind == TOfficeFaultKind::Delay)
                Wait(fault->Delay);
            std::unique_lock<std::mutex> lock(Mutex);
            // Handle and the log entry share one lock, so the order of Log matches the order in
            // which sessions changed.
            answer = Handle(*request, fault, entry);
            entry.Status = answer.Drop ? 0 : answer.Status;
            Log.push_back(entry);
            // A held request is already logged and its session updated, but its answer waits for
            // Release() or stop. The wait frees the mutex, so Holding() and Release() still work
            // meanwhile.
            if (fault && fault->Kind == TOfficeFaultKind::Hold) {
                ++Holding;
                StopSignal.wait(lock, [&] { return Stopping || Released; });
                --Holding;
            }
        } else {
            // A body that does not parse as a Zaze request gets a bare 400 and is not logged.
            answer.Status = 400;
        }
        if (answer.Drop)
            break;
        http::response<http::string_body> response{static_cast<http::status>(answer.Status),
                                                   parser.get().version()};
        response.set(http::field::content_type, "application/octet-stream");
        // The connection stays open only if the request asked for keep-alive; otherwise the loop
        // ends after this write.
        response.keep_alive(parser.get().keep_alive());
        response.body() = std::move(answer.Body);
        response.prepare_payload();
        http::write(stream, response, ec);
        if (ec || !response.keep_alive())
            break;
        // The body's buffer is taken back for the next request, keeping its capacity.
        spare = std::move(parser.get().body());
    }
}

// Runs with Mutex held and builds the answer to one parsed request, filling in entry's transaction
// id and answered code. HttpStatus and ErrorCode faults answer before any session is looked at, so
// a faulted Begin creates no transaction. The output faults at the end alter an answer that was
// otherwise built normally.
TAnswer TFakeOffice::TImpl::Handle(const TZazeRequest& request,
                                   const std::optional<TOfficeFault>& fault, TOfficeRequest& entry) {
    TAnswer answer;
    if (fault && fault->Kind == TOfficeFaultKind::HttpStatus) {
        answer.Status = fault->Status;
        answer.Body = "office busy";
        return answer;
    }
    // The answer header starts from the request's, with both return codes set to 0.
    TZazeHeader header = ZazeAnswerHeader(request);
    header.SetCode(TZazeField::DivisionRC, 0);
    header.SetCode(TZazeField::ApplicationRC, 0);
    if (fault && fault->Kind == TOfficeFaultKind::ErrorCode) {
        header.SetCode(TZazeField::DivisionRC, fault->Code);
        header.SetText(TZazeField::Message, fault->Message);
        entry.AnsweredRC = fault->Code;
        answer.Body = SealZazeMessage(header, "");
        return answer;
    }
    std::string data;
    if (request.Type == TZazeType::Begin) {
        // The serial rises by one with each Begin across all connections, so the second
        // transaction gets 2.
        const std::string id = NewTransactionId(++TransactionSerial);
        Sessions[id].Serial = TransactionSerial;
        header.SetText(TZazeField::TransactionId, id);
        entry.TransactionId = id;
        answer.Body = SealZazeMessage(header, "");
        // ShortBegin leaves off the block size text that otherwise follows the sealed header.
        if (!(fault && fault->Kind == TOfficeFaultKind::ShortBegin))
            answer.Body += ZazeBlockSizeText(Options.BlockSize);
    } else {
        auto found = Sessions.find(entry.TransactionId);
        // A client whose begin failed still says goodbye, without an id: its code is kept.
        if (found == Sessions.end() && request.Type == TZazeType::End)
            found = Sessions.try_emplace(entry.TransactionId).first;
        // Unknown ids are refused with OfficeUnknownTransaction, except End, which already got a
        // session above.
        if (found == Sessions.end()) {
            header.SetCode(TZazeField::DivisionRC, OfficeUnknownTransaction);
            header.SetText(TZazeField::Message, "unknown transaction");
            entry.AnsweredRC = OfficeUnknownTransaction;
            answer.Body = SealZazeMessage(header, "");
            return answer;
        }
        TSessionState& session = found->second;
        if (request.Type == TZazeType::Header || request.Type == TZazeType::Data) {
            answer = Division(request, session, header, entry);
        } else if (request.Type == TZazeType::Receipt) {
            answer = Receipt(request, session, header, fault);
        } else {
            session.Files.Ended = true;
            session.Files.EndCode = entry.ApplicationRC;
            answer.Body = SealZazeMessage(header, "");
        }
    }
    // Cuts the answer to one byte less than a Zaze header, so not even the header arrives whole.
    if (fault && fault->Kind == TOfficeFaultKind::ShortHeader)
        answer.Body = answer.Body.substr(0, TZazeHeader::Size - 1);
    // Puts a type the client did not ask for into the answer's type text: an End gets "pbeg" and
    // any other request gets "pend".
    if (fault && fault->Kind == TOfficeFaultKind::WrongType)
        answer.Body.replace(44, 4, request.Type == TZazeType::End ? "pbeg" : "pend");
    // The session has already changed by now, so this drop leaves the office holding data the
    // client never saw acknowledged.
    if (fault && fault->Kind == TOfficeFaultKind::DropAfterStoring)
        answer.Drop = true;
    return answer;
}

// Takes one header or WASP division. A division is new when its offset equals the bytes received
// so far, and it is a repeat when it matches the last division's offset and length; anything else
// is refused. Example: after 100-byte divisions at 0 and 100, received is 200. A division at
// offset 200 is appended, a 100-byte one at offset 100 replaces in place and leaves received at
// 200, and one at offset 300 is refused with OfficeBadOffset.
TAnswer TFakeOffice::TImpl::Division(const TZazeRequest& request, TSessionState& session,
                                     TZazeHeader& header, TOfficeRequest& entry) {
    TAnswer answer;
    const int which = request.Type == TZazeType::Header ? 0 : 1;
    std::string& file = which == 0 ? session.Files.Header : session.Files.Blob;
    const auto refuse = [&](std::uint16_t code, const char* text) {
        header.SetCode(TZazeField::DivisionRC, code);
        header.SetText(TZazeField::Message, text);
        entry.AnsweredRC = code;
        answer.Body = SealZazeMessage(header, "");
        return answer;
    };
    // A hash mismatch is refused before any counter moves.
    if (!request.HashMatches)
        return refuse(OfficeBadHash, "division hash mismatch");
    const std::uint64_t length = request.Data.size();
    std::uint64_t& received = session.Received[which];
    if (entry.Offset == received) {
        // Without KeepFiles only the counts advance, so large transfers take no memory here.
        if (Options.KeepFiles) {
            // Growing a 100 MB file by doubling would cost the office more than the transfer.
            if (received == 0)
                file.reserve(std::min(entry.Total, MaxOfficeBody));
            file.append(request.Data);
        }
        received += length;
    } else if (entry.Offset == session.LastOffset[which] && length == session.LastLength[which]) {
        if (Options.KeepFiles)
            file.replace(entry.Offset, length, request.Data); // the last division again
    } else {
        return refuse(OfficeBadOffset, "unexpected division offset");
    }
    // Both accepted cases record the last division, so a repeat can itself be repeated.
    session.LastOffset[which] = entry.Offset;
    session.LastLength[which] = length;
    // With NoWaspNeeded set, the division that completes the header tells the client through
    // ApplicationRC that no WASP is needed.
    if (which == 0 && Options.NoWaspNeeded && received >= entry.Total)
        header.SetCode(TZazeField::ApplicationRC, ZazeAppNoWasp);
    answer.Body = SealZazeMessage(header, "");
    return answer;
}

// Serves the receipt in pieces. The first NotReadyCount receipt requests of a transaction only
// answer "not ready"; after that, each request gets the piece at its offset.
TAnswer TFakeOffice::TImpl::Receipt(const TZazeRequest& request, TSessionState& session,
                                    TZazeHeader& header, const std::optional<TOfficeFault>& fault) {
    TAnswer answer;
    if (session.NotReadyAnswered < Options.NotReadyCount) {
        ++session.NotReadyAnswered;
        header.SetCode(TZazeField::DivisionRC, ZazeCodeNotAnError);
        header.SetCode(TZazeField::ApplicationRC, ZazeAppReceiptNotReady);
        answer.Body = SealZazeMessage(header, "");
        return answer;
    }
    // The first transaction uses Options.Receipt, the second LaterReceipts[0] and the third
    // LaterReceipts[1]; any transaction beyond the list falls back to Options.Receipt.
    const std::size_t later = static_cast<std::size_t>(std::max(session.Serial - 2, 0));
    const std::string& receipt = session.Serial >= 2 && later < Options.LaterReceipts.size()
                                     ? Options.LaterReceipts[later]
                                     : Options.Receipt;
    // The first request of a transaction may carry another step's offset: it starts at 0.
    std::uint64_t offset = request.Header.Number(TZazeField::DivisionOffset).value_or(0);
    if (!session.ReceiptStarted || offset > receipt.size())
        offset = 0;
    session.ReceiptStarted = true;
    std::uint64_t length = request.Header.Number(TZazeField::DivisionLength).value_or(0);
    // A zero or oversized length becomes ReceiptBlock and is then clipped to what is left. For
    // example, a 1000-byte receipt with a 400-byte block at offset 800 gives 200 bytes.
    if (length == 0 || length > Options.ReceiptBlock)
        length = Options.ReceiptBlock;
    length = std::min<std::uint64_t>(length, receipt.size() - offset);
    const std::string_view division = std::string_view(receipt).substr(offset, length);
    // The place a faulty office announces; the bytes served stay the receipt's.
    std::uint64_t total = receipt.size();
    std::uint64_t announcedOffset = offset;
    // ReceiptPastTotal takes effect only on the last piece, where the announced total becomes one
    // less than offset plus length.
    if (fault && fault->Kind == TOfficeFaultKind::ReceiptPastTotal && offset + length == total)
        total -= 1;
    // ReceiptPastEnd announces an offset one past the total while still sending the bytes from the
    // real offset.
    if (fault && fault->Kind == TOfficeFaultKind::ReceiptPastEnd)
        announcedOffset = total + 1;
    header.Reset(TZazeField::TotalBytes);
    header.SetNumber(TZazeField::TotalBytes, total);
    header.SetNumber(TZazeField::DivisionLength, length);
    header.SetNumber(TZazeField::DivisionOffset, announcedOffset);
    // The sealed header covers the piece, and the piece's own bytes follow it.
    answer.Body = SealZazeMessage(header, division);
    // WrongReceiptHash flips the answer's first byte between 'A' and 'B', and such a piece does
    // not count as served.
    if (fault && fault->Kind == TOfficeFaultKind::WrongReceiptHash)
        answer.Body[0] = answer.Body[0] == 'A' ? 'B' : 'A';
    else
        session.Files.ReceiptServed = std::max(session.Files.ReceiptServed, offset + length);
    answer.Body += std::string(division);
    return answer;
}

unsigned short TFakeOffice::Port() const { return impl_->Acceptor.local_endpoint().port(); }

std::string TFakeOffice::URL(const std::string& host) const {
    // The scheme follows Options.Plain, and the path is always /zaze.
    return (impl_->Options.Plain ? "http://" : "https://") + host + ":" + std::to_string(Port()) +
           "/zaze";
}

// A fault added later meets only requests typed after it, but its At still counts the requests of
// that step that came before.
void TFakeOffice::AddFault(const TOfficeFault& fault) {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    impl_->Faults.push_back(fault);
}

// Holds the at-th request of a step; Count keeps the TOfficeFault default.
void TFakeOffice::Hold(TZazeType step, int at) {
    TOfficeFault hold;
    hold.Step = step;
    hold.At = at;
    hold.Kind = TOfficeFaultKind::Hold;
    AddFault(hold);
}

// Returns a copy, so the caller can read it while workers keep logging.
std::vector<TOfficeRequest> TFakeOffice::Requests() const {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    return impl_->Log;
}

// Returns copies of the sessions with the received byte counts and serial filled in, so the counts
// are right even when KeepFiles is off.
std::map<std::string, TOfficeSession> TFakeOffice::Sessions() const {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    std::map<std::string, TOfficeSession> sessions;
    for (const auto& [id, state] : impl_->Sessions) {
        TOfficeSession& files = sessions[id] = state.Files;
        files.HeaderBytes = state.Received[0];
        files.BlobBytes = state.Received[1];
        files.Serial = state.Serial;
    }
    return sessions;
}

std::string TFakeOffice::SinkHash() const {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    return impl_->SinkHash;
}

std::uint64_t TFakeOffice::SinkBytes() const {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    return impl_->SinkBytes;
}

std::string TFakeOffice::LastClientSubject() const {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    return impl_->ClientSubject;
}

// Releases every request held now and any held later, since Released is never cleared.
void TFakeOffice::Release() {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    impl_->Released = true;
    impl_->StopSignal.notify_all();
}

// Lets a test wait until a request is actually held before it acts.
int TFakeOffice::Holding() const {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    return impl_->Holding;
}

// Counts every accepted connection, including those whose handshake failed.
int TFakeOffice::Connections() const {
    std::lock_guard<std::mutex> lock(impl_->Mutex);
    return impl_->Connections;
}

} // namespace eqir::test
