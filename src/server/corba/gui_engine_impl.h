#pragma once
/// The servants behind the two remote interfaces: one engine object per GUI session, and the
/// factory that makes them, ends those of a closed connection and answers the monitoring
/// client. Only the CORBA library and its tests include this header.

#include "gui_engine.h"

#include "server/corba/corba_listener.h"
#include "server/corba/corba_peer.h"

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

class TServerUser;

class TFGUIEngineFactory_impl;

/// The engine object of one GUI session; it shares the session with the events running in it.
class TGUIEngine_impl : public POA_GUIEngine {
public:
    /// Makes the session through the application object; without one every call answers nothing.
    TGUIEngine_impl(TUserRegistry* registry, TApplicationLogger* serverLog,
                    TFGUIEngineFactory_impl* factory);
    /// Ends the session it still holds.
    ~TGUIEngine_impl() override;

    char* ExecuteEvent(const char* SenderClass, const char* SenderName, const char* SenderType,
                       const char* EventName, const char* EventValues) override;
    char* GetFile(const char* FileName, const char* FileType, const char* Path) override;
    char* SetFile(const char* FileName, const char* FileType, const char* Path) override;
    char* OnMessage(const char* MessageType, const char* ParamString) override;
    char* GetGUIEngine(const char* EngineName, const char* ParamString, char*& IDEngine,
                       ::GUIEngine_ptr& Engine) override;
    char* SetGUIEngine(const char* EngineName, const char* ParamString, const char* IDEngine,
                       ::GUIEngine_ptr Engine) override;
    char* CommandGUIEngine(const char* EngineName, const char* ParamString, const char* IDEngine,
                           const char* Command) override;

    /// The session, null once it has ended.
    std::shared_ptr<TServerUser> User() const;
    /// The object id of this servant in the adapter, as text (the session's transport key).
    void SetObjectKey(std::string key);

private:
    /// Runs `call` on the session; failures are logged as "<operation> Error:  <field>  <value>"
    /// (`operation`: "TGUIEngine_impl.<name>").
    /// Without a session the call answers `withoutSession`.
    template <class Call>
    char* Forward(const char* operation, const char* field, const char* value, Call call,
                  std::string_view withoutSession = {});
    void NoteConnection();
    void Log(const std::string& text) const;
    /// A call running on this object: while one runs, the session it found stays alive.
    class TRunningCall;
    /// The session an ended event leaves, kept until the calls that may still use it are done.
    void EndSession(TServerUser& user);
    /// Logs the session out at its "Client.OnDestroy" unless it was; a failure is logged.
    void LogOutAtDestroy(TServerUser& user) const;

    TUserRegistry* registry_;
    TApplicationLogger* serverLog_;
    TFGUIEngineFactory_impl* factory_;
    mutable std::mutex mutex_;
    std::shared_ptr<TServerUser> user_;
    // Calls read the session without the mutex: `live_` is user_ until the session ends; an
    // ended session moves to `ended_` and is let go by the last call running then (a call is
    // counted in `calls_` before it reads `live_`), so no call finds it freed. user_ and
    // ended_ change under mutex_. `calls_` holds kOneCall a running call, plus kEnded once the
    // session has ended.
    static constexpr int kEnded = 1;
    static constexpr int kOneCall = 2;
    std::atomic<TServerUser*> live_{nullptr};
    std::atomic<int> calls_{0};
    std::shared_ptr<TServerUser> ended_;
    std::string key_;
    std::atomic<bool> connectionNoted_{false};
};

/// The one factory object of the process.
class TFGUIEngineFactory_impl : public POA_FGUIEngineFactory {
public:
    /// `poa` is the adapter engine objects are activated in (implicit activation, system ids).
    TFGUIEngineFactory_impl(PortableServer::POA_ptr poa, TCorbaFactorySettings settings);
    ~TFGUIEngineFactory_impl() override;

    ::GUIEngine_ptr CreateInstance(const char* RepositoryId) override;
    char* GetServerUsersInfo() override;
    char* GetUserLog(const char* UserID) override;
    char* TerminateUser(const char* UserID) override;

    /// With an object: a request for the engine object `objectKey` came in on `connection`,
    /// remembered unless that object already has one. Without (empty key): `connection` is
    /// gone, and every engine object it carried is deactivated, which ends its session.
    void ConnectionChanged(const std::string& connection, const std::string& objectKey = {});
    /// Ends the objects of every remembered connection for which `alive` answers false.
    void CheckConnections(const std::function<bool(const std::string& connection)>& alive);
    /// The connections ("<local> <remote>") that made or used engine objects.
    std::vector<std::string> EngineConnections() const;
    /// The connection remembered for the object, empty when none.
    std::string ConnectionOf(const std::string& objectKey) const;

private:
    bool AdminAllowed(const char* operation);
    void Deactivate(const std::string& objectKey);
    /// Ends an engine whose session was idle too long, as "Client.OnDestroy" would, and
    /// releases its object.
    void EndIdleEngine(const std::string& objectKey);
    void Log(const std::string& text) const;

    PortableServer::POA_var poa_;
    TCorbaFactorySettings settings_;
    mutable std::mutex connectionsMutex_;
    /// Object key -> the connection that used it (looked up on every call), and back.
    std::unordered_map<std::string, std::string> connectionOf_;
    std::unordered_map<std::string, std::set<std::string>> objectsOf_;
};

/// The object id as transport-key text (upper-case hex) and back.
std::string ObjectIdText(const PortableServer::ObjectId& id);
PortableServer::ObjectId* ObjectIdFromText(const std::string& text);

} // namespace eqir
