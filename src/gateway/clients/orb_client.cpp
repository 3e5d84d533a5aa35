/*
 * Binds a form application's engine factory over CORBA and forwards each GUI engine operation to
 * the engine that factory creates. Connect builds a corbaloc location from the "inet:" address and
 * the configured object key, retries the bind with waits on the injected clock, checks the
 * factory's repository id and asks it for an engine. Every operation then goes through Invoke,
 * which turns the engine's string answer into std::string and marks the client lost for good on
 * any CORBA exception. Connect must succeed first, since without an engine each operation fails as
 * a lost connection.
 */
#include "gateway/clients/orb_client.h"

#include "foundation/config.h"
#include "platform/clock.h"
#include "platform/exception.h"
#include "platform/sysutils.h"

#include <gui_engine.h>

#include <algorithm>
#include <cctype>

namespace eqir {
namespace {

/// The process's broker: the CORBA listener's when it runs, else one started here.
CORBA::ORB_ptr ProcessORB() {
    // ORB_init takes argc by reference, so it gets a local zero count and no argument vector.
    int argc = 0;
    return CORBA::ORB_init(argc, nullptr, "omniORB4");
}

// CORBA strings may come back null; they become empty text instead of a std::string built from a
// null pointer.
std::string Text(const char* text) {
    return text ? text : "";
}

} // namespace

// Names compare in any case, so "guiengine" selects the same id as "GUIEngine"; every other name
// falls to the plug-in factory id.
std::string FactoryRepositoryId(const std::string& engineName) {
    if (SameText(engineName, "GUIEngine"))
        return "IDL:VIVAVEVuvuzaDareruv:3.0";
    if (SameText(engineName, "PCTGUIEngine"))
        return "IDL:FPCTGUIEngineFactory:1.0";
    return "IDL:FPluginGUIEngineFactory:3.0";
}

std::string CorbaFactoryLocation(const std::string& address, const std::string& objectKey) {
    if (!StartsText("inet:", address))
        return {};
    // Strips the five characters of "inet:"; rfind below takes the last colon, so a host that
    // itself contains colons keeps them.
    const std::string hostPort = address.substr(5);
    const std::size_t colon = hostPort.rfind(':');
    // Rejects a missing colon, an empty host ("inet::61000") and an empty port ("inet:host:").
    if (colon == std::string::npos || colon == 0 || colon + 1 == hostPort.size())
        return {};
    const std::string port = hostPort.substr(colon + 1);
    if (!std::all_of(port.begin(), port.end(), [](unsigned char c) { return std::isdigit(c); }))
        return {};
    // Example: "inet:host1:61000" with key "FGUIEngineFactory" gives
    // "corbaloc::host1:61000/FGUIEngineFactory".
    return "corbaloc::" + hostPort + "/" + objectKey;
}

TORBClientSettings ReadORBClientSettings(const std::string& iniFile) {
    TORBClientSettings settings;
    settings.FactoryKey = IniReadString(iniFile, "SOAP", "CorbaFactoryKey", settings.FactoryKey);
    const std::string timeout = IniReadString(iniFile, "SOAP", "CallTimeoutSeconds", "");
    // Only an all-digit value of at most six digits above zero replaces the 60-second default; the
    // length bound keeps std::stoi within int range, and "0", "-5" or "abc" leave the default.
    if (!timeout.empty() &&
        std::all_of(timeout.begin(), timeout.end(),
                    [](unsigned char c) { return std::isdigit(c); }) &&
        timeout.size() < 7 && std::stoi(timeout) > 0)
        settings.CallTimeout = std::chrono::seconds(std::stoi(timeout));
    return settings;
}

struct TmtdORBClient::TImpl {
    CORBA::ORB_var Orb;
    FGUIEngineFactory_var Factory;
    GUIEngine_var Engine;
};

TmtdORBClient::TmtdORBClient(std::string engineName, std::string address,
                             TORBClientSettings settings, IClock* clock)
    : engineName_(std::move(engineName)), address_(std::move(address)),
      settings_(std::move(settings)), clock_(clock ? *clock : SystemClock()),
      impl_(std::make_unique<TImpl>()) {}

TmtdORBClient::~TmtdORBClient() = default;

bool TmtdORBClient::Connect() {
    try {
        impl_->Orb = ProcessORB();
        const std::string repositoryId = FactoryRepositoryId(engineName_);
        const std::string location = CorbaFactoryLocation(address_, settings_.FactoryKey);
        if (location.empty())
            return false;
        // The broker's call timeout is in milliseconds, so the default 60 seconds becomes 60000.
        const auto timeout = static_cast<CORBA::ULong>(
            std::chrono::duration_cast<std::chrono::milliseconds>(settings_.CallTimeout).count());
        CORBA::Object_var bound;
        bool isFactory = false;
        // Ends as soon as a reference is held; a system exception from resolving the location or
        // from _is_a leaves bound nil for another try.
        for (int attempt = 1; attempt <= BindAttempts && CORBA::is_nil(bound); ++attempt) {
            try {
                CORBA::Object_var object = impl_->Orb->string_to_object(location.c_str());
                omniORB::setClientCallTimeout(object, timeout);
                // The remote type check is kept with the reference, so a bound object of the wrong
                // kind ends Connect below instead of being retried.
                isFactory = object->_is_a(repositoryId.c_str());
                // _retn hands the reference from the loop's local var to bound without releasing
                // it.
                bound = object._retn();
            } catch (const CORBA::SystemException&) {
            }
            // Each failed try waits BindDelay on the injected clock, so a test clock can skip the
            // real wait.
            if (CORBA::is_nil(bound))
                clock_.SleepFor(BindDelay);
        }
        if (CORBA::is_nil(bound) || !isFactory)
            return false;
        // The factories of all engine kinds share the operations of the GUI engine's factory.
        impl_->Factory = FGUIEngineFactory::_unchecked_narrow(bound);
        // A nil engine from the factory makes Connect return false.
        impl_->Engine = impl_->Factory->CreateInstance(EngineRepositoryId);
        if (!CORBA::is_nil(impl_->Engine))
            omniORB::setClientCallTimeout(impl_->Engine, timeout);
        return !CORBA::is_nil(impl_->Engine);
    } catch (const CORBA::Exception&) {
        return false;
    }
}

template <typename Operation> std::string TmtdORBClient::Invoke(Operation operation) {
    // Once lost, every operation returns empty text without touching the broker; only the failing
    // call throws.
    if (lost_)
        return {};
    try {
        // Without a successful Connect there is no engine; raising a CORBA exception here sends
        // that case down the same lost path as a dropped connection.
        if (CORBA::is_nil(impl_->Engine))
            throw CORBA::OBJECT_NOT_EXIST();
        CORBA::String_var result = operation(impl_->Engine.in());
        return Text(result.in());
    } catch (const CORBA::Exception&) {
        lost_ = true;
        throw Exception(ConnectionLostText);
    }
}

std::string TmtdORBClient::ExecuteEvent(const std::string& senderClass,
                                        const std::string& senderName,
                                        const std::string& senderType, const std::string& eventName,
                                        const std::string& eventValues) {
    // The lambda captures the arguments by reference; Invoke calls it at once, while they are
    // still alive.
    return Invoke([&](GUIEngine_ptr engine) {
        return engine->ExecuteEvent(senderClass.c_str(), senderName.c_str(), senderType.c_str(),
                                    eventName.c_str(), eventValues.c_str());
    });
}

std::string TmtdORBClient::GetFile(const std::string& fileName, const std::string& fileType,
                                   const std::string& path) {
    return Invoke([&](GUIEngine_ptr engine) {
        return engine->GetFile(fileName.c_str(), fileType.c_str(), path.c_str());
    });
}

std::string TmtdORBClient::SetFile(const std::string& fileName, const std::string& fileType,
                                   const std::string& path) {
    return Invoke([&](GUIEngine_ptr engine) {
        return engine->SetFile(fileName.c_str(), fileType.c_str(), path.c_str());
    });
}

std::string TmtdORBClient::OnMessage(const std::string& messageType,
                                     const std::string& paramString) {
    return Invoke([&](GUIEngine_ptr engine) {
        return engine->OnMessage(messageType.c_str(), paramString.c_str());
    });
}

std::string TmtdORBClient::GetGUIEngine(const std::string& engineName,
                                        const std::string& paramString, std::string& idEngine) {
    return Invoke([&](GUIEngine_ptr engine) {
        // idEngine travels as an inout string; the engine may replace it, and the new value is
        // copied back to the caller.
        CORBA::String_var id = CORBA::string_dup(idEngine.c_str());
        // The engine reference given back alongside is released when other leaves scope; callers
        // get only the id and the result.
        GUIEngine_var other;
        CORBA::String_var result = engine->GetGUIEngine(engineName.c_str(), paramString.c_str(),
                                                        id.inout(), other.inout());
        idEngine = Text(id.in());
        // _retn passes ownership of the result string to Invoke's String_var, which frees it after
        // the copy into std::string.
        return result._retn();
    });
}

std::string TmtdORBClient::SetGUIEngine(const std::string& engineName,
                                        const std::string& paramString,
                                        const std::string& idEngine) {
    return Invoke([&](GUIEngine_ptr engine) {
        // No engine reference is passed on; the nil reference fills that parameter.
        return engine->SetGUIEngine(engineName.c_str(), paramString.c_str(), idEngine.c_str(),
                                    GUIEngine::_nil());
    });
}

std::string TmtdORBClient::CommandGUIEngine(const std::string& engineName,
                                            const std::string& paramString,
                                            const std::string& idEngine,
                                            const std::string& command) {
    return Invoke([&](GUIEngine_ptr engine) {
        return engine->CommandGUIEngine(engineName.c_str(), paramString.c_str(), idEngine.c_str(),
                                        command.c_str());
    });
}

} // namespace eqir
