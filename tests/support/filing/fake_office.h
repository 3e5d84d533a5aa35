#pragma once
/// A stand-in for the patent office's filing server: speaks "ZAZE" over HTTPS (Beast over
/// asio::ssl, not the client's own socket) on 127.0.0.1, port 0. One session per
/// transaction_id; header and WASP divisions taken only at the expected offset (a repeat of
/// the last division is accepted again) and only with a good hash; the receipt served in the
/// divisions asked for. Faults are scripted per step and occurrence. "/sink" takes a plain
/// POST and keeps its SHA-1, for measuring the bare transfer.

#include "filing/zaze/zaze_message.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace eqir::test {

/// What the office does wrong on one request.
enum class TOfficeFaultKind {
    DropWhileReading,  ///< closes after DropAfterBytes bytes of the request body
    DropAfterStoring,  ///< takes the request, then closes without answering
    HttpStatus,        ///< answers Status with no ZAZE body
    ShortHeader,       ///< answers 431 bytes of the header
    WrongType,         ///< answers with another transaction_type
    ErrorCode,         ///< division_RC Code with Message
    ShortBegin,        ///< "pbeg" answer without its 16 block-size characters
    WrongReceiptHash,  ///< a receipt division whose hash does not match
    ReceiptPastTotal,  ///< a receipt division one byte longer than the total it announces
    ReceiptPastEnd,    ///< a receipt division placed one byte past the total it announces
    Delay,             ///< waits Delay before answering
    Hold,              ///< takes the request, then holds its answer until Release() or the stop
};

struct TOfficeFault {
    TZazeType Step = TZazeType::Begin;
    /// Occurrence of that step (from 1, counted over the office's life) where it starts.
    int At = 1;
    /// How many occurrences in a row it hits.
    int Count = 1;
    TOfficeFaultKind Kind = TOfficeFaultKind::HttpStatus;
    int Status = 500;
    std::uint16_t Code = 0x8001;
    std::string Message;
    std::size_t DropAfterBytes = 0;
    std::chrono::milliseconds Delay{0};
};

/// One request as the office logged it.
struct TOfficeRequest {
    std::string Type; ///< "pbeg" ... or "/sink"
    std::string TransactionId;
    std::uint64_t Total = 0, Offset = 0, Length = 0;
    std::uint16_t DivisionRC = 0, ApplicationRC = 0;
    int Connection = 0;
    /// HTTP status answered; 0 when the office dropped the connection.
    int Status = 0;
    /// division_RC answered.
    std::uint16_t AnsweredRC = 0;
};

/// The files one transaction brought, as assembled by the office.
struct TOfficeSession {
    std::string Header;
    std::string Blob;
    /// Bytes taken, whether kept or not.
    std::uint64_t HeaderBytes = 0, BlobBytes = 0;
    std::uint64_t ReceiptServed = 0;
    /// Which of the office's transactions this is, from 1: the receipt it is served (Receipt,
    /// then LaterReceipts in order).
    int Serial = 0;
    bool Ended = false;
    std::uint16_t EndCode = 0;
};

struct TOfficeOptions {
    /// Plain HTTP instead of TLS: no certificates asked.
    bool Plain = false;
    /// Whether the office keeps the header and WASP bytes; without, only their sizes count.
    bool KeepFiles = true;
    std::string CertificatePem;
    std::string KeyPem;
    /// PEM of the CA that client certificates must chain to; empty: none asked.
    std::string ClientCAPem;
    /// Highest TLS version (TLS1_2_VERSION, TLS1_3_VERSION); 0 any.
    int MaxTLSVersion = 0;
    /// Block size told in "pbeg" answers.
    std::uint64_t BlockSize = 100000;
    /// application_RC 0001 on the answer that completes the header.
    bool NoWaspNeeded = false;
    /// "prct" answers FFFD/1000 this many times before the receipt is served.
    int NotReadyCount = 0;
    /// The receipt bytes served.
    std::string Receipt = "receipt";
    /// The receipts served in the office's second, third ... transaction, in that order, when
    /// given (the office issues one receipt a filing); Receipt for any other.
    std::vector<std::string> LaterReceipts;
    /// Largest division served, whatever is asked for.
    std::uint64_t ReceiptBlock = 100000;
};

class TFakeOffice {
public:
    explicit TFakeOffice(TOfficeOptions options);
    ~TFakeOffice();
    TFakeOffice(const TFakeOffice&) = delete;
    TFakeOffice& operator=(const TFakeOffice&) = delete;

    unsigned short Port() const;
    /// "https://<host>:<port>/zaze" ("http://" when plain).
    std::string URL(const std::string& host = "localhost") const;
    void AddFault(const TOfficeFault& fault);
    /// Holds the answer to the `at`-th request of `step` until Release.
    void Hold(TZazeType step, int at = 1);

    std::vector<TOfficeRequest> Requests() const;
    /// The transactions by id.
    std::map<std::string, TOfficeSession> Sessions() const;
    /// SHA-1 (upper-case hex) and size of the last "/sink" body.
    std::string SinkHash() const;
    std::uint64_t SinkBytes() const;
    /// Subject line of the last client certificate, empty without one.
    std::string LastClientSubject() const;
    int Connections() const;
    /// Answers the held requests (and every later Hold at once).
    void Release();
    /// Requests taken whose answers are held.
    int Holding() const;

    struct TImpl;

private:
    std::unique_ptr<TImpl> impl_;
};

} // namespace eqir::test
