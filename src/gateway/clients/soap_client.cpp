/*
 * Posts GUI engine calls as SOAP requests over one kept-alive HTTP connection and reads each
 * answer back into a shared parser object. A call runs Prepare, sets its parameters, then Call
 * sends with retries, parses the answer as a single envelope or a multipart message, keeps the
 * first session id the server gives and turns a fault into a silent abort. The mutex guards the
 * parser and HTTP client during these steps. A failed post, an unreadable answer or a fault sets
 * lost_, after which Invoke aborts each later call before sending.
 */
#include "gateway/clients/soap_client.h"

#include "foundation/config.h"
#include "net/http_client.h"
#include "platform/clock.h"
#include "platform/paths.h"
#include "platform/sysutils.h"
#include "server/soap/soap_parser.h"

#include <algorithm>
#include <cctype>

namespace eqir {
namespace {

constexpr const char* DefaultBindAddress = "inet:localhost:61000";
constexpr const char* DefaultHost = "localhost";
constexpr const char* DefaultPort = "61000";

// Empty text is no number, so a missing port falls back to the default.
bool IsNumber(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(),
                                        [](unsigned char c) { return std::isdigit(c) != 0; });
}

/// The value of a header line "Name: value" among the received lines, any case; else empty.
std::string HeaderValue(const std::vector<std::string>& lines, std::string_view name) {
    // The first line whose name matches wins; lines without a colon are skipped.
    for (const std::string& line : lines) {
        const std::size_t colon = line.find(':');
        if (colon != std::string::npos && SameText(Trim(line.substr(0, colon)), name))
            return Trim(line.substr(colon + 1));
    }
    return {};
}

/// The "boundary" parameter of a content type, without quotes.
std::string BoundaryOf(const std::string& contentType) {
    // Walks the ";"-separated parameters; for `multipart/related; type="text/xml"; boundary="abc"`
    // the result is abc, and quotes are removed only when both ends carry one.
    std::size_t start = 0;
    while (start < contentType.size()) {
        std::size_t end = contentType.find(';', start);
        if (end == std::string::npos)
            end = contentType.size();
        const std::string part = Trim(contentType.substr(start, end - start));
        if (StartsText("boundary=", part)) {
            std::string value = Trim(part.substr(9));
            if (value.size() >= 2 && value.front() == '"' && value.back() == '"')
                value = value.substr(1, value.size() - 2);
            return value;
        }
        start = end + 1;
    }
    return {};
}

} // namespace

TSOAPClientSettings ReadSOAPClientSettings(const std::string& iniFile) {
    TSOAPClientSettings settings;
    const std::string address = IniReadString(iniFile, "SOAP", "ORBBINDADDR", DefaultBindAddress);
    // The host is what follows "inet:" up to the next colon; an address without "inet:" or with an
    // empty host gets localhost. Example: "inet:host1:62000" gives host "host1" and port "62000".
    const std::size_t inet = address.find("inet:");
    if (inet != std::string::npos) {
        const std::size_t hostStart = inet + 5;
        const std::size_t hostEnd = address.find(':', hostStart);
        settings.Host = address.substr(
            hostStart, hostEnd == std::string::npos ? std::string::npos : hostEnd - hostStart);
    }
    if (settings.Host.empty())
        settings.Host = DefaultHost;
    // The port follows the last colon whether or not "inet:" was found; "inet:host1" yields
    // "host1", which is no number, so the port becomes 61000.
    const std::size_t lastColon = address.rfind(':');
    const std::string port =
        lastColon == std::string::npos ? std::string() : address.substr(lastColon + 1);
    settings.Port = IsNumber(port) ? port : DefaultPort;
    settings.Proxy = IniReadString(iniFile, "HTTP", "Proxy", "");
    settings.ProxyPort = IniReadString(iniFile, "HTTP", "ProxyPort", "");
    settings.ProxyUser = IniReadString(iniFile, "HTTP", "ProxyUser", "");
    settings.ProxyPass = IniReadString(iniFile, "HTTP", "ProxyPass", "");
    return settings;
}

std::string SOAPClientIniFile() {
    return GetConfigDir() + ChangeFileExt(ExtractFileName(GetProgramPath()), ".ini");
}

TBaseSOAPClient::TBaseSOAPClient(TSOAPClientSettings settings, const std::string& messageNamespace,
                                 IClock& clock)
    : message_(std::make_unique<Te3SOAPParser>()), settings_(std::move(settings)), clock_(clock),
      http_(std::make_unique<THttpSCli>()) {
    message_->Namespace = messageNamespace;
    http_->SetUseSSL(false);
    http_->Connection = "Keep-Alive";
    http_->Proxy = settings_.Proxy;
    if (!settings_.ProxyPort.empty())
        http_->ProxyPort = settings_.ProxyPort;
    http_->ProxyUsername = settings_.ProxyUser;
    http_->ProxyPassword = settings_.ProxyPass;
}

TBaseSOAPClient::~TBaseSOAPClient() = default;

void TBaseSOAPClient::SetRequestTimeout(std::chrono::milliseconds timeout) {
    http_->Timeout = timeout;
}

void TBaseSOAPClient::Prepare(const std::string& method) {
    message_->Clear(true);
    // Requests carry no attachment, so they are single envelopes whatever the last answer was.
    message_->SetMultipart(false);
    // The session id stays empty until TakeSessionId stores the first answer's id, so the first
    // request goes out without one.
    message_->ServerUserID = sessionId_;
    message_->MethodName = method;
}

void TBaseSOAPClient::Send() {
    std::string body;
    // After Prepare, Multipart is false, so requests built here take the envelope branch.
    if (message_->Multipart) {
        http_->ContentTypePost = "multipart/related; boundary=" + message_->Boundary;
        body = message_->BuildMessage();
    } else {
        http_->ContentTypePost = "application/x-www-form-urlencoded";
        body = message_->BuildEnvelope();
    }
    http_->URL = settings_.Host + ":" + settings_.Port + GetServicePath();
    // A post that keeps failing is tried five times with a one-second wait after each of the first
    // four; the fifth failure propagates.
    for (int attempt = 1;; ++attempt) {
        try {
            http_->Post(body);
            return;
        } catch (const EHttpException& e) {
            // An HTTP failure on the last try, or after the request was written when
            // RepostAfterSend is false, marks the client lost before rethrowing.
            if (attempt == Attempts || (e.RequestSent && !RepostAfterSend)) {
                lost_ = true;
                throw;
            }
        } catch (const Exception&) {
            if (attempt == Attempts)
                throw;
        }
        clock_.SleepFor(RetryDelay);
    }
}

void TBaseSOAPClient::Receive() {
    const std::string& body = http_->RcvdBody();
    if (body.empty()) {
        lost_ = true;
        throw Exception(ConnectionLostText);
    }
    const std::string contentType = HeaderValue(http_->RcvdHeader(), "Content-Type");
    // The media type is the header value before its first ";"; with no ";" the whole value is
    // kept.
    const std::string mediaType = Trim(contentType.substr(0, contentType.find(';')));
    try {
        if (SameText(mediaType, "multipart/related")) {
            // Each answer's content type sets the parser's mode, and Prepare resets it for the
            // next request.
            message_->SetMultipart(true);
            message_->Boundary = BoundaryOf(contentType);
            message_->ParseMessage(body);
        } else {
            message_->SetMultipart(false);
            message_->ParseEnvelope(body);
        }
    } catch (const Exception&) {
        // An answer that is no message (bad XML, no envelope, a cut multipart body) cannot be told
        // from a broken connection.
        lost_ = true;
        throw Exception(ConnectionLostText);
    }
}

void TBaseSOAPClient::SendAndReceive() {
    Send();
    Receive();
}

void TBaseSOAPClient::TakeSessionId() {
    // Only the first session id is kept; later answers with another ServerUserID do not replace
    // it.
    if (sessionId_.empty())
        sessionId_ = message_->ServerUserID;
}

std::string TBaseSOAPClient::Call() {
    std::lock_guard lock(mutex_);
    SendAndReceive();
    TakeSessionId();
    // A fault answer still yields its session id first; then the client is lost and EAbort is
    // thrown instead of an error text.
    if (!message_->FaultString.empty()) {
        lost_ = true;
        throw EAbort();
    }
    return message_->ReturnValue;
}

Te3SOAPClient::Te3SOAPClient(const std::string& host, const std::string& port,
                             const std::string& iniFile, IClock* clock)
    : TBaseSOAPClient(
          [&] {
              // The settings are built in a lambda because the base class takes them by value
              // before this constructor's body could run.
              TSOAPClientSettings settings = ReadSOAPClientSettings(iniFile);
              if (!host.empty())
                  settings.Host = host;
              if (!port.empty())
                  settings.Port = port;
              return settings;
          }(),
          GUIEngineServiceNamespace, clock ? *clock : SystemClock()) {}

bool Te3SOAPClient::Connect() {
    try {
        std::lock_guard lock(mutex_);
        Prepare("Connect");
        SendAndReceive();
        TakeSessionId();
        // A server that refuses the connection answers with a fault: not connected.
        return message_->FaultString.empty();
    } catch (const std::exception&) {
        // Exceptions derived from std::exception end as not connected; Send or Receive may already
        // have marked the client lost.
        return false;
    }
}

std::string
Te3SOAPClient::Invoke(const std::string& method,
                      std::initializer_list<std::pair<const char*, const std::string*>> params) {
    // A lost client throws EAbort before locking or building a request.
    if (lost_)
        throw EAbort();
    {
        std::lock_guard lock(mutex_);
        Prepare(method);
        // Parameters go in the order given; the pointers refer to the caller's arguments, which
        // outlive this call.
        for (const auto& [name, value] : params)
            message_->SetParam(name, *value);
    }
    // Call takes the mutex itself, so the lock above must be released first, since std::mutex is
    // not recursive.
    return Call();
}

std::string Te3SOAPClient::ExecuteEvent(const std::string& senderClass,
                                        const std::string& senderName,
                                        const std::string& senderType, const std::string& eventName,
                                        const std::string& eventValues) {
    return Invoke("ExecuteEvent", {{"SenderClass", &senderClass},
                                   {"SenderName", &senderName},
                                   {"SenderType", &senderType},
                                   {"EventName", &eventName},
                                   {"EventValues", &eventValues}});
}

std::string Te3SOAPClient::GetFile(const std::string& fileName, const std::string& fileType,
                                   const std::string& path) {
    return Invoke("GetFile", {{"FileName", &fileName}, {"FileType", &fileType}, {"Path", &path}});
}

std::string Te3SOAPClient::SetFile(const std::string& fileName, const std::string& fileType,
                                   const std::string& path) {
    return Invoke("SetFile", {{"FileName", &fileName}, {"FileType", &fileType}, {"Path", &path}});
}

std::string Te3SOAPClient::OnMessage(const std::string& messageType,
                                     const std::string& paramString) {
    return Invoke("OnMessage", {{"MessageType", &messageType}, {"ParamString", &paramString}});
}

std::string Te3SOAPClient::GetGUIEngine(const std::string&, const std::string&, std::string&) {
    return {};
}

std::string Te3SOAPClient::SetGUIEngine(const std::string&, const std::string&,
                                        const std::string&) {
    return {};
}

std::string Te3SOAPClient::CommandGUIEngine(const std::string& engineName,
                                            const std::string& paramString,
                                            const std::string& idEngine,
                                            const std::string& command) {
    return Invoke("CommandGUIEngine", {{"EngineName", &engineName},
                                       {"ParamString", &paramString},
                                       {"IDEngine", &idEngine},
                                       {"Command", &command}});
}

} // namespace eqir
