/*
 * Implements the CORBA servants for GUI engine sessions and the factory that makes them.
 * CreateInstance builds a TGUIEngine_impl, which registers a TServerUser for the calling host,
 * activates it and hands out a reference whose host is rewritten to the published address. Each
 * engine call passes through Forward, which records the engine's connection with the factory,
 * counts the running call and runs the session's method; Dup then fits the answer to the peer's
 * code set. The factory keeps two maps, object key to connections and connection to object keys,
 * and deactivates an engine once its last connection is gone. Idle ends, TerminateUser and
 * "Client.OnDestroy" also end sessions, and object ids travel as hex text.
 */
#include "server/corba/gui_engine_impl.h"

#include "foundation/base64.h"
#include "foundation/logger.h"
#include "foundation/secret_mask.h"
#include "platform/boundary.h"
#include "platform/exception.h"
#include "platform/string_list.h"
#include "platform/sysutils.h"
#include "server/corba/corba_message_bound.h"
#include "server/session/server_user.h"
#include "server/session/session_end.h"
#include "server/session/user_registry.h"
#include "server/soap/soap_session.h"

#include <omniORB4/callHandle.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>

namespace eqir {
namespace {

// CreateInstance builds an engine only for exactly this repository id; any other id is answered
// with a nil reference.
constexpr const char* EngineRepositoryId = "IDL:GUIEngine:1.0";
/// Why an engine left without connections ended, after "Session <id> ended".
constexpr const char* kEndedByConnections = "when every connection of its GUI engine had closed";

/// The answer as the broker can send it to the current peer.
char* Dup(const std::string& text) {
    // A peer without a negotiated code set gets the text fitted to the legacy code page, with
    // missing characters turned into "?". Any other peer gets the UTF-8 bytes unchanged.
    if (!CurrentCorbaPeer().CodeSetNegotiated)
        return CORBA::string_dup(FitLegacyCodeSet(text).c_str());
    // Its length is known: no second pass to find the end.
    char* copy = CORBA::string_alloc(static_cast<CORBA::ULong>(text.size()));
    // string_alloc(n) reserves n characters plus the terminator, so copying size()+1 bytes also
    // brings the nul along.
    std::memcpy(copy, text.c_str(), text.size() + 1);
    return copy;
}

// A null argument becomes an empty string, so the session methods never see a null pointer.
std::string Text(const char* s) {
    return s ? std::string(s) : std::string();
}

/// The argument as it came, without a copy (the broker keeps it until the call returns).
std::string_view View(const char* s) {
    return s ? std::string_view(s) : std::string_view();
}

bool EndsWithText(std::string_view text, std::string_view tail) {
    // Compares the last tail.size() characters with SameText; a text shorter than the tail never
    // matches.
    return text.size() >= tail.size() && SameText(text.substr(text.size() - tail.size()), tail);
}

/// The events a session that has logged out still gets: its end and the screens' ends.
bool PassesAfterLogout(std::string_view eventName) {
    // "Client.OnDestroy" itself passes, and so does any "<screen>_OnDestroy": "Main_OnDestroy"
    // passes, while "Main_OnShow" does not.
    return SameText(eventName, "Client.OnDestroy") || EndsWithText(eventName, "_OnDestroy");
}

// The view is valid only until the request ends, so it is copied for the registry, which keeps the
// host.
std::string CurrentPeerHost() {
    return std::string(CurrentCorbaPeerHost());
}

std::string ErrorText(const std::exception& e) {
    return e.what();
}

// Falls back to a fixed text when the exception gives no name.
std::string ErrorText(const CORBA::Exception& e) {
    const char* name = e._name();
    return name ? name : "CORBA exception";
}

/// Runs the body of a remote call. A failure no handler took (no memory, an engine's own
/// exception) is logged and answered as the broker's own exception: the call fails, the
/// connection and the process go on.
template <class Body> auto ServantCall(const char* where, Body&& body) -> decltype(body()) {
    // CORBA exceptions reach the broker unchanged. Anything else is reported first and then
    // rethrown inside a nested try, so that bad_alloc becomes NO_MEMORY and the rest become
    // INTERNAL. Both are marked COMPLETED_MAYBE because the body may have partly run.
    try {
        return body();
    } catch (const CORBA::Exception&) {
        throw;
    } catch (...) {
        ReportUncaught(where);
        try {
            throw;
        } catch (const std::bad_alloc&) {
            throw CORBA::NO_MEMORY(0, CORBA::COMPLETED_MAYBE);
        } catch (...) {
            throw CORBA::INTERNAL(0, CORBA::COMPLETED_MAYBE);
        }
    }
}

/// Operations whose reply is one string and nothing more: past its bound such a request is
/// answered with the box, the others with the broker's MARSHAL.
bool AnswersOneString(const char* operation) {
    // Names are compared exactly, with case. GetGUIEngine is not listed because it also has out
    // parameters, so past its bound it is refused with MARSHAL.
    for (const char* name :
         {"ExecuteEvent", "GetFile", "SetFile", "OnMessage", "SetGUIEngine", "CommandGUIEngine"})
        if (std::strcmp(operation, name) == 0)
            return true;
    return false;
}

[[noreturn]] void RefusePastBound() {
    // The minor code tells the client that the server's size limit was exceeded. COMPLETED_NO
    // because nothing of the operation ran.
    throw CORBA::MARSHAL(omni::MARSHAL_MessageSizeExceedLimitOnServer, CORBA::COMPLETED_NO);
}

} // namespace

// ---- TGUIEngine_impl ----

TGUIEngine_impl::TGUIEngine_impl(TUserRegistry* registry, TApplicationLogger* serverLog,
                                 TFGUIEngineFactory_impl* factory)
    : registry_(registry), serverLog_(serverLog), factory_(factory) {
    // AddUser may throw ESessionLimit, which CreateInstance catches before anything else exists.
    // live_ publishes the raw pointer with release ordering, so Forward can read it without mutex_
    // and still see a fully built session.
    if (registry_) {
        user_ = registry_->AddUser(CurrentPeerHost());
        live_.store(user_.get(), std::memory_order_release);
    }
}

TGUIEngine_impl::~TGUIEngine_impl() {
    // Both shared pointers are taken out under the lock and released outside it, so the session's
    // own teardown never runs while mutex_ is held.
    std::shared_ptr<TServerUser> user;
    std::shared_ptr<TServerUser> ended; // none runs now: an ended session goes with its object
    {
        std::lock_guard<std::mutex> lock(mutex_);
        live_.store(nullptr, std::memory_order_release);
        user.swap(user_);
        ended.swap(ended_);
    }
    // Nothing more to do once user_ is empty: either there was no registry, or EndSession already
    // removed and logged out the session. In that case only `ended` is dropped here.
    if (!user)
        return;
    // A logout failure is logged and swallowed here, so nothing leaves the destructor.
    try {
        if (registry_)
            registry_->RemoveUser(*user);
        user->EnsureLoggedOut();
    } catch (const std::exception& e) {
        RunBounded("TGUIEngine_impl.Destroy",
                   [&] { Log("TGUIEngine_impl.Destroy Error: \r\n" + ErrorText(e) + "\r\n"); });
    } catch (...) {
        ReportUncaught("TGUIEngine_impl.Destroy");
    }
}

// A request to a logged-in session is marked through AllowLoggedInCorbaRequest before any bound is
// read.
CORBA::Boolean TGUIEngine_impl::_dispatch(omniCallHandle& handle) {
    if (const std::shared_ptr<TServerUser> user = User(); user && user->IsLoggedIn.load())
        AllowLoggedInCorbaRequest();
    const char* operation = handle.operation_name();
    // A nonzero value means the request is already known to be over its bound. Otherwise it is
    // dispatched normally. A MARSHAL raised while unmarshalling is mapped to a bound by
    // CorbaRequestFailedAtBound, and if that mapping gives zero the MARSHAL had another cause and
    // is rethrown as it was.
    std::size_t bound = CorbaRequestOverBound();
    if (bound == 0) {
        try {
            return POA_GUIEngine::_dispatch(handle);
        } catch (const CORBA::MARSHAL& e) {
            bound = CorbaRequestFailedAtBound(e.minor());
            if (bound == 0)
                throw;
        }
    }
    // Only the one-string operations get the size text as their reply; every other operation fails
    // with MARSHAL.
    if (!AnswersOneString(operation))
        RefusePastBound();
    const std::string text = CorbaMessageTooLargeText(bound);
    // A person's file refused is logged; requests before a login come from anybody.
    if (bound >= kCorbaMessageLoggedIn)
        Log(std::string("TGUIEngine_impl.") + operation + " refused: " + text);
    // Returning true tells the broker that the operation was handled: the text is the whole reply.
    AnswerCorbaRequestWithText(text);
    return true;
}

// The caller gets its own shared reference, so the session stays alive while it is used even if
// EndSession moves user_ away meanwhile. It is null after EndSession, after destruction, or when
// there is no registry.
std::shared_ptr<TServerUser> TGUIEngine_impl::User() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return user_;
}

// Set by CreateInstance just after activation. Until then NoteConnection finds an empty key and
// records nothing.
void TGUIEngine_impl::SetObjectKey(std::string key) {
    std::lock_guard<std::mutex> lock(mutex_);
    key_ = std::move(key);
}

// An in-process call, or an engine without a factory, notes no connection.
void TGUIEngine_impl::NoteConnection() {
    const TCorbaPeer& peer = CurrentCorbaPeer();
    if (!factory_ || peer.Empty())
        return;
    std::string key;
    {
        std::lock_guard<std::mutex> lock(notedMutex_);
        // The factory's maps are touched only when calls arrive on a connection other than the
        // last one noted. notedMutex_ is always taken before mutex_.
        if (peer.Local == notedLocal_ && peer.Remote == notedRemote_)
            return;
        {
            std::lock_guard<std::mutex> keyLock(mutex_);
            key = key_;
        }
        // With no key yet, the noted ends are left unchanged, so a later call on the same
        // connection tries again.
        if (key.empty())
            return;
        notedLocal_ = peer.Local;
        notedRemote_ = peer.Remote;
    }
    // Called after both locks are released; the factory takes connectionsMutex_ itself.
    factory_->ConnectionChanged(peer.Key(), key);
}

void TGUIEngine_impl::Log(const std::string& text) const {
    if (serverLog_)
        serverLog_->Log(1, text);
}

// Counts a call for as long as it runs on the session. It shares one word, calls_, with the kEnded
// mark that EndSession sets.
class TGUIEngine_impl::TRunningCall {
public:
    explicit TRunningCall(TGUIEngine_impl& engine) : engine_(engine) {
        // Counted before Forward reads live_, so a session ended after that read stays alive in
        // ended_ until this call finishes.
        engine_.calls_.fetch_add(kOneCall, std::memory_order_acq_rel);
    }
    ~TRunningCall() {
        // The count and the end mark are one word: "last call" and "ended" are read at once. A
        // mark read after the count could be a later end's, while a call that started in
        // between still runs on the session.
        if (engine_.calls_.fetch_sub(kOneCall, std::memory_order_acq_rel) != kOneCall + kEnded)
            return;
        // The last call running since the session ended: a call that starts now finds none.
        std::shared_ptr<TServerUser> last;
        {
            // Only the call that takes the count from one to zero while the end mark is set gets
            // here. The session is moved out under the lock and destroyed when `last` leaves
            // scope, after the lock is released.
            std::lock_guard<std::mutex> lock(engine_.mutex_);
            last.swap(engine_.ended_);
        }
    }
    TRunningCall(const TRunningCall&) = delete;
    TRunningCall& operator=(const TRunningCall&) = delete;

private:
    TGUIEngine_impl& engine_;
};

// A logout failure is only logged, so ExecuteEvent still goes on to remove and end the session.
void TGUIEngine_impl::LogOutAtDestroy(TServerUser& user) const {
    try {
        user.EnsureLoggedOut(); // "Client.OnClientDone" may have done it
    } catch (const std::exception& e) {
        Log("TGUIEngine_impl.ExecuteEvent Error:  EventName  Client.OnDestroy  \r\n" +
            ErrorText(e) + "\r\n");
    }
}

// Acts only on the current session. A second call for the same user, or one after destruction,
// does nothing.
void TGUIEngine_impl::EndSession(TServerUser& user) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (user_.get() != &user)
        return;
    live_.store(nullptr, std::memory_order_release);
    // The session moves to ended_ rather than being dropped, because running calls may still hold
    // the raw pointer they read from live_.
    ended_ = std::move(user_);
    calls_.fetch_or(kEnded, std::memory_order_acq_rel); // the ending call is counted: not last
}

template <class Call>
char* TGUIEngine_impl::Forward(const char* operation, const char* field, const char* value,
                               Call call, std::string_view withoutSession) {
    // The order is fixed: note the connection, count the call, then read live_. Reading live_
    // before counting would let the session die under the call.
    return ServantCall(operation, [&] {
        NoteConnection();
        std::string result;
        const TRunningCall running(*this);
        TServerUser* const user = live_.load(std::memory_order_acquire);
        // Without a live session (ended, or no registry), the call answers withoutSession and the
        // session method is never run.
        if (!user)
            return Dup(std::string(withoutSession));
        // A std::exception from the session method is logged with the field's value masked, and
        // the call still answers with whatever result holds. Any other exception goes on to
        // ServantCall.
        try {
            call(*user, result);
        } catch (const std::exception& e) {
            Log(std::string(operation) + " Error:  " + field + "  " +
                MaskSecretValues(Text(value)) + "  \r\n" + ErrorText(e) + "\r\n");
        }
        return Dup(result);
    });
}

char* TGUIEngine_impl::ExecuteEvent(const char* /*SenderClass*/, const char* /*SenderName*/,
                                    const char* /*SenderType*/, const char* EventName,
                                    const char* EventValues) {
    // The view stays valid for the whole call because the broker keeps the argument until the call
    // returns.
    const std::string_view eventName = View(EventName);
    return Forward(
        "TGUIEngine_impl.ExecuteEvent", "EventName", EventName,
        [&](TServerUser& user, std::string& result) {
            {
                // The check and the event under one hold of the session's lock.
                const auto guard = user.Guard();
                // A closing session gets EmptyAnswer for every event except its own end and its
                // screens' ends.
                if (user.IsClosing && !PassesAfterLogout(eventName))
                    result = EmptyAnswer;
                else
                    result = user.IExecuteEvent(guard, eventName, View(EventValues),
                                                CurrentCorbaPeerHost());
                // The logout runs inside the same guard as the destroy event, so no other event
                // runs on the session in between.
                if (SameText(eventName, "Client.OnDestroy"))
                    LogOutAtDestroy(user);
            }
            // Removal and EndSession run only after the session's guard is released. EndSession
            // takes mutex_, which is never taken under the user's guard here.
            if (SameText(eventName, "Client.OnDestroy")) {
                if (registry_)
                    registry_->RemoveUser(user);
                EndSession(user);
            }
        },
        EmptyAnswer);
}

char* TGUIEngine_impl::GetFile(const char* FileName, const char* FileType, const char* Path) {
    return Forward("TGUIEngine_impl.GetFile", "FileName", FileName,
                   [&](TServerUser& user, std::string& result) {
                       result = user.IGetFile(Text(FileName), Text(FileType), Text(Path));
                   });
}

char* TGUIEngine_impl::SetFile(const char* FileName, const char* FileType, const char* Path) {
    // The GUI engine sends the file's data (Base64) in FileName: a failure logs its size only.
    const std::string size = "<" + std::to_string(Text(FileName).size()) + " bytes>";
    return Forward("TGUIEngine_impl.SetFile", "FileName", size.c_str(),
                   [&](TServerUser& user, std::string& result) {
                       result = user.ISetFile(Text(FileName), Text(FileType), Text(Path));
                   });
}

char* TGUIEngine_impl::OnMessage(const char* MessageType, const char* ParamString) {
    return Forward("TGUIEngine_impl.OnMessage", "ParamString", ParamString,
                   [&](TServerUser& user, std::string& result) {
                       result = user.IOnMessage(Text(MessageType), Text(ParamString));
                   });
}

char* TGUIEngine_impl::CommandGUIEngine(const char* EngineName, const char* ParamString,
                                        const char* IDEngine, const char* Command) {
    return Forward("TGUIEngine_impl.CommandGUIEngine", "Command", Command,
                   [&](TServerUser& user, std::string& result) {
                       result = user.ICommandGUIEngine(Text(EngineName), Text(ParamString),
                                                       Text(IDEngine), Text(Command));
                   });
}

char* TGUIEngine_impl::GetGUIEngine(const char*, const char* ParamString, char*&,
                                    ::GUIEngine_ptr& Engine) {
    // The out reference is released and set to nil first, so a failure answers nil. Without a
    // factory the servant's own reference is returned as it is; with one, it is returned with its
    // host rewritten.
    return ServantCall("TGUIEngine_impl.GetGUIEngine", [&] {
        NoteConnection();
        CORBA::release(Engine);
        Engine = ::GUIEngine::_nil();
        try {
            ::GUIEngine_var self = _this();
            if (factory_) {
                CORBA::Object_var named = factory_->EngineReference(self);
                Engine = ::GUIEngine::_narrow(named);
            } else {
                Engine = self._retn();
            }
        } catch (const CORBA::Exception& e) {
            Log("TGUIEngine_impl.GetGUIEngine Error:  ParamString  " +
                MaskSecretValues(Text(ParamString)) + "  \r\n" + ErrorText(e) + "\r\n");
        }
        // The string result is always empty; the reference travels in the out parameter.
        return Dup("");
    });
}

char* TGUIEngine_impl::SetGUIEngine(const char*, const char*, const char*, ::GUIEngine_ptr) {
    // Answers an empty string whatever it is given.
    return Dup("");
}

// ---- TFGUIEngineFactory_impl ----

TFGUIEngineFactory_impl::TFGUIEngineFactory_impl(PortableServer::POA_ptr poa,
                                                 TCorbaFactorySettings settings)
    : poa_(PortableServer::POA::_duplicate(poa)), settings_(std::move(settings)) {}

TFGUIEngineFactory_impl::~TFGUIEngineFactory_impl() = default;

void TFGUIEngineFactory_impl::Log(const std::string& text) const {
    if (settings_.ServerLog)
        settings_.ServerLog->Log(1, text);
}

CORBA::Boolean TFGUIEngineFactory_impl::_dispatch(omniCallHandle& handle) {
    // No factory operation has a one-string reply, so any request over its bound is refused before
    // dispatch.
    if (CorbaRequestOverBound() != 0)
        RefusePastBound();
    return POA_FGUIEngineFactory::_dispatch(handle);
}

::GUIEngine_ptr TFGUIEngineFactory_impl::CreateInstance(const char* RepositoryId) {
    return ServantCall("TFGUIEngineFactory_impl.CreateInstance", [&] {
        if (Text(RepositoryId) != EngineRepositoryId)
            return ::GUIEngine::_nil();
        // The adapter shares the servant by the broker's reference count; ours ends with `owner`.
        TGUIEngine_impl* servant = nullptr;
        try {
            // The constructor registers the session, so a session limit stops the request here.
            servant = new TGUIEngine_impl(settings_.Registry, settings_.ServerLog, this);
        } catch (const ESessionLimit& e) {
            // A flood is refused by the thousand: below the detail level, one count a minute.
            if (!settings_.Registry || !settings_.Registry->CountRefusedSession())
                Log("TFGUIEngineFactory_impl.CreateInstance refused: " + std::string(e.what()));
            return ::GUIEngine::_nil(); // nothing was made
        }
        // If activation below throws, owner still releases the servant, so nothing leaks.
        PortableServer::ServantBase_var owner = servant;
        CORBA::Object_var object = poa_->servant_to_reference(servant);
        PortableServer::ObjectId_var id = poa_->reference_to_id(object);
        // The key is the object id in hex; SetObjectKey, the session's SOAPSessionID and both
        // connection maps all use it.
        const std::string key = ObjectIdText(id.in());
        servant->SetObjectKey(key);
        if (const std::shared_ptr<TServerUser> user = servant->User()) {
            auto guard = user->Guard();
            // A CORBA session's transport key is its object id; only a SOAP session is marked so.
            user->SOAPSessionID = key;
            user->IsSOAPSession = false;
            // When the registry ends the session for idleness, the callback ends its engine
            // through the factory by key. The callback captures this factory.
            user->EndIdle = [this, key](TServerUser&, const TSessionEnd&) { EndIdleEngine(key); };
        }
        // The engine's calls will come on the connection that asked for it, or on one more
        // that its broker opens.
        const TCorbaPeer peer = CurrentCorbaPeer();
        // An in-process creation records no connection; the engine's first remote call records one
        // through NoteConnection.
        if (!peer.Empty())
            ConnectionChanged(peer.Key(), key);
        CORBA::Object_var named = EngineReference(object);
        return ::GUIEngine::_narrow(named);
    });
}

CORBA::Object_ptr TFGUIEngineFactory_impl::EngineReference(CORBA::Object_ptr made) const {
    std::string host = settings_.EngineAddress;
    if (host.empty())
        host = CanonicalAddress(CorbaAddressHost(CurrentCorbaPeer().Local));
    if (host.empty())
        return CORBA::Object::_duplicate(made);
    // The adapter names the address it publishes (the machine's): the profiles are made
    // again with the host replaced, everything else (key, code sets) as they were.
    omniIOR* ior = made->_PR_getobj()->_getIOR();
    // The profiles are copied, and so is the repository id, before the IOR is released.
    auto* profiles = new IOP::TaggedProfileList(ior->iopProfiles());
    CORBA::String_var repositoryId = CORBA::string_dup(ior->repositoryID());
    ior->release();
    for (CORBA::ULong i = 0; i < profiles->length(); ++i) {
        IOP::TaggedProfile& profile = (*profiles)[i];
        // Only IIOP profiles have a host to replace; any other profile is kept unchanged.
        if (profile.tag != IOP::TAG_INTERNET_IOP)
            continue;
        IIOP::ProfileBody body;
        IIOP::unmarshalProfile(profile, body);
        body.address.host = CORBA::string_dup(host.c_str());
        IOP::TaggedProfile named;
        IIOP::encodeProfile(body, named);
        profile = named;
    }
    // The new IOR is given the copied profiles and the repository id, which passes to it through
    // _retn.
    omniIOR* namedIor = new omniIOR(repositoryId._retn(), profiles);
    omniObjRef* ref = omni::createObjRef(::GUIEngine::_PD_repoId, namedIor, false);
    // If no object reference can be made from the rewritten IOR, the unchanged one is returned
    // instead.
    if (!ref)
        return CORBA::Object::_duplicate(made);
    return static_cast<CORBA::Object_ptr>(ref->_ptrToObjRef(CORBA::Object::_PD_repoId));
}

bool TFGUIEngineFactory_impl::AdminAllowed(const char* operation) {
    // settings_.PeerHost, when set, takes the place of the current peer's host.
    const std::string host = settings_.PeerHost ? settings_.PeerHost() : CurrentPeerHost();
    if (host.empty() || IsLocalAddress(host))
        return true; // an in-process call, or this machine
    const std::string canonical = CanonicalAddress(host);
    for (const std::string& allowed : settings_.AdminPeers)
        if (CanonicalAddress(Trim(allowed)) == canonical)
            return true;
    Log(std::string("TFGUIEngineFactory_impl.") + operation + " refused to " + host);
    return false;
}

char* TFGUIEngineFactory_impl::GetServerUsersInfo() {
    return ServantCall("TFGUIEngineFactory_impl.GetServerUsersInfo", [&] {
        if (!AdminAllowed("GetServerUsersInfo") || !settings_.Registry)
            return Dup("");
        TStringList items;
        // Each session yields UserID=, UserInfo= (Base64), ConnState=Active when a connection is
        // remembered and it is not a SOAP session, and finally USER_INFO_END. All of these are
        // joined by CommaText.
        for (const std::shared_ptr<TServerUser>& user : settings_.Registry->Users()) {
            std::string id, info, key;
            bool soap;
            {
                // The fields are copied under the session's guard, and ConnectionOf is called
                // after it is released.
                auto guard = user->Guard();
                id = user->UserID;
                info = user->GetUserInfo();
                key = user->SOAPSessionID;
                soap = user->IsSOAPSession;
            }
            items.Add("UserID=" + id);
            items.Add("UserInfo=" + EncodeStringBase64(info));
            // A remembered connection is one the watch has found alive.
            if (!soap && !ConnectionOf(key).empty())
                items.Add("ConnState=Active");
            items.Add("USER_INFO_END");
        }
        return Dup(items.CommaText());
    });
}

char* TFGUIEngineFactory_impl::GetUserLog(const char* UserID) {
    return ServantCall("TFGUIEngineFactory_impl.GetUserLog", [&] {
        if (!AdminAllowed("GetUserLog") || !settings_.Registry)
            return Dup("");
        const std::string id = Text(UserID);
        std::string fileName;
        // "-1" selects the server's own log file instead of a session's.
        if (id == "-1") {
            if (settings_.ServerLog)
                fileName = settings_.ServerLog->FileName();
        } else if (const std::shared_ptr<TServerUser> user = settings_.Registry->FindUser(id)) {
            fileName = user->GetLogFileName();
        }
        if (fileName.empty())
            return Dup("");
        std::ifstream in(fileName, std::ios::binary);
        // An unreadable file fails the call with PERSIST_STORE, which ServantCall passes on
        // unchanged.
        if (!in)
            throw CORBA::PERSIST_STORE(0, CORBA::COMPLETED_NO);
        // Secrets never reach these files: event values and answers are masked when written.
        std::string joined, line;
        bool first = true;
        // A trailing "\r" is dropped from each line before the lines are joined with "\r\n", so LF
        // and CRLF files give the same text, with no line break at the end.
        while (std::getline(in, line)) {
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            if (!first)
                joined += "\r\n";
            joined += line;
            first = false;
        }
        return Dup(EncodeStringBase64(joined));
    });
}

char* TFGUIEngineFactory_impl::TerminateUser(const char* UserID) {
    return ServantCall("TFGUIEngineFactory_impl.TerminateUser", [&] {
        const std::string id = Text(UserID);
        const std::string notFound = "User " + id + " is not found";
        // A refused caller gets the same answer as for an unknown user.
        if (!AdminAllowed("TerminateUser") || !settings_.Registry)
            return Dup(notFound);
        try {
            const std::shared_ptr<TServerUser> user = settings_.Registry->FindUser(id);
            if (!user)
                return Dup(notFound);
            std::string key;
            bool soap;
            {
                auto guard = user->Guard();
                key = user->SOAPSessionID;
                soap = user->IsSOAPSession;
            }
            // A SOAP session is removed from the SOAP list with the Terminated reason. A CORBA
            // session's engine is deactivated by key, and its end is logged with that reason.
            if (soap) {
                if (!settings_.SOAPSessions)
                    throw eqir::Exception("There is no SOAP session list");
                const TSessionEnd why{TSessionEndReason::Terminated, {}, false};
                settings_.SOAPSessions->Remove(key, &why);
            } else {
                Deactivate(key, SessionEndWhy({TSessionEndReason::Terminated}));
            }
        } catch (const std::exception& e) {
            Log("TFGUIEngineFactory_impl.TerminateUser Error: \r\n" + ErrorText(e) + "\r\n");
        } catch (const CORBA::Exception& e) {
            Log("TFGUIEngineFactory_impl.TerminateUser Error: \r\n" + ErrorText(e) + "\r\n");
        }
        // Once the session is found, the call answers an empty string whether ending it worked or
        // not; failures appear only in the log.
        return Dup("");
    });
}

void TFGUIEngineFactory_impl::EndIdleEngine(const std::string& objectKey) {
    try {
        // id_to_servant throws a CORBA exception when the object is no longer active; that is
        // caught below.
        PortableServer::ObjectId_var id = ObjectIdFromText(objectKey);
        PortableServer::ServantBase_var held = poa_->id_to_servant(id.in());
        if (auto* engine = dynamic_cast<TGUIEngine_impl*>(held.in())) {
            // "Client.OnDestroy" runs as an ordinary engine call, so it logs the session out,
            // removes it from the registry and ends it before deactivation.
            CORBA::String_var answer =
                engine->ExecuteEvent("", "", "", "Client.OnDestroy", EmptyAnswer.data());
        }
        Deactivate(objectKey);
    } catch (const CORBA::Exception& e) {
        Log("TFGUIEngineFactory_impl.EndIdleEngine Error: \r\n" + ErrorText(e) + "\r\n");
    }
}

// Both maps are pruned under connectionsMutex_, and a connection left with no engines is dropped
// entirely.
void TFGUIEngineFactory_impl::Deactivate(const std::string& objectKey, const std::string& why) {
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        if (auto it = connectionOf_.find(objectKey); it != connectionOf_.end()) {
            for (const std::string& connection : it->second)
                if (auto objects = objectsOf_.find(connection); objects != objectsOf_.end()) {
                    objects->second.erase(objectKey);
                    if (objects->second.empty())
                        objectsOf_.erase(objects);
                }
            connectionOf_.erase(it);
        }
    }
    PortableServer::ObjectId_var id = ObjectIdFromText(objectKey);
    // An empty why logs no end line.
    if (!why.empty())
        LogEngineEnd(id.in(), why);
    // Releasing the adapter's hold frees the servant once its running calls end, and with it
    // the session.
    poa_->deactivate_object(id.in());
}

void TFGUIEngineFactory_impl::LogEngineEnd(const PortableServer::ObjectId& id,
                                           const std::string& why) const {
    std::shared_ptr<TServerUser> user;
    try {
        // The servant is looked up before deactivate_object, while it is still active.
        PortableServer::ServantBase_var held = poa_->id_to_servant(id);
        if (auto* engine = dynamic_cast<TGUIEngine_impl*>(held.in()))
            user = engine->User();
    } catch (const CORBA::Exception&) {
        return; // gone already: its end was logged then
    }
    if (!user || !settings_.ServerLog)
        return;
    std::string userId;
    bool hadLogin;
    {
        auto guard = user->Guard();
        userId = user->UserID;
        hadLogin = user->HadLogin();
    }
    // Sessions without a login come and go by the thousand under a flood: a detail then.
    settings_.ServerLog->Log(hadLogin ? 1 : 3, "Session " + userId + " ended " + why);
}

void TFGUIEngineFactory_impl::ConnectionChanged(const std::string& connection,
                                                const std::string& objectKey) {
    // With a key, the connection is recorded on both sides: an engine may have several
    // connections, and a connection several engines.
    if (!objectKey.empty()) {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        connectionOf_[objectKey].insert(connection);
        objectsOf_[connection].insert(objectKey);
        return;
    }
    // The objects this connection was the last one of.
    std::vector<std::string> orphans;
    {
        // With an empty key, the connection has closed. It is taken out of every engine's set, and
        // the engines left with none are collected. If engine A was on c1 and c2, losing c1 leaves
        // A on c2, and losing c2 then makes A an orphan.
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        const auto objects = objectsOf_.find(connection);
        if (objects == objectsOf_.end())
            return;
        for (const std::string& key : objects->second) {
            const auto connections = connectionOf_.find(key);
            if (connections == connectionOf_.end())
                continue;
            connections->second.erase(connection);
            if (connections->second.empty()) {
                connectionOf_.erase(connections);
                orphans.push_back(key);
            }
        }
        objectsOf_.erase(objects);
    }
    // Orphans are deactivated after the lock is released, because Deactivate takes
    // connectionsMutex_ again.
    for (const std::string& key : orphans) {
        try {
            Deactivate(key, kEndedByConnections);
        } catch (const CORBA::Exception&) {
            // Already gone (ended by TerminateUser or "Client.OnDestroy" and released).
        }
    }
}

void TFGUIEngineFactory_impl::CheckConnections(
    const std::function<bool(const std::string& connection)>& alive) {
    // The connections are copied under the lock and alive is called without it, so alive may be
    // slow or call back into the factory.
    std::vector<std::string> seen;
    {
        std::lock_guard<std::mutex> lock(connectionsMutex_);
        for (const auto& [connection, objects] : objectsOf_)
            seen.push_back(connection);
    }
    for (const std::string& connection : seen)
        if (!alive(connection))
            ConnectionChanged(connection);
}

std::vector<std::string> TFGUIEngineFactory_impl::EngineConnections() const {
    std::vector<std::string> connections;
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    for (const auto& [connection, objects] : objectsOf_)
        connections.push_back(connection);
    return connections;
}

std::string TFGUIEngineFactory_impl::ConnectionOf(const std::string& objectKey) const {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto it = connectionOf_.find(objectKey);
    // Gives one of the engine's connections, the first in the set's order, or an empty string when
    // none is remembered.
    return it == connectionOf_.end() || it->second.empty() ? std::string() : *it->second.begin();
}

std::vector<std::string>
TFGUIEngineFactory_impl::ConnectionsOf(const std::string& objectKey) const {
    std::lock_guard<std::mutex> lock(connectionsMutex_);
    auto it = connectionOf_.find(objectKey);
    return it == connectionOf_.end()
               ? std::vector<std::string>()
               : std::vector<std::string>(it->second.begin(), it->second.end());
}

// Each octet becomes two uppercase hex digits, so octets 0x01 and 0xAB give "01AB".
std::string ObjectIdText(const PortableServer::ObjectId& id) {
    std::string text;
    char hex[3];
    for (CORBA::ULong i = 0; i < id.length(); ++i) {
        std::snprintf(hex, sizeof hex, "%02X", static_cast<unsigned>(id[i]));
        text += hex;
    }
    return text;
}

// The reverse of ObjectIdText: "01AB" gives octets 0x01 and 0xAB. A trailing odd character is
// ignored, and a pair that does not parse becomes 0. The caller takes ownership of the returned
// id.
PortableServer::ObjectId* ObjectIdFromText(const std::string& text) {
    auto* id = new PortableServer::ObjectId;
    const std::size_t n = text.size() / 2;
    id->length(static_cast<CORBA::ULong>(n));
    for (std::size_t i = 0; i < n; ++i) {
        unsigned value = 0;
        if (std::sscanf(text.c_str() + 2 * i, "%2x", &value) != 1)
            value = 0;
        (*id)[static_cast<CORBA::ULong>(i)] = static_cast<CORBA::Octet>(value);
    }
    return id;
}

} // namespace eqir
