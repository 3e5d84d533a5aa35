#pragma once
/// The CORBA client of a form-editing application's server: it binds the application's
/// engine factory by its published object key, asks it for a GUI engine and calls the engine.
/// Broker headers stay in the implementation file.

#include "gateway/clients/gui_engine_client.h"

#include <chrono>
#include <memory>
#include <string>

namespace eqir {

class IClock;

/// The repository id of the factory a form application publishes for the engine name, any
/// case: "GUIEngine", "PCTGUIEngine", or any other name (a plug-in engine).
std::string FactoryRepositoryId(const std::string& engineName);

/// "corbaloc::<host>:<port>/<key>" for an address "inet:<host>:<port>"; empty when the
/// address is not of that form.
std::string CorbaFactoryLocation(const std::string& address, const std::string& objectKey);

/// How the client finds the factory and how long a call may take, from "<program>.ini".
struct TORBClientSettings {
    /// [SOAP] CorbaFactoryKey: the object key the form applications publish their factory under.
    std::string FactoryKey = "FGUIEngineFactory";
    /// [SOAP] CallTimeoutSeconds: no call waits longer for its answer.
    std::chrono::seconds CallTimeout{60};
};
TORBClientSettings ReadORBClientSettings(const std::string& iniFile);

class TmtdORBClient final : public IGUIEngineClient {
public:
    /// Binds tried before `Connect` gives up; each failed bind waits `BindDelay`.
    static constexpr int BindAttempts = 5;
    static constexpr std::chrono::seconds BindDelay{3};
    /// The repository id of the engine the factory is asked for.
    static constexpr const char* EngineRepositoryId = "IDL:GUIEngine:1.0";

    /// `address` is "inet:<host>:<port>".
    TmtdORBClient(std::string engineName, std::string address, TORBClientSettings settings = {},
                  IClock* clock = nullptr);
    ~TmtdORBClient() override;

    std::string ExecuteEvent(const std::string& senderClass, const std::string& senderName,
                             const std::string& senderType, const std::string& eventName,
                             const std::string& eventValues) override;
    std::string GetFile(const std::string& fileName, const std::string& fileType,
                        const std::string& path) override;
    std::string SetFile(const std::string& fileName, const std::string& fileType,
                        const std::string& path) override;
    std::string OnMessage(const std::string& messageType, const std::string& paramString) override;
    std::string GetGUIEngine(const std::string& engineName, const std::string& paramString,
                             std::string& idEngine) override;
    std::string SetGUIEngine(const std::string& engineName, const std::string& paramString,
                             const std::string& idEngine) override;
    std::string CommandGUIEngine(const std::string& engineName, const std::string& paramString,
                                 const std::string& idEngine, const std::string& command) override;
    /// True when a factory answered and gave an engine.
    bool Connect() override;

    bool Lost() const { return lost_; }

private:
    struct TImpl;
    template <typename Operation> std::string Invoke(Operation operation);

    std::string engineName_;
    std::string address_;
    TORBClientSettings settings_;
    IClock& clock_;
    std::unique_ptr<TImpl> impl_;
    bool lost_ = false;
};

} // namespace eqir
