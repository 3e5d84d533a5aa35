#pragma once
/// The SOAP client of a form-editing application's server: plain HTTP posts of the GUI
/// engine's SOAP calls, with the session id of the first answer in every later request.
/// The applications run on internal hosts named in the settings, so no TLS is spoken.

#include "gateway/clients/gui_engine_client.h"

#include <chrono>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>

namespace eqir {

class IClock;
class THttpSCli;
class Te3SOAPParser;

/// Where the client posts and through which proxy, from "<program>.ini".
struct TSOAPClientSettings {
    std::string Host = "localhost";
    std::string Port = "61000";
    std::string Proxy;
    std::string ProxyPort;
    std::string ProxyUser;
    std::string ProxyPass;
};

/// [SOAP] "ORBBINDADDR" ("inet:<host>:<port>") and the [HTTP] proxy keys of an ini file;
/// defaults for a missing file or key.
TSOAPClientSettings ReadSOAPClientSettings(const std::string& iniFile);
/// "<program base name>.ini" in the configuration folder.
std::string SOAPClientIniFile();

/// Sending and receiving of one SOAP request over a kept-alive HTTP connection.
class TBaseSOAPClient {
public:
    /// Tries of one post; a failed try waits `RetryDelay` on the clock before the next.
    static constexpr int Attempts = 5;
    static constexpr std::chrono::seconds RetryDelay{1};

    virtual ~TBaseSOAPClient();
    TBaseSOAPClient(const TBaseSOAPClient&) = delete;
    TBaseSOAPClient& operator=(const TBaseSOAPClient&) = delete;

    virtual std::string GetServicePath() const = 0;
    /// Bounds each post with its answer; the HTTP client's own bound when never set.
    void SetRequestTimeout(std::chrono::milliseconds timeout);
    /// False: a request written whole is not posted again when its answer fails, since the
    /// peer may have acted on it; failures before the write still take every try.
    bool RepostAfterSend = true;
    bool Lost() const { return lost_; }
    const std::string& SessionId() const { return sessionId_; }
    const TSOAPClientSettings& Settings() const { return settings_; }

protected:
    TBaseSOAPClient(TSOAPClientSettings settings, const std::string& messageNamespace,
                    IClock& clock);

    /// Empties the request and names its method; the stored session id goes with it.
    void Prepare(const std::string& method);
    /// Sends, receives, takes the session id; a fault answer: lost and a silent abort.
    std::string Call();
    /// Posts the request (with retries) and reads the answer into the message object.
    void SendAndReceive();
    /// Keeps the answer's ServerUserID when the client has no session id yet.
    void TakeSessionId();

    std::unique_ptr<Te3SOAPParser> message_;
    std::mutex mutex_;
    bool lost_ = false;

private:
    void Send();
    void Receive();

    TSOAPClientSettings settings_;
    IClock& clock_;
    std::unique_ptr<THttpSCli> http_;
    std::string sessionId_;
};

/// The GUI engine's SOAP service of a form-editing application.
class Te3SOAPClient final : public TBaseSOAPClient, public IGUIEngineClient {
public:
    /// Settings read from `iniFile`; a non-empty host or port replaces the one read.
    Te3SOAPClient(const std::string& host, const std::string& port,
                  const std::string& iniFile = SOAPClientIniFile(), IClock* clock = nullptr);

    std::string GetServicePath() const override { return "/soap/IIeQIR3Service"; }

    std::string ExecuteEvent(const std::string& senderClass, const std::string& senderName,
                             const std::string& senderType, const std::string& eventName,
                             const std::string& eventValues) override;
    std::string GetFile(const std::string& fileName, const std::string& fileType,
                        const std::string& path) override;
    std::string SetFile(const std::string& fileName, const std::string& fileType,
                        const std::string& path) override;
    std::string OnMessage(const std::string& messageType, const std::string& paramString) override;
    /// Not offered over SOAP: empty, nothing sent.
    std::string GetGUIEngine(const std::string& engineName, const std::string& paramString,
                             std::string& idEngine) override;
    /// Not offered over SOAP: empty, nothing sent.
    std::string SetGUIEngine(const std::string& engineName, const std::string& paramString,
                             const std::string& idEngine) override;
    std::string CommandGUIEngine(const std::string& engineName, const std::string& paramString,
                                 const std::string& idEngine, const std::string& command) override;
    /// True once the server answered without a fault; a session id is taken from the answer.
    bool Connect() override;

private:
    /// Prepares the method with its parameters in order and calls it; a lost client aborts.
    std::string Invoke(const std::string& method,
                       std::initializer_list<std::pair<const char*, const std::string*>> params);
};

} // namespace eqir
