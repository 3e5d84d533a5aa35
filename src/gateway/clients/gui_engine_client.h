#pragma once
/// The gateway's side of a form-editing application's server: the operations a GUI engine
/// calls, made by the gateway as the engine of that application. One implementation per
/// transport (SOAP, CORBA); the gateway holds clients as shared pointers.

#include <memory>
#include <string>

namespace eqir {

/// The error of an operation whose connection has gone; the client then stays lost.
inline constexpr const char* ConnectionLostText =
    "Connection to server lost. Please close and retry.";

class IGUIEngineClient {
public:
    virtual ~IGUIEngineClient() = default;

    virtual std::string ExecuteEvent(const std::string& senderClass, const std::string& senderName,
                                     const std::string& senderType, const std::string& eventName,
                                     const std::string& eventValues) = 0;
    virtual std::string GetFile(const std::string& fileName, const std::string& fileType,
                                const std::string& path) = 0;
    virtual std::string SetFile(const std::string& fileName, const std::string& fileType,
                                const std::string& path) = 0;
    virtual std::string OnMessage(const std::string& messageType,
                                  const std::string& paramString) = 0;
    /// As the engine interface: the engine's id may be given back in `idEngine`.
    virtual std::string GetGUIEngine(const std::string& engineName, const std::string& paramString,
                                     std::string& idEngine) = 0;
    virtual std::string SetGUIEngine(const std::string& engineName, const std::string& paramString,
                                     const std::string& idEngine) = 0;
    virtual std::string CommandGUIEngine(const std::string& engineName,
                                         const std::string& paramString,
                                         const std::string& idEngine,
                                         const std::string& command) = 0;
    /// Opens the channel; false when the application's server cannot be reached.
    virtual bool Connect() = 0;
};

using TGUIEngineClientPtr = std::shared_ptr<IGUIEngineClient>;

} // namespace eqir
