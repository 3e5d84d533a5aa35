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
#include <string>
#include <string_view>
#include <unordered_map>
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

    /// Holds each request to the bound of its session (larger with a login); one past it is
    /// answered with the box naming the bound, and its connection stays.
    CORBA::Boolean _dispatch(omniCallHandle& handle) override;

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
    /// The connection ("<local>", "<remote>") of the last call noted with the factory: most
    /// calls come on it, and are not noted again.
    std::mutex notedMutex_;
    std::string notedLocal_, notedRemote_;
};

/// The one factory object of the process.
class TFGUIEngineFactory_impl : public POA_FGUIEngineFactory {
public:
    /// `poa` is the adapter engine objects are activated in (implicit activation, system ids).
    TFGUIEngineFactory_impl(PortableServer::POA_ptr poa, TCorbaFactorySettings settings);
    ~TFGUIEngineFactory_impl() override;

    /// Every request to the factory comes before a login: one past that bound is refused.
    CORBA::Boolean _dispatch(omniCallHandle& handle) override;

    ::GUIEngine_ptr CreateInstance(const char* RepositoryId) override;
    char* GetServerUsersInfo() override;
    char* GetUserLog(const char* UserID) override;
    char* TerminateUser(const char* UserID) override;

    /// With an object: a request for the engine object `objectKey` came in on `connection`,
    /// which is remembered beside the object's other connections. Without (empty key):
    /// `connection` is gone and is forgotten; an engine object left without any connection is
    /// deactivated, which ends its session. A broker may move an engine's calls to another
    /// connection and close the first one: the engine lives while one of them is open.
    void ConnectionChanged(const std::string& connection, const std::string& objectKey = {});
    /// Forgets every remembered connection for which `alive` answers false, as above.
    void CheckConnections(const std::function<bool(const std::string& connection)>& alive);
    /// The connections ("<local> <remote>") that made or used engine objects.
    std::vector<std::string> EngineConnections() const;
    /// A connection remembered for the object, empty when none.
    std::string ConnectionOf(const std::string& objectKey) const;
    /// The connections remembered for the object.
    std::vector<std::string> ConnectionsOf(const std::string& objectKey) const;
    /// The engine's reference as handed out on the current request: naming the configured
    /// address, or else the address the request reached (so the engine's calls can share the
    /// connection it already has); as the adapter made it when neither is known.
    CORBA::Object_ptr EngineReference(CORBA::Object_ptr made) const;

private:
    bool AdminAllowed(const char* operation);
    /// Releases the object; `why` (after "ended") is logged with its session's id when given.
    void Deactivate(const std::string& objectKey, const std::string& why = {});
    /// "Session <id> ended <why>" for the object's session, if it still has one.
    void LogEngineEnd(const PortableServer::ObjectId& id, const std::string& why) const;
    /// Ends an engine whose session was idle too long, as "Client.OnDestroy" would, and
    /// releases its object.
    void EndIdleEngine(const std::string& objectKey);
    void Log(const std::string& text) const;

    PortableServer::POA_var poa_;
    TCorbaFactorySettings settings_;
    mutable std::mutex connectionsMutex_;
    /// Object key -> the connections that carried its calls, and back.
    std::unordered_map<std::string, std::set<std::string>> connectionOf_;
    std::unordered_map<std::string, std::set<std::string>> objectsOf_;
};

/// The object id as transport-key text (upper-case hex) and back.
std::string ObjectIdText(const PortableServer::ObjectId& id);
PortableServer::ObjectId* ObjectIdFromText(const std::string& text);

} // namespace eqir
