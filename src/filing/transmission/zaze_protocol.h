#pragma once
/// The transmission component: carries one signed filing package (header file and WASP) to
/// the office's server in "ZAZE" steps over HTTPS and brings the receipt back. The caller sets
/// the properties, calls Execute on its own thread and reads the outcome from Error, GoodBye,
/// LastMsg, ZAZEProtocolState and the events. Each run has its own TLS context, server URL, CA
/// folder and client key; nothing process-wide changes.

#include "app/services/receipt_reader.h"
#include "crypto/certificate_keys.h"
#include "crypto/secret_text.h"
#include "crypto/token_certificates.h"
#include "filing/zaze/zaze_message.h"
#include "net/http_client.h"
#include "platform/clock.h"

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace eqir {

class TApplicationLogger;

/// The steps of a run, in order.
enum TCeFIPProtocolState {
    epNot,
    epBegin_transaction,
    epSend_package_header,
    epSend_WASP,
    epGet_receipt,
    epCheckReceipt,
    epEnd_transaction,
    epClose,
};

class TCustomZAZEProtocol;

using TDebugDisplay = std::function<void(TCustomZAZEProtocol& sender, std::string& Msg)>;
using TCeProtocolError =
    std::function<void(TCustomZAZEProtocol& sender, int State, int Error, const std::string& Msg)>;
using TCeProtocolExit =
    std::function<void(TCustomZAZEProtocol& sender, int State, int Error, const std::string& Msg,
                       int StateExit, int GoodBye)>;
using TCeProtocolReceipt =
    std::function<void(TCustomZAZEProtocol& sender, int Step, int& Code, std::string& Msg)>;
using TCeProtocolWait =
    std::function<void(TCustomZAZEProtocol& sender, int State, bool& Suspend)>;

// Result codes of a run.
inline constexpr int ZazeErrorNoCertificate = -30001;
inline constexpr int ZazeErrorNoBlob = -30002;
inline constexpr int ZazeErrorWrite = -30004;
inline constexpr int ZazeErrorRead = -30005;
inline constexpr int ZazeErrorTunnel = -30006;
inline constexpr int ZazeErrorException = -30007;
inline constexpr int ZazeErrorHandshake = -30008;
inline constexpr int ZazeErrorBadHeader = -30009;
inline constexpr int ZazeErrorUnknownState = -30010;
inline constexpr int ZazeErrorHeaderEmpty = -30011;
inline constexpr int ZazeErrorWaspEmpty = -30012;
inline constexpr int ZazeErrorReceiptSize = -30013;
inline constexpr int ZazeErrorHash = -30014;
inline constexpr int ZazeErrorOpenSSL = -30015;
inline constexpr int ZazeErrorPkcs11 = -30016;
/// The receipt handler raised: the receipt is refused.
inline constexpr int ZazeErrorReceiptRefused = -30017;

// StateExit bits.
inline constexpr int ZazeExitSuspended = 1;
inline constexpr int ZazeExitWaiting = 2;
inline constexpr int ZazeExitTerminated = 4;

/// Largest division a run sends; a larger BlockSize is lowered to it.
inline constexpr int MaxZazeBlockSize = 64 << 20;
/// The loop's pause on a turn that sent nothing.
inline constexpr std::chrono::milliseconds ZazeIdleTurn{10};

class TCustomZAZEProtocol {
public:
    TCustomZAZEProtocol();
    virtual ~TCustomZAZEProtocol();
    TCustomZAZEProtocol(const TCustomZAZEProtocol&) = delete;
    TCustomZAZEProtocol& operator=(const TCustomZAZEProtocol&) = delete;

    // ---- properties ----
    std::string AcceptLanguage = "en";
    const std::string& BlobFile() const { return blobFile_; }
    /// Also names the debug file (the same path with ".tmp") and wants debug output.
    void SetBlobFile(const std::string& file);
    int BlockSize = 100000;
    int CertIndex() const { return certIndex_; }
    /// Also sets the certificate index text.
    void SetCertIndex(int index);
    int CertType = 0;
    /// Seconds a request other than "pend" may take, and a receipt may stay not ready.
    int CommandTimeOut = 600;
    TCeFIPProtocolState ZAZEProtocolState = epNot;
    bool EnterSecurityPassword = false;
    bool EnterSecurityPin = false;
    int Error = 0;
    int GetStatusTimeOut = 5;
    int GoodBye = 0;
    std::string HeaderFile;
    bool Hidden = false;
    std::string HTTPVersion = "1.0";
    bool KeepAlive() const { return keepAlive_; }
    /// True also asks the proxy to keep the tunnel ("Proxy-Connection: Keep-Alive").
    void SetKeepAlive(bool keepAlive);
    std::string LastMsg;
    bool ProxyResolveHost = false;
    std::string ReceiptFile;
    int RecursiveCount = 10;
    int RecursiveTimeOut = 5;
    int RequestTimeOut = 60;
    TSecretText SecurityPassword;
    int SecurityPasswordLevel = 0;
    TSecretText SecurityPin;
    int SecurityPinLevel = 0;
    const std::string& ServerURL() const { return serverURL_; }
    /// Logged; the run checks the office's certificate against this URL.
    void SetServerURL(const std::string& url);
    std::string ServerVersion;
    std::string SessionMessage;
    int SessionStatus = 0;
    bool ShowProgress = true;
    std::string SoftwareKeyFileName;
    bool SoftwareSecurity = false;
    bool SSL = true;
    /// "SSLv2", "SSLv3", "TLSv1" or "SSLv23": the kind of this component's TLS context; every
    /// kind runs TLS 1.2 or newer.
    std::string SSLVersion() const;
    void SetSSLVersion(const std::string& word);
    bool Suspended = false;
    bool Terminated = false;
    std::string TunnelProxyServer;
    std::string TunnelProxyPort;
    std::string TunnelProxyUsercode;
    std::string TunnelProxyPassword;
    /// Folder of the trusted CA certificates (DER); empty: the process's setting.
    std::string SSLCADir;
    /// The tunnel's own CONNECT and Host lines; empty: the standard ones.
    std::string TunnelConnectLine;
    std::string TunnelHostLine;

    // ---- events ----
    TDebugDisplay OnZAZEDebug;
    TCeProtocolError OnZAZEError;
    TCeProtocolExit OnZAZEExit;
    TCeProtocolReceipt OnZAZEReceipt;
    /// Declared for the GUI engine's copy; never fired here.
    TCeProtocolWait OnZAZEWaitRequest;
    TCeProtocolWait OnZAZEWaitCommand;

    /// The server log of the certificate set-up (level 1); the default logger unless set.
    TApplicationLogger* ServerLog = nullptr;
    /// The clock of pauses and waits.
    IClock* Clock = &SystemClock();

    // ---- operations ----
    /// One complete transmission; returns when the run has ended.
    void Execute();
    void Reset();
    /// Loads the TLS client certificate for this run; true when one is set or when it has
    /// made the run fatal itself.
    bool SetCertificate();
    /// Writes a debug text to the debug file (when open) and fires OnZAZEDebug.
    void Debug(const std::string& text);
    /// Appends an empty line, "[dd.mm.yyyy hh:mm:ss:zzz]" and the text to the debug file,
    /// under the process-wide debug lock. A write that fails is logged (once a run) and the run
    /// goes on.
    void WriteDebugFile(const std::string& text);
    /// One line per named header field, each after 27 blanks, joined by CRLF.
    static std::string DumpHeader(const TZazeHeader& header);
    const std::string& DebugFileName() const { return debugFile_; }
    /// True once the receipt handler accepted the office's receipt in this run: the office has
    /// the filing, whatever the goodbye after it brings.
    bool ReceiptAccepted() const { return receiptAccepted_; }
    /// The receipt as it came, whole once the receipt's event fires, also when the disk refused
    /// it: a full disk must not lose the office's receipt.
    const std::string& ReceiptBytes() const { return receiptBytes_; }
    /// False once ReceiptFile could not be created or written: it then holds nothing and the
    /// receipt is in ReceiptBytes alone.
    bool ReceiptOnDisk() const { return receiptOnDisk_; }
    /// The run's client certificate (empty without one).
    const TCertificateKeys* ClientKeys() const { return clientKeys_.get(); }

protected:
    void SendPart(TZazeType type);
    void ReceivePart(const TZazeAnswer& answer);
    /// Handles an answer under the lock that answers of all runs share, then fires the receipt
    /// event, when the answer completed the receipt, outside it.
    void RequestDone(int status, const std::string& reason, const std::string& body);
    void TriggerReceipt();
    void TriggerExit();
    void CloseFile();

private:
    void Run();
    void Turn();
    void Send(TZazeType type, const std::string& command, const std::string& request);
    void GoToEnd();
    void CloseTransfer();
    void FlushHttpDebug();
    void HandleException(const EHttpException& e);
    void HandleRequestDone(int status, const std::string& reason, const std::string& body);
    void HandleAnswer(const TZazeAnswer& answer);
    void CountRetry(const std::string& what);
    void Fatal(int error, const std::string& message);
    void SetError(int error, const std::string& message);
    bool OpenTransferFile(const std::string& file);
    bool CreateReceiptFile();
    /// The receipt file could not be created or written: it goes, the receipt stays in memory.
    void ReceiptFileRefused();
    void PrepareClient();
    void HookDebugEvents(bool on);
    bool LoadSoftCertificate();
    bool LoadTokenCertificateForRun();
    void LogServer(const std::string& text);
    /// The folder the receipt is written to.
    std::string FolderOfReceipt() const;
    double SecondsSince(IClock::MonotonicTime time) const;

    std::string blobFile_;
    std::string debugFile_;
    bool debugWanted_ = false;
    bool debugOpen_ = false;
    bool debugWriteFailed_ = false;
    int certIndex_ = -1;
    std::string certIndexText_ = "-1";
    bool keepAlive_ = false;
    std::string serverURL_;
    std::uint8_t sslKind_;

    std::unique_ptr<THttpSCli> http_;
    TZazeRequestBuilder builder_;
    std::unique_ptr<TCertificateKeys> clientKeys_;
    bool pkcs1Only_ = false;

    std::ifstream transfer_;
    std::string division_;
    std::fstream receipt_;
    bool transferOpen_ = false;
    bool receiptOpen_ = false;
    std::string receiptBytes_;
    bool receiptOnDisk_ = true;
    std::uint64_t fileSize_ = 0;
    std::uint64_t offset_ = 0;
    std::uint64_t divisionLength_ = 0;
    std::uint64_t blockSize_ = 100000;
    std::uint64_t receiptAskOffset_ = 0;
    int partCounter_ = 0;
    int retryCounter_ = 0;
    IClock::MonotonicTime lastFailure_{};
    IClock::MonotonicTime notReadySince_{};
    bool notReadyWaiting_ = false;
    bool fatal_ = false;
    bool receiptAccepted_ = false;
    /// The receipt is complete; its event fires once the answer's lock is let go.
    bool receiptDue_ = false;
    bool connected_ = false;
    std::string firstErrorMessage_;
    std::string endMessage_;
    TCeFIPProtocolState lastTurnState_ = epNot;
    TZazeType currentType_ = TZazeType::Begin;
    int sessionError_ = 0;
    bool tunnelError_ = false;
    std::optional<CK_SLOT_ID> clientTokenSlot_;
    std::string commandLines_;
    std::string headerLines_;
};

/// Publishes the properties and events.
class Te3ZAZEProtocol : public TCustomZAZEProtocol {};
/// The class registered for the GUI engine.
class Te3_ZAZEProtocol : public Te3ZAZEProtocol {};
/// The class the server itself runs (postponed sends, the gateway).
class Te3_EFIProtocol : public Te3_ZAZEProtocol {};

/// The user text of the state's number, for logs: "epBegin_transaction" ...
std::string ZazeStateName(int state);

} // namespace eqir
