/*
 * Runs one ZAZE filing in the calling thread as a state machine. Execute resets the run, checks
 * the blob and clamps the block size; Run sets up the debug file, the HTTP client and the TLS
 * client certificate, then calls Turn until the state reaches epClose or the run is terminated,
 * suspended or fatal. Each Turn posts the request of the current state: begin, the header file's
 * divisions, the blob's divisions, receipt requests, then end. HandleRequestDone reads each answer
 * under a lock shared by all components, advances offset_ and the state, or counts a retry. A
 * fatal error before the end switches to end_transaction carrying the error as GoodBye. The
 * assembled receipt is checked through OnZAZEReceipt outside that lock.
 */
#include "filing/transmission/zaze_protocol.h"

#include "filing/sign/recorded_errors.h"
#include "filing/sign/pin_guard.h"
#include "filing/sign/smartcard_checker.h"
#include "foundation/durable_step.h"
#include "foundation/thread_messages.h"
#include "net/ssl_context.h"
#include "platform/paths.h"
#include "platform/sysutils.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <mutex>

namespace eqir {
namespace {

/// Answers of components on different threads are handled one at a time.
std::mutex& AnswerMutex() {
    static std::mutex mutex;
    return mutex;
}

// Debug text for each request type; the leading line break puts it on a line of its own, and a
// type outside the switch gives an empty string.
const char* StepCommand(TZazeType type) {
    switch (type) {
    case TZazeType::Begin:
        return "\r\nSend command:  begin_transaction";
    case TZazeType::Header:
        return "\r\nSend command:  send_package_header";
    case TZazeType::Data:
        return "\r\nSend command:  send_WASP";
    case TZazeType::Receipt:
        return "\r\nSend command:  get_receipt";
    case TZazeType::End:
        return "\r\nSend command:  end_transaction";
    }
    return "";
}

// Turns the socket's certificate verdict into the message reported; any other code, 0 included,
// gives the generic handshake text used for a handshake that failed without a verdict.
std::string VerdictText(int code) {
    switch (code) {
    case -30012:
        return "The receiving Office server certificate used to establish a connection is not trusted";
    case -30011:
        return "The URL on the server certificate does not match the URL of the receiving Office server";
    case -30010:
        return "The receiving Office server certificate used to establish a connection has been revoked";
    case -30009:
        return "The receiving Office server certificate used to establish a connection has expired";
    }
    return "SSL handshake failure";
}

// Gives -1 when the file cannot be sized, for example when it is missing; callers treat any size
// <= 0 as an empty file and make the run fatal.
std::int64_t ZazeFileSize(const std::string& file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(file, ec);
    return ec ? -1 : static_cast<std::int64_t>(size);
}

} // namespace

std::string ZazeStateName(int state) {
    static const char* const names[] = {"epNot",         "epBegin_transaction", "epSend_package_header",
                                        "epSend_WASP",   "epGet_receipt",       "epCheckReceipt",
                                        "epEnd_transaction", "epClose"};
    // A state outside the table's range is shown as its number instead of a name.
    return state >= 0 && state <= epClose ? names[state] : std::to_string(state);
}

// The SSL kind comes from the current SSL context and falls back to SSLv3 when there is none;
// Reset leaves the run flags cleared before the first Execute.
TCustomZAZEProtocol::TCustomZAZEProtocol() : http_(std::make_unique<THttpSCli>()) {
    const auto context = CurrentSSLContext();
    sslKind_ = context ? context->MethodKind() : static_cast<std::uint8_t>(SSLv3);
    http_->SetUseSSL(true);
    Reset();
}

// Closing on destruction removes a receipt still open on disk, which can only be a partial one.
TCustomZAZEProtocol::~TCustomZAZEProtocol() { CloseFile(); }

// The debug file is the blob's path with ".tmp"; it is only truncated and opened by Run.
void TCustomZAZEProtocol::SetBlobFile(const std::string& file) {
    blobFile_ = file;
    debugFile_ = ChangeFileExt(file, ".tmp");
    debugWanted_ = true;
}

// The text form is what SetCertificate compares against "-1".
void TCustomZAZEProtocol::SetCertIndex(int index) {
    certIndex_ = index;
    certIndexText_ = std::to_string(index);
}

// Only turning keep-alive on touches the tunnel socket's extra header.
void TCustomZAZEProtocol::SetKeepAlive(bool keepAlive) {
    keepAlive_ = keepAlive;
    if (keepAlive)
        http_->CtrlSocket().TunnelExtraHeader = "Proxy-Connection: Keep-Alive";
}

// Kept for PrepareClient, which sets the client's URL again at the start of every run.
void TCustomZAZEProtocol::SetServerURL(const std::string& url) {
    Debug("ServerURL " + url);
    serverURL_ = url;
    http_->URL = url;
}

std::string TCustomZAZEProtocol::SSLVersion() const {
    switch (sslKind_) {
    case SSLv2:
        return "SSLv2";
    case SSLv3:
        return "SSLv3";
    case TLSv1:
        return "TLSv1";
    }
    return "SSLv23";
}

// Matches the upper-cased word against the positions in the list: "tlsv1" is found at 19 and gives
// TLSv1, while "SSLV23" is found at 12 and falls to the default SSLv23, as does an empty or
// unknown word.
void TCustomZAZEProtocol::SetSSLVersion(const std::string& word) {
    Debug("SetSSLVersion" + word);
    const std::size_t at = word.empty() ? std::string::npos
                                        : std::string("SSLV2 SSLV3 SSLV23 TLSV1").find(UpperCase(word));
    sslKind_ = at == 0 ? SSLv2 : at == 6 ? SSLv3 : at == 19 ? TLSv1 : SSLv23;
}

// Clears only the run's flags, counters and messages; offsets, open files and the builder are set
// up elsewhere, by Execute and the state handlers.
void TCustomZAZEProtocol::Reset() {
    Suspended = false;
    Terminated = false;
    fatal_ = false;
    receiptAccepted_ = false;
    receiptDue_ = false;
    Error = 0;
    GoodBye = 0;
    SessionStatus = 0;
    retryCounter_ = 0;
    partCounter_ = 0;
    LastMsg.clear();
    firstErrorMessage_.clear();
    SessionMessage.clear();
    ServerVersion.clear();
    endMessage_.clear();
    ZAZEProtocolState = epNot;
    notReadyWaiting_ = false;
}

// Error and LastMsg always hold the latest failure, while firstErrorMessage_ keeps the first one,
// which is what OnZAZEError and OnZAZEExit report.
void TCustomZAZEProtocol::SetError(int error, const std::string& message) {
    Error = error;
    LastMsg = message;
    if (firstErrorMessage_.empty())
        firstErrorMessage_ = message;
}

void TCustomZAZEProtocol::Fatal(int error, const std::string& message) {
    SetError(error, message);
    fatal_ = true;
}

double TCustomZAZEProtocol::SecondsSince(IClock::MonotonicTime time) const {
    return std::chrono::duration<double>(Clock->MonotonicNow() - time).count();
}

// A missing blob makes the run fatal but Run is still called, so the error and exit events fire
// and the debug file is written. For example, a BlockSize of 0 becomes 100000, and any value is
// capped at MaxZazeBlockSize.
void TCustomZAZEProtocol::Execute() {
    Reset();
    const std::string blob = Trim(blobFile_);
    if (blob.empty() || !FileExists(blob)) {
        Fatal(ZazeErrorNoBlob, "blob file not found");
        GoodBye = 1;
    }
    if (BlockSize < 1)
        BlockSize = 100000;
    BlockSize = std::min(BlockSize, MaxZazeBlockSize);
    blockSize_ = static_cast<std::uint64_t>(BlockSize);
    builder_ = TZazeRequestBuilder();
    // Lives for the whole of Run, so it covers every request of the transmission.
    TRecordedCryptoErrors recording;
    Run();
}

// With SSL the proxy settings go to the tunnel socket and the HTTP proxy is left empty; without
// SSL they go to the HTTP proxy. For example, SSL with an empty TunnelProxyPort tunnels through
// port "80".
void TCustomZAZEProtocol::PrepareClient() {
    http_->Close();
    http_->SetUseSSL(SSL);
    http_->URL = serverURL_;
    http_->RequestVer = HTTPVersion;
    http_->AcceptLanguage = AcceptLanguage;
    http_->Connection = keepAlive_ ? "Keep-Alive" : "";
    TSSLSocket& socket = http_->CtrlSocket();
    const std::string port = TunnelProxyPort.empty() ? "80" : TunnelProxyPort;
    socket.SetTunnelProxyServer(SSL ? TunnelProxyServer : "");
    socket.SetTunnelProxyPort(SSL ? port : "80");
    socket.TunnelProxyUsercode = SSL ? TunnelProxyUsercode : "";
    socket.TunnelProxyPassword = SSL ? TunnelProxyPassword : "";
    socket.TunnelConnectLine = TunnelConnectLine;
    socket.TunnelHostLine = TunnelHostLine;
    http_->Proxy = SSL ? "" : TunnelProxyServer;
    http_->ProxyPort = SSL ? "80" : port;
    http_->ProxyUsername = SSL ? "" : TunnelProxyUsercode;
    http_->ProxyPassword = SSL ? "" : TunnelProxyPassword;
}

void TCustomZAZEProtocol::Run() {
    if (debugWanted_ && !debugFile_.empty()) {
        // Truncated once per run; every later write appends to it.
        std::ofstream(debugFile_, std::ios::binary | std::ios::trunc);
        debugOpen_ = true;
        debugWriteFailed_ = false;
    }
    HookDebugEvents(true);
    Debug("<URL>" + serverURL_ + "</URL>\r\n<ProxyServer>" + TunnelProxyServer +
          "</ProxyServer>\r\n<ProxyPort>" + TunnelProxyPort + "</ProxyPort>\r\n<ProxyUser>" +
          TunnelProxyUsercode + "</ProxyUser>\r\n<ProxyPassword>*****</ProxyPassword>\r\n");
    // The first receipt request must not wait.
    lastFailure_ = Clock->MonotonicNow() - std::chrono::hours(24);
    PrepareClient();
    // Keys are needed only for SSL. When SetCertificate returns true with fatal_ set, it has
    // already recorded its own error, so no settings are built.
    if (SSL && !fatal_) {
        if (!SetCertificate()) {
            Fatal(ZazeErrorNoCertificate, "client certificate is missing");
            GoodBye = 1;
        } else if (!fatal_) {
            TSSLConnectionSettings settings = TSSLConnectionSettings::FromProcess();
            settings.Context = std::make_shared<TSSLContext>(sslKind_);
            settings.ServerURL = serverURL_;
            if (!SSLCADir.empty())
                settings.CADir = SSLCADir;
            // The socket's settings share the run's certificate and key, and they take the
            // PKCS#1-only restriction chosen for the token.
            settings.Client.Certificate = ShareX509(clientKeys_->Certificate.get());
            settings.Client.Key = SharePKey(clientKeys_->PrivateKey.get());
            settings.Client.Pkcs1Only = pkcs1Only_;
            http_->CtrlSocket().SetConnectionSettings(std::move(settings));
        }
    }
    // A run that fails before its first request raises the error event only when PIN entry is
    // configured.
    if (fatal_) {
        if (EnterSecurityPin && OnZAZEError)
            OnZAZEError(*this, ZAZEProtocolState, Error, LastMsg);
    } else {
        // Seeded so that the first Turn does not see a change of state.
        lastTurnState_ = ZAZEProtocolState;
        PumpPendingMessages();
        while (!Terminated && !Suspended && !fatal_ && ZAZEProtocolState != epClose)
            Turn();
    }
    // CloseFile removes a receipt that was only partly written.
    if (fatal_)
        CloseFile();
    PumpPendingMessages();
    TriggerExit();
    http_->Close();
    HookDebugEvents(false);
    debugOpen_ = false;
}

// The retry counter belongs to one state: any change of state restarts it at 0.
void TCustomZAZEProtocol::Turn() {
    if (ZAZEProtocolState != lastTurnState_) {
        retryCounter_ = 0;
        lastTurnState_ = ZAZEProtocolState;
    }
    bool sent = false;
    // After a failure the step is not posted again until RecursiveTimeOut seconds have passed
    // since lastFailure_. For example, with a timeout of 10 s, the turns in the first 10 s after
    // the failure are idle.
    const bool waitingRetry =
        retryCounter_ > 0 && SecondsSince(lastFailure_) <= static_cast<double>(RecursiveTimeOut);
    if (!waitingRetry) {
        switch (ZAZEProtocolState) {
        case epNot:
            ZAZEProtocolState = epBegin_transaction;
            break;
        case epBegin_transaction:
            Debug("\r\ninicio begin transaction");
            connected_ = false;
            Send(TZazeType::Begin, StepCommand(TZazeType::Begin), builder_.BuildBegin());
            Debug("\r\nfinal begin transaction");
            sent = true;
            break;
        case epSend_package_header:
            Debug("\r\ninicio send packageheader");
            SendPart(TZazeType::Header);
            Debug("\r\nfinal send package header");
            sent = true;
            break;
        case epSend_WASP:
            SendPart(TZazeType::Data);
            sent = true;
            break;
        case epGet_receipt:
            // Receipt requests are spaced GetStatusTimeOut seconds after the last failure or
            // not-ready answer; the first one goes at once because lastFailure_ starts 24 hours
            // back.
            if (SecondsSince(lastFailure_) > static_cast<double>(GetStatusTimeOut)) {
                Send(TZazeType::Receipt, StepCommand(TZazeType::Receipt),
                     builder_.BuildReceiptRequest(divisionLength_, receiptAskOffset_,
                                                  retryCounter_ > 0));
                sent = true;
            }
            break;
        case epEnd_transaction:
            Send(TZazeType::End, StepCommand(TZazeType::End), builder_.BuildEnd(GoodBye));
            sent = true;
            break;
        default:
            Fatal(ZazeErrorUnknownState, "Unknown command client protocol");
        }
    }
    PumpPendingMessages();
    // A fatal state is reported here on every turn that ends fatal, and the loop in Run then
    // stops.
    if (fatal_) {
        if (OnZAZEError)
            OnZAZEError(*this, ZAZEProtocolState, Error, firstErrorMessage_);
        Debug("<ZAZE Error:>\r\nError Code: " + std::to_string(Error) + "\r\n" + LastMsg +
              "\r\n</ZAZE Error:>\r\n");
    }
    // Only an idle turn pauses: a pause after every post would stretch a long send.
    if (!sent)
        Clock->SleepFor(ZazeIdleTurn);
}

// Reads the division again from offset_ on each try, so a retry resends the same bytes; offset_
// only moves on in HandleAnswer once the office has acknowledged the division. For example, with
// fileSize_ 250000, offset_ 200000 and a block of 100000, the division is 50000 bytes.
void TCustomZAZEProtocol::SendPart(TZazeType type) {
    Debug("\r\ninicio sendpart");
    if (!transferOpen_) {
        Fatal(ZazeErrorWrite, "Can't write data into connection output stream");
        return;
    }
    // Only a first try counts as a new part.
    if (retryCounter_ == 0)
        ++partCounter_;
    divisionLength_ = std::min<std::uint64_t>(blockSize_, fileSize_ - offset_);
    // One buffer for the run's divisions: a fresh one per division costs page faults.
    std::string& division = division_;
    division.resize(divisionLength_);
    transfer_.clear();
    transfer_.seekg(static_cast<std::streamoff>(offset_));
    transfer_.read(division.data(), static_cast<std::streamsize>(division.size()));
    // A short read means the file changed or failed under the run, and it is fatal.
    if (static_cast<std::uint64_t>(transfer_.gcount()) != divisionLength_) {
        Fatal(ZazeErrorWrite, "Can't write data into connection output stream");
        return;
    }
    Send(type,
         std::string(StepCommand(type)) + "  " + std::to_string(fileSize_) + "  " +
             std::to_string(offset_) + "  " + std::to_string(divisionLength_),
         builder_.BuildDivision(type, fileSize_, offset_, division));
    Debug("\r\ninicio ProcProgress");
    Debug("\r\nfinal ProcProgress");
    Debug("\r\nfinal sendpart");
}

void TCustomZAZEProtocol::Send(TZazeType type, const std::string& command,
                               const std::string& request) {
    currentType_ = type;
    Debug(command);
    Debug(DumpHeader(builder_.Header()));
    // The goodbye gets RequestTimeOut; every other step gets CommandTimeOut.
    http_->Timeout = std::chrono::seconds(type == TZazeType::End ? RequestTimeOut : CommandTimeOut);
    // These are set by the debug hooks during the post, so they must start clear for
    // HandleException to judge this request alone.
    sessionError_ = 0;
    tunnelError_ = false;
    commandLines_.clear();
    headerLines_.clear();
    int status = 0;
    try {
        status = http_->Post(request);
    } catch (const EHttpException& e) {
        FlushHttpDebug();
        HandleException(e);
        if (type == TZazeType::End) {
            // No answer to the goodbye: the run is over either way.
            ZAZEProtocolState = epClose;
            fatal_ = false;
            // The run ends with the code it carried to the office; fatal_ is set again only when
            // that code is nonzero.
            Error = GoodBye;
            if (GoodBye != 0)
                Fatal(GoodBye, endMessage_);
        }
        return;
    }
    FlushHttpDebug();
    connected_ = true;
    Debug("DebugExt HttpRequestDone");
    RequestDone(status, http_->ReasonPhrase(), http_->RcvdBody());
}

// Below RecursiveCount, this stamps the failure time, counts the retry and clears a non-fatal
// Error so that the step is simply repeated. For example, with a RecursiveCount of 3, the fourth
// failure in one state is fatal.
void TCustomZAZEProtocol::CountRetry(const std::string& what) {
    if (retryCounter_ < RecursiveCount) {
        lastFailure_ = Clock->MonotonicNow();
        ++retryCounter_;
        Debug("ignore error: recursive counter " + std::to_string(retryCounter_) + "\r\n" + what);
        if (!fatal_)
            Error = 0;
    } else {
        fatal_ = true;
    }
}

// Tells the office of the failure instead of stopping: the state moves to end_transaction with
// Error as GoodBye, and fatal_ is cleared so that Run's loop posts that end.
void TCustomZAZEProtocol::GoToEnd() {
    if (OnZAZEError)
        OnZAZEError(*this, ZAZEProtocolState, Error, firstErrorMessage_);
    Debug("<ZAZE Error:>\r\nError Code: " + std::to_string(Error) + "\r\n" + LastMsg +
          "\r\n</ZAZE Error:>\r\n");
    ZAZEProtocolState = epEnd_transaction;
    GoodBye = Error;
    endMessage_ = LastMsg;
    fatal_ = false;
}

// The checks run in a fixed order: a refused PIN, the certificate verdict, another handshake
// failure, a tunnel refusal, a connection error, and then any other exception. Only the first two
// are never retried.
void TCustomZAZEProtocol::HandleException(const EHttpException& e) {
    const int verdict = SSL ? http_->CtrlSocket().Verdict() : 0;
    const CK_RV tokenRV = Pkcs11Errors().Pkcs11LastRV;
    if (clientTokenSlot_ && TPinGuard::IsRefusedPin(tokenRV)) {
        // The token refused the PIN during the handshake: no retry may try it again.
        TPinGuard::Instance().Record(*clientTokenSlot_, SecurityPin, tokenRV);
        Fatal(ZazeErrorNoCertificate, SmartcardErrorText(static_cast<std::uint32_t>(tokenRV)));
        return;
    }
    if (verdict != 0) {
        SetError(verdict, VerdictText(verdict));
        Debug("\r\n OpenSSL error text: " + http_->CtrlSocket().OpenSSLErrors());
        // A verdict before the end is sent to the office as the goodbye; at or after the end there
        // is nothing left to send, so the run stops.
        if (ZAZEProtocolState < epEnd_transaction)
            GoToEnd();
        else
            fatal_ = true;
        return;
    }
    if (SSL && http_->CtrlSocket().HandshakeFailed()) {
        // The office was reached, but no TLS came of it for a reason other than its
        // certificate: tried again like any failed step.
        SetError(ZazeErrorHandshake, VerdictText(0));
        Debug("\r\n OpenSSL error text: " + http_->CtrlSocket().OpenSSLErrors());
        CountRetry(std::to_string(Error) + "  " + LastMsg);
        return;
    }
    if (tunnelError_) {
        CountRetry(std::to_string(Error) + "  " + LastMsg);
        return;
    }
    if (sessionError_ != 0) {
        const std::string text = sessionError_ == SocketErrorTimedOut
                                     ? "Socket connected error: host not found"
                                 : sessionError_ == SocketErrorRefused
                                     ? "Socket connected error: socket connect refused"
                                     : "Socket connected error";
        Debug("<Session Connected Error:>\r\nError Code: " + std::to_string(sessionError_) + "\r\n" +
              text + "\r\n</Session Connected Error:>\r\n");
        // The socket error is stored negated, which keeps the same sign convention as the other
        // retryable errors.
        SetError(-sessionError_, text);
        CountRetry(std::to_string(Error) + "  " + LastMsg);
        return;
    }
    Debug("<OnException:>\r\n" + std::string(e.what()) + "\r\n</OnException:>\r\n");
    SetError(ZazeErrorException, e.what());
    CountRetry(std::to_string(Error) + "  " + LastMsg);
}

void TCustomZAZEProtocol::RequestDone(int status, const std::string& reason,
                                      const std::string& body) {
    HandleRequestDone(status, reason, body);
    // The receipt's handler writes to the database, which may take long: outside the lock, so
    // that no other run waits for it.
    if (receiptDue_) {
        receiptDue_ = false;
        TriggerReceipt();
    }
}

// An HTTP status of 400 or more is retried until RecursiveCount, then it becomes fatal with the
// status as its code. Otherwise the body is parsed as a ZAZE answer for the type of the request
// just sent.
void TCustomZAZEProtocol::HandleRequestDone(int status, const std::string& reason,
                                            const std::string& body) {
    std::lock_guard<std::mutex> lock(AnswerMutex());
    if (status >= 400) {
        if (retryCounter_ < RecursiveCount) {
            CountRetry("http status code: " + std::to_string(status) + "  " + reason);
        } else {
            Fatal(status, reason);
        }
        return;
    }
    try {
        const TZazeAnswer answer = ReadZazeAnswer(currentType_, body, blockSize_);
        Debug("\r\n                           response_header size: " +
              std::to_string(std::min(body.size(), TZazeHeader::Size)));
        if (body.size() >= TZazeHeader::Size)
            Debug(DumpHeader(answer.Header));
        if (answer.Status == TZazeStatus::BadHeader)
            SetError(ZazeErrorBadHeader, "bad response header");
        else if (answer.Status == TZazeStatus::Error)
            Fatal(answer.ErrorNumber, answer.ErrorText);
        else
            HandleAnswer(answer);
    } catch (const std::exception& e) {
        // A failure with no number of its own must not let "pend" report success.
        if (Error == 0)
            SetError(ZazeErrorException, e.what());
        fatal_ = true;
    }
    // A negative error left by an answer that was not fatal (a bad header, or a receipt division
    // refused) counts as a retry.
    if (Error < 0 && !fatal_)
        CountRetry(std::to_string(Error) + "  " + LastMsg);
    // A fatal error before the end turns into the goodbye; during the end the run stops instead.
    if (fatal_ && ZAZEProtocolState < epEnd_transaction)
        GoToEnd();
}

// Each state consumes the office's answer to its own request. Only a completed step changes the
// state; an answer within a file just moves offset_.
void TCustomZAZEProtocol::HandleAnswer(const TZazeAnswer& answer) {
    switch (ZAZEProtocolState) {
    case epBegin_transaction: {
        if (answer.Status == TZazeStatus::BadBeginHeader) {
            Fatal(ZazeErrorException, "bad begin transaction header");
            return;
        }
        // Writes the clamped block size back, so the property shows the size that was actually
        // used.
        BlockSize = static_cast<int>(blockSize_);
        // The office's transaction id goes into every later request of this run.
        builder_.TakeTransactionId(answer.Header);
        const std::int64_t size = ZazeFileSize(HeaderFile);
        offset_ = 0;
        if (size <= 0) {
            Fatal(ZazeErrorHeaderEmpty, "Header file zero size");
            return;
        }
        fileSize_ = static_cast<std::uint64_t>(size);
        if (!OpenTransferFile(HeaderFile))
            return;
        ZAZEProtocolState = epSend_package_header;
        return;
    }
    case epSend_package_header: {
        // Advances by the acknowledged division and stays in this state until the whole header
        // file is sent.
        offset_ += divisionLength_;
        if (offset_ < fileSize_)
            return;
        const std::uint64_t lastOffset = offset_ - divisionLength_;
        CloseTransfer();
        // The office needs no blob, so the run goes straight to the receipt.
        if (answer.NoWaspNeeded) {
            offset_ = 0;
            divisionLength_ = blockSize_;
            // The first receipt request still carries the last header division's offset.
            receiptAskOffset_ = lastOffset;
            if (CreateReceiptFile())
                ZAZEProtocolState = epGet_receipt;
            return;
        }
        const std::int64_t size = ZazeFileSize(blobFile_);
        offset_ = 0;
        if (size <= 0) {
            Fatal(ZazeErrorWaspEmpty, "WASP file zero size");
            return;
        }
        fileSize_ = static_cast<std::uint64_t>(size);
        if (OpenTransferFile(blobFile_))
            ZAZEProtocolState = epSend_WASP;
        return;
    }
    case epSend_WASP:
        offset_ += divisionLength_;
        // Each acknowledged blob division starts its own retry count, because the state does not
        // change between divisions.
        retryCounter_ = 0;
        if (offset_ < fileSize_)
            return;
        CloseTransfer();
        offset_ = 0;
        divisionLength_ = blockSize_;
        receiptAskOffset_ = 0;
        if (CreateReceiptFile())
            ZAZEProtocolState = epGet_receipt;
        return;
    case epGet_receipt: {
        // A not-ready answer pushes the next request back by GetStatusTimeOut. The wait window
        // opens at the first not-ready answer, and the run turns fatal once the window exceeds
        // CommandTimeOut seconds (for example 61 s of not-ready answers with 60).
        if (answer.Status == TZazeStatus::NotReady) {
            lastFailure_ = Clock->MonotonicNow();
            if (!notReadyWaiting_) {
                notReadyWaiting_ = true;
                notReadySince_ = lastFailure_;
            } else if (SecondsSince(notReadySince_) > static_cast<double>(CommandTimeOut)) {
                Fatal(ZazeErrorException, "receipt not ready within " +
                                              std::to_string(CommandTimeOut) + " seconds");
            }
            return;
        }
        notReadyWaiting_ = false;
        // A header without a total byte count is treated as 0.
        const std::uint64_t total = answer.Header.Number(TZazeField::TotalBytes).value_or(0);
        if (total == 0) {
            Fatal(ZazeErrorReceiptSize, "Receipt file zero size");
            return;
        }
        // Receipts are a few documents, and the total comes from outside.
        if (total > static_cast<std::uint64_t>(MaxReceiptFileBytes)) {
            Fatal(ZazeErrorReceiptSize, "Receipt file too large");
            return;
        }
        fileSize_ = total;
        ReceivePart(answer);
        return;
    }
    case epEnd_transaction:
        if (GoodBye != 0)
            Fatal(GoodBye, endMessage_);
        ZAZEProtocolState = epClose;
        return;
    default:
        Fatal(ZazeErrorUnknownState, "Unknown command client protocol");
    }
}

// Writes one receipt division at the offset the office names (or at offset_ if it names none),
// into memory and, while the disk takes it, into ReceiptFile.
void TCustomZAZEProtocol::ReceivePart(const TZazeAnswer& answer) {
    if (!receiptOpen_) {
        Fatal(ZazeErrorRead, "Can't read data from connection input stream");
        return;
    }
    if (retryCounter_ == 0)
        ++partCounter_;
    const std::uint64_t at = answer.Header.Number(TZazeField::DivisionOffset).value_or(offset_);
    const std::uint64_t length = answer.Division.size();
    if (answer.Status == TZazeStatus::BadDivision) {
        SetError(ZazeErrorHash, "Hash of division is wrong: hash = " +
                                    ZazeHash(answer.Header, answer.Division) +
                                    " size = " + std::to_string(length));
        return;
    }
    // The place comes from outside: it must lie inside the receipt and move it on.
    if (length == 0 || at > fileSize_ || length > fileSize_ - at) {
        SetError(ZazeErrorHash, "Receipt division outside the file: offset = " +
                                    std::to_string(at) + " size = " + std::to_string(length));
        return;
    }
    // The memory copy grows to cover the division; a division that arrives again at an earlier
    // offset overwrites those bytes.
    if (receiptBytes_.size() < at + length)
        receiptBytes_.resize(at + length);
    receiptBytes_.replace(at, length, answer.Division);
    if (receiptOnDisk_) {
        receipt_.seekp(static_cast<std::streamoff>(at));
        receipt_.write(answer.Division.data(), static_cast<std::streamsize>(length));
        receipt_.flush();
        // If the disk copy fails or durable writes are refused, the disk copy is dropped and the
        // memory copy goes on alone.
        if (!receipt_ || DurableWritesRefused())
            ReceiptFileRefused();
    }
    // The next receipt request asks from the end of this division.
    offset_ = at + length;
    divisionLength_ = length;
    receiptAskOffset_ = offset_;
    if (offset_ < fileSize_)
        return;
    receipt_.close();
    if (receiptOnDisk_ && !receipt_)
        ReceiptFileRefused();
    // On the disk before its check tells anybody of it: the session folder's copy is the first
    // one a start may look for.
    std::string notSynced;
    // Syncs the file and then its folder; a failed sync is only logged, and the receipt is still
    // checked.
    if (receiptOnDisk_ &&
        !(SyncDurably("receipt-arrival", ReceiptFile, notSynced) &&
          SyncDurably("receipt-arrival.folder", FolderOfReceipt(), notSynced)))
        LogServer("The receipt in " + ReceiptFile + " could not be synced to the disk: " +
                  notSynced);
    receiptOpen_ = false;
    // The check runs in RequestDone after the answer lock is released, and the goodbye follows it.
    receiptDue_ = true;
    ZAZEProtocolState = epEnd_transaction;
}

// A bare file name lies in the current folder, ".".
std::string TCustomZAZEProtocol::FolderOfReceipt() const {
    const std::string folder = ExtractFileDir(ReceiptFile);
    return folder.empty() ? std::string(".") : folder;
}

// The file is removed so that no partial receipt is left where a later start would look for one.
void TCustomZAZEProtocol::ReceiptFileRefused() {
    // A part of the receipt is no receipt: the one in memory is the only one.
    receiptOnDisk_ = false;
    if (receipt_.is_open())
        receipt_.close();
    std::remove(ReceiptFile.c_str());
    LogServer("The receipt could not be written to " + ReceiptFile +
              "; it is kept in memory for its check");
}

// Calls OnZAZEReceipt with step 0, then step 1 only if step 0 left code 0. A nonzero code or an
// exception becomes the GoodBye, so end_transaction tells the office of the refusal. Without a
// handler, the receipt is never marked as accepted.
void TCustomZAZEProtocol::TriggerReceipt() {
    int code = 0;
    std::string message = endMessage_;
    try {
        if (OnZAZEReceipt) {
            OnZAZEReceipt(*this, 0, code, message);
            if (code == 0)
                OnZAZEReceipt(*this, 1, code, message);
        }
    } catch (const std::exception& e) {
        // A receipt that fails its check is refused, never acknowledged.
        code = ZazeErrorReceiptRefused;
        message = e.what();
    }
    receiptAccepted_ = OnZAZEReceipt && code == 0;
    if (code != 0) {
        GoodBye = code;
        endMessage_ = message;
        if (firstErrorMessage_.empty())
            firstErrorMessage_ = message;
    }
}

// stateExit packs the suspended and terminated flags into one value; the success line is written
// only when no error, exit flag or goodbye is left.
void TCustomZAZEProtocol::TriggerExit() {
    const int stateExit = (Suspended ? ZazeExitSuspended : 0) | (Terminated ? ZazeExitTerminated : 0);
    if (OnZAZEExit)
        OnZAZEExit(*this, ZAZEProtocolState, Error,
                   firstErrorMessage_.empty() ? LastMsg : firstErrorMessage_, stateExit, GoodBye);
    Debug("TriggerExit");
    if (Error == 0 && stateExit == 0 && GoodBye == 0)
        Debug("Your Application filing has been completed.");
}

// Any transfer file still open is closed first; a file that fails to open is fatal.
bool TCustomZAZEProtocol::OpenTransferFile(const std::string& file) {
    CloseTransfer();
    transfer_.open(file, std::ios::binary);
    transferOpen_ = transfer_.is_open();
    if (!transferOpen_)
        Fatal(ZazeErrorWrite, "Can't write data into connection output stream");
    return transferOpen_;
}

void TCustomZAZEProtocol::CloseTransfer() {
    if (transfer_.is_open())
        transfer_.close();
    transferOpen_ = false;
}

// Starts a new, truncated receipt each time. It returns true in every case, because the receipt is
// also taken in memory when the disk is refused or cannot be opened.
bool TCustomZAZEProtocol::CreateReceiptFile() {
    if (receipt_.is_open())
        receipt_.close();
    receiptBytes_.clear();
    receiptOnDisk_ = !DurableWritesRefused();
    if (receiptOnDisk_)
        receipt_.open(ReceiptFile,
                      std::ios::binary | std::ios::in | std::ios::out | std::ios::trunc);
    if (!receipt_.is_open())
        ReceiptFileRefused();
    // The receipt is taken in memory whatever the disk does.
    receiptOpen_ = true;
    return receiptOpen_;
}

void TCustomZAZEProtocol::CloseFile() {
    CloseTransfer();
    // A receipt is still open only when it is incomplete, because ReceivePart closes a complete
    // one; the incomplete one is removed.
    if (receipt_.is_open()) {
        // Part of a receipt is no receipt.
        receipt_.close();
        std::remove(ReceiptFile.c_str());
    }
    receiptOpen_ = false;
    // The connection stays open for a keep-alive client.
    if (!keepAlive_)
        http_->Close();
}

} // namespace eqir
