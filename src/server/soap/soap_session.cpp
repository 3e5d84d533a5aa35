#include "server/soap/soap_session.h"

#include "foundation/logger.h"
#include "foundation/secret_mask.h"
#include "foundation/text_excerpt.h"
#include "platform/exception.h"
#include "platform/sysutils.h"
#include "server/session/server_user.h"
#include "server/session/user_registry.h"
#include "server/soap/mtom_parser.h"

#include <openssl/rand.h>
#include <algorithm>
#include <atomic>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace eqir {

namespace {

const char* const kServicePath = "/soap/IIeQIR3Service";

std::string Formatted(const char* format, const std::string& value) {
    return StringReplace(format, "%s", value, rfNone);
}

/// An event of a session whose "Client.OnDestroy" ran before it.
class ESOAPSessionEnded : public Exception {
public:
    ESOAPSessionEnded() : Exception(SOAPSessionNotFound) {}
};

bool IsDestroyEvent(std::string_view eventName) {
    return SameText(eventName, "Client.OnDestroy");
}

bool IsDestroyRequest(const Te3SOAPParser& message) {
    return message.IsMethod("ExecuteEvent") && IsDestroyEvent(message.GetParam("EventName"));
}

/// Ending a session is mostly the removal of its folders, which waits on the disk, not the
/// processor: at a stop with thousands of sessions, one after the other takes minutes, and a
/// service manager kills the program long before (leaving the folders for the next start).
/// This many threads end them side by side; each mostly waits for the disk to free a folder's
/// blocks, which it does outside the parent folder's lock (see TServerUser::RemoveTempDir).
/// 10,000 used sessions under load: 8 threads 6.5-8 s, 16 threads 2.9-3.7 s, 32 threads
/// 1.5-2.4 s...
constexpr std::size_t kEndingThreads = 32;
/// ...each given at least this many sessions, so a stop with a few sessions starts no threads.
constexpr std::size_t kSessionsPerEndingThread = 32;

/// Lets go of the sessions (each ends unless a running request still holds it), several at a
/// time. Sessions already end on the listener's workers side by side, so this is no new order.
void EndSessions(std::vector<std::shared_ptr<TBaseSOAPServerUser>>& sessions) {
    std::atomic<std::size_t> next{0};
    const auto endSome = [&] {
        for (std::size_t i = next++; i < sessions.size(); i = next++)
            sessions[i].reset();
    };
    const std::size_t wanted =
        std::min(kEndingThreads, sessions.size() / kSessionsPerEndingThread);
    std::vector<std::thread> threads;
    try {
        for (std::size_t t = 1; t < wanted; ++t)
            threads.emplace_back(endSome);
    } catch (const std::system_error&) {
        // Fewer threads than wanted: the ones started and this one end the rest.
    }
    endSome();
    for (std::thread& t : threads)
        t.join();
}

} // namespace

std::string EndedSessionFault(const TSessionEnd& end) {
    return std::string(SOAPSessionNotFound) + ": the server ended this session " +
           SessionEndWhy(end) + "; the client must connect again";
}

std::string NewSessionId() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1)
        throw Exception("No random bytes for a session id");
    std::string id;
    for (unsigned char b : bytes)
        id += IntToHex(b, 2);
    return id;
}

TBaseSOAPServerUser::TBaseSOAPServerUser() : SessionID(NewSessionId()) {}

// ---- Te3SOAPServerUser ----

Te3SOAPServerUser::Te3SOAPServerUser(TUserRegistry* users, std::string_view peerAddress)
    : users_(users) {
    Namespace = GUIEngineServiceNamespace;
    if (!users_)
        return;
    user_ = users_->AddUser(peerAddress);
    if (user_) {
        auto guard = user_->Guard();
        user_->SOAPSessionID = SessionID;
        user_->IsSOAPSession = true;
    }
}

Te3SOAPServerUser::~Te3SOAPServerUser() {
    std::shared_ptr<TServerUser> user;
    {
        std::lock_guard lock(mutex_);
        user = std::move(user_);
    }
    if (!user)
        return;
    try {
        if (users_)
            users_->RemoveUser(*user);
        user->EnsureLoggedOut();
    } catch (const std::exception& e) {
        // The session ends all the same.
        DefaultLogger().Log(1, "An error occured in Te3SOAPServerUser.Destroy. Message: " +
                                   std::string(e.what()));
    }
}

std::shared_ptr<TServerUser> Te3SOAPServerUser::User() const {
    std::lock_guard lock(mutex_);
    return user_;
}

bool Te3SOAPServerUser::FinishedSession() { return User() == nullptr; }

void Te3SOAPServerUser::LogOutAtDestroy(TServerUser& user) {
    try {
        user.EnsureLoggedOut(); // "Client.OnClientDone" may have done it
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "An error occured in Te3SOAPServerUser.ExecuteEvent "
                               "(Client.OnDestroy). Message: " +
                                   std::string(e.what()));
    }
}

void Te3SOAPServerUser::EndUser(std::shared_ptr<TServerUser> user) {
    {
        std::lock_guard lock(mutex_);
        if (user_ != user)
            return;
        user_.reset();
    }
    if (users_)
        users_->RemoveUser(*user);
}

std::string Te3SOAPServerUser::ExecuteEvent(const std::string& /*senderClass*/,
                                            const std::string& /*senderName*/,
                                            const std::string& eventValues,
                                            const std::string& eventName,
                                            const std::string& /*senderType*/,
                                            const std::string& peerAddress) {
    const bool destroy = IsDestroyEvent(eventName);
    std::shared_ptr<TServerUser> user; // this request keeps the session alive meanwhile
    bool ended = false;
    {
        std::lock_guard lock(mutex_);
        ended = destroyTaken_;
        destroyTaken_ = destroyTaken_ || destroy; // also when the idle end sends it
        user = user_;
    }
    if (!user) {
        if (ended && !destroy)
            throw ESOAPSessionEnded();
        return std::string(EmptyAnswer); // also a session that could not be made
    }
    std::string answer;
    {
        // The closing checks and the event in one hold of the session's lock: an event that
        // was taken before "Client.OnDestroy" but gets the lock after it runs nothing.
        const auto guard = user->Guard();
        if (destroyRan_ && destroy)
            return std::string(EmptyAnswer); // ended once, by the client or the idle end
        if (destroyRan_)
            throw ESOAPSessionEnded();
        if (user->IsClosing && !destroy)
            return std::string(EmptyAnswer);
        answer = user->IExecuteEvent(guard, eventName, eventValues, peerAddress);
        destroyRan_ = destroyRan_ || destroy;
        if (destroy)
            LogOutAtDestroy(*user);
    }
    if (destroy)
        EndUser(user);
    return answer;
}

std::string Te3SOAPServerUser::RunMethod(Te3SOAPParser& m, const std::string& peer, bool& known) {
    known = true;
    if (m.IsMethod("ExecuteEvent"))
        return ExecuteEvent(m.GetParam("SenderClass"), m.GetParam("SenderName"),
                            m.GetParam("EventValues"), m.GetParam("EventName"),
                            m.GetParam("SenderType"), peer);
    if (m.IsMethod("Connect"))
        return "True";
    const std::shared_ptr<TServerUser> user = User();
    if (m.IsMethod("OnMessage"))
        return user ? user->IOnMessage(m.GetParam("MessageType"), m.GetParam("ParamString")) : "";
    if (m.IsMethod("CommandGUIEngine"))
        return user ? user->ICommandGUIEngine(m.GetParam("EngineName"), m.GetParam("ParamString"),
                                              m.GetParam("IDEngine"), m.GetParam("Command"))
                    : "";
    if (m.IsMethod("GetFile"))
        return user ? user->IGetFile(m.GetParam("FileName"), m.GetParam("FileType"), m.GetParam("Path"))
                    : "";
    if (m.IsMethod("SetFile"))
        return user ? user->ISetFile(m.GetParam("FileName"), m.GetParam("FileType"), m.GetParam("Path"))
                    : "";
    known = false;
    return {};
}

bool Te3SOAPServerUser::Execute(Te3SOAPParser& message, const std::string& peerAddress) {
    const std::string requestId = message.RequestID;
    {
        std::lock_guard lock(mutex_);
        if (!lastRequestId_.empty() && lastRequestId_ == requestId) {
            // A repeat runs nothing: the first one's answer once it is done (even when it was
            // empty), "wait" while it runs or when it failed.
            message.SetReturn(state_ == RequestState::Done ? storedAnswer_ : "wait");
            return true;
        }
        // The session leaves the list only once the answer to its "Client.OnDestroy" is sent;
        // a request arriving meanwhile finds it there, and is told it has ended.
        if (destroyTaken_) {
            message.FaultString = SOAPSessionNotFound;
            return false;
        }
        destroyTaken_ = IsDestroyRequest(message);
        lastRequestId_ = requestId;
        storedAnswer_.clear();
        state_ = RequestState::Running;
    }
    std::string result;
    bool known = false;
    try {
        result = RunMethod(message, peerAddress, known);
    } catch (const ESOAPSessionEnded& e) {
        message.FaultString = e.what();
    } catch (const std::exception& e) {
        message.FaultString = Formatted("Server Error: %s!", e.what());
    }
    if (!known && message.FaultString.empty())
        message.FaultString =
            Formatted("Method %s is not supported!", TextExcerpt(message.MethodName));
    std::lock_guard lock(mutex_);
    const bool current = lastRequestId_ == requestId;
    if (!message.FaultString.empty()) {
        if (current)
            state_ = RequestState::Failed;
        return false;
    }
    if (current) {
        storedAnswer_ = result;
        state_ = RequestState::Done;
    }
    message.ReturnValue = std::move(result); // SetReturn without a copy
    message.IsResponse = true;
    return true;
}

// ---- TSOAPUserList ----

TSOAPUserList::TSOAPUserList(TUserRegistry* users) : users_(users) {
    RegisterMaker(kServicePath, {[this](Te3SOAPParser& message) -> std::shared_ptr<TBaseSOAPServerUser> {
                                     return std::make_shared<Te3SOAPServerUser>(
                                         users_, message.PeerAddress);
                                 },
                                 false});
    // What the last stop ended: its clients come back and are told.
    if (const std::string file = users_ ? users_->EndedSessionsFile() : std::string(); !file.empty())
        ended_.Load(file);
}

void TSOAPUserList::RegisterMaker(const std::string& path, TSOAPSessionMaker maker) {
    std::string key = UpperCase(path);
    std::unique_lock lock(makersMutex_);
    makers_[std::move(key)] = std::move(maker);
}

bool TSOAPUserList::HasMaker(const std::string& path) {
    const std::string key = UpperCase(path);
    std::shared_lock lock(makersMutex_);
    return makers_.count(key) != 0;
}

bool TSOAPUserList::IsMtomPath(const std::string& path) { return PathRules(path).Mtom; }

std::size_t TSOAPUserList::EnvelopeLimit(const std::string& path) {
    return PathRules(path).MaxEnvelopeBytes;
}

TSOAPUserList::TPathRules TSOAPUserList::PathRules(const std::string& path) {
    // Every request asks: a path of usual length is put in upper case on the stack.
    char upper[128];
    std::string longKey;
    std::string_view key;
    if (path.size() <= sizeof upper) {
        for (std::size_t i = 0; i < path.size(); ++i) {
            const char c = path[i];
            upper[i] = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
        }
        key = std::string_view(upper, path.size());
    } else {
        longKey = UpperCase(path);
        key = longKey;
    }
    std::shared_lock lock(makersMutex_);
    auto it = makers_.find(key);
    if (it == makers_.end())
        return {};
    return {it->second.Mtom, it->second.MaxEnvelopeBytes};
}

TSOAPUserList::THeadRules TSOAPUserList::HeadRules(const std::string& path) {
    const std::string key = UpperCase(path);
    std::shared_lock lock(makersMutex_);
    auto it = makers_.find(key);
    if (it == makers_.end())
        return {};
    return {it->second.Closed, it->second.LargeBodyAllowed};
}

std::shared_ptr<TBaseSOAPServerUser> TSOAPUserList::MakeSession(const std::string& path,
                                                                Te3SOAPParser& message) {
    std::function<std::shared_ptr<TBaseSOAPServerUser>(Te3SOAPParser&)> make;
    const std::string key = UpperCase(path);
    {
        std::shared_lock lock(makersMutex_);
        auto it = makers_.find(key);
        if (it != makers_.end())
            make = it->second.Make;
    }
    if (!make)
        throw Exception(Formatted("Path %s is incorrect", TextExcerpt(path)));
    std::shared_ptr<TBaseSOAPServerUser> session = make(message);
    if (!session)
        throw Exception(Formatted("Path %s is incorrect", TextExcerpt(path)));
    return session;
}

void TSOAPUserList::EndIdleSession(const std::string& sessionId, const TSessionEnd& end) {
    // Noted first: a request arriving while the session ends is told why as well.
    ended_.Note(sessionId, end);
    std::shared_ptr<TBaseSOAPServerUser> session = Find(sessionId);
    if (auto* e3 = dynamic_cast<Te3SOAPServerUser*>(session.get()))
        e3->ExecuteEvent("", "", std::string(EmptyAnswer), "Client.OnDestroy", "", "");
    Remove(sessionId);
}

bool GatewayPathServed(const std::string& pmsMode, TSOAPUserList& sessions, const std::string& path) {
    return pmsMode != "0" && sessions.HasMaker(path);
}

TSOAPUserList::~TSOAPUserList() {
    std::vector<std::shared_ptr<TBaseSOAPServerUser>> sessions;
    {
        std::lock_guard lock(mutex_);
        sessions.reserve(sessions_.size());
        for (auto& [id, session] : sessions_) {
            // A session whose end was under way (noted, not yet unlisted) keeps its reason. A
            // logged-in session's end is kept longer than those of sessions without a login.
            const auto* e3 = dynamic_cast<const Te3SOAPServerUser*>(session.get());
            const std::shared_ptr<TServerUser> user = e3 ? e3->User() : nullptr;
            if (!ended_.Find(id))
                ended_.Note(id, {TSessionEndReason::ServerStop, {}, user && user->HadLogin()});
            sessions.push_back(std::move(session));
        }
        sessions_.clear();
    }
    EndSessions(sessions);
    // The clients come back to the next start of the server; it tells them why.
    try {
        if (const std::string file = users_ ? users_->EndedSessionsFile() : std::string();
            !file.empty())
            ended_.Save(file);
    } catch (const std::exception& e) {
        DefaultLogger().Log(1, "An error occured in TSOAPUserList.Destroy. Message: " +
                                   std::string(e.what()));
    }
}

std::shared_ptr<TBaseSOAPServerUser> TSOAPUserList::FindOrCreate(const std::string& sessionId,
                                                                 const std::string& path,
                                                                 Te3SOAPParser& message) {
    if (!sessionId.empty()) {
        std::shared_lock lock(mutex_);
        auto it = sessions_.find(sessionId);
        // A one-request session stays listed until its answer's after-sent step has run on
        // it: a second request must not run on it meanwhile.
        if (it == sessions_.end() || it->second->ServesOneRequest())
            return nullptr;
        message.Namespace = it->second->Namespace;
        return it->second;
    }
    // Made outside the list's lock: a new session makes its folder and files, and the requests
    // of every other session go through this lock.
    std::shared_ptr<TBaseSOAPServerUser> session = MakeSession(path, message);
    std::lock_guard lock(mutex_);
    while (sessions_.count(session->SessionID))
        session->SessionID = NewSessionId();
    if (auto* e3 = dynamic_cast<Te3SOAPServerUser*>(session.get()))
        if (auto user = e3->User()) {
            auto guard = user->Guard();
            user->SOAPSessionID = session->SessionID;
            user->EndIdle = [this, id = session->SessionID](TServerUser&, const TSessionEnd& end) {
                EndIdleSession(id, end);
            };
        }
    message.Namespace = session->Namespace;
    message.SetServerUserID(session->SessionID); // the first answer carries the new id
    sessions_[session->SessionID] = session;
    return session;
}

void TSOAPUserList::Remove(const std::string& sessionId, const TSessionEnd* why) {
    if (why)
        ended_.Note(sessionId, *why);
    std::shared_ptr<TBaseSOAPServerUser> session;
    {
        std::lock_guard lock(mutex_);
        auto it = sessions_.find(sessionId);
        if (it == sessions_.end())
            return;
        session = std::move(it->second);
        sessions_.erase(it);
    }
    // Freed here unless a running request still holds it; then it ends with that request.
}

std::shared_ptr<TBaseSOAPServerUser> TSOAPUserList::Find(const std::string& sessionId) {
    std::shared_lock lock(mutex_);
    auto it = sessions_.find(sessionId);
    return it == sessions_.end() ? nullptr : it->second;
}

std::string TSOAPUserList::NotFoundFault(const std::string& sessionId) const {
    const std::optional<TSessionEnd> end = ended_.Find(sessionId);
    return end ? EndedSessionFault(*end) : std::string(SOAPSessionNotFound);
}

std::size_t TSOAPUserList::Count() {
    std::shared_lock lock(mutex_);
    return sessions_.size();
}

// ---- TSOAPRequestProcessor ----

std::string MaskedEnvelopeText(const Te3SOAPParser& message) {
    Te3SOAPParser copy; // fields copied one by one: a copied work folder would be deleted twice
    copy.MethodName = message.MethodName;
    copy.Namespace = message.Namespace;
    copy.ServerUserID = message.ServerUserID;
    copy.RequestID = message.RequestID;
    copy.FaultString = message.FaultString;
    // A dump of what a client sent holds a bounded part of each value, whatever its size.
    copy.MethodName = BoundedLogValue(copy.MethodName);
    Te3SOAPParamList::TBatch params(copy.Params); // a request may carry very many
    for (int i = 0; i < message.Params.Count(); ++i) {
        const std::string name = BoundedLogValue(message.Params.Names(i));
        std::string value = message.Params.ValueFromIndex(i);
        value = IsSecretName(name) ? std::string(MaskedValue) : BoundedLogText(MaskSecretValues(value));
        params.PutValue(name, std::move(value));
    }
    params.Finish();
    if (message.IsResponse)
        copy.SetReturn(BoundedLogText(MaskSecretValues(message.ReturnValue)));
    return BoundedLogText(copy.BuildEnvelope(), MaxLogDumpBytes);
}

void TSOAPRequestProcessor::Log(int level, const std::string& text) {
    if (log_)
        log_->Log(level, text);
}

bool TSOAPRequestProcessor::LogEnabled(int level) const { return log_ && level <= log_->Level; }

namespace {

// "multipart" in any case anywhere in the text: without it no piece can name a multipart type.
bool ContainsMultipart(std::string_view type) {
    constexpr std::string_view word = "multipart";
    for (std::size_t i = 0; i + word.size() <= type.size(); ++i)
        if ((type[i] == 'm' || type[i] == 'M') && SameText(type.substr(i, word.size()), word))
            return true;
    return false;
}

} // namespace

Te3SOAPParser& TSOAPRequestProcessor::ReadMessage(const THttpRequest& request,
                                                  std::optional<Te3SOAPParser>& plain,
                                                  std::unique_ptr<Te3MTOMParser>& mtom) {
    const TSOAPUserList::TPathRules rules = sessions_.PathRules(request.Path);
    Te3SOAPParser* message;
    if (rules.Mtom) {
        mtom = std::make_unique<Te3MTOMParser>();
        message = mtom.get();
        message->SetMethodName(request.SOAPAction);
    } else {
        message = &plain.emplace();
    }
    message->Host = request.Host;
    message->PeerAddress = request.PeerAddress;
    message->MaxEnvelopeBytes = rules.MaxEnvelopeBytes;
    message->Budget.Cancel = request.Stopping;
    if (request.Chunked) {
        std::istringstream stream("Content-Type: " + request.ContentType + "\r\n\r\n" + request.Body);
        message->ParseMessageStream(stream);
        return *message;
    }
    // Splitting the type into its pieces only pays for a multipart one (most are plain XML).
    TStringList pieces;
    if (ContainsMultipart(request.ContentType)) {
        pieces.Delimiter = ';';
        pieces.SetDelimitedText(request.ContentType);
    }
    if (pieces.Count() > 0 && SameText(Trim(pieces[0]), "multipart/related")) {
        message->SetMultipart(true);
        for (int i = 1; i < pieces.Count(); ++i) {
            const std::string piece = Trim(pieces[i]);
            const auto eq = piece.find('=');
            if (eq != std::string::npos && SameText(Trim(piece.substr(0, eq)), "boundary"))
                message->Boundary = DequotedStr(Trim(piece.substr(eq + 1)));
        }
        message->ParseMessage(request.Body);
    } else {
        message->CheckEnvelopeSize(request.Body.size());
        message->ParseEnvelope(request.Body);
    }
    return *message;
}

THttpAnswer TSOAPRequestProcessor::Process(const THttpRequest& request) {
    // A plain request's message lives here; an MTOM path's is of its own kind.
    std::optional<Te3SOAPParser> plain;
    std::unique_ptr<Te3MTOMParser> mtomMessage;
    Te3SOAPParser* const message = &ReadMessage(request, plain, mtomMessage);
    if (LogEnabled(5))
        Log(5, "Client request: \r\n" + MaskedEnvelopeText(*message) + "\r\n");
    Te3MTOMParser* const mtom = mtomMessage.get();
    THttpAnswer answer;
    if (mtom && mtom->IsMetadataRequest) {
        answer.Raw = true;
        answer.Body = mtom->BuildMTOMMessage();
        return answer;
    }
    std::shared_ptr<TBaseSOAPServerUser> session;
    try {
        session = sessions_.FindOrCreate(message->ServerUserID, request.Path, *message);
    } catch (const ESessionLimit& e) {
        message->FaultString = e.what(); // refused: nothing was made
    }
    try {
        if (session)
            session->Execute(*message, request.PeerAddress);
        else if (message->FaultString.empty())
            message->FaultString = sessions_.NotFoundFault(message->ServerUserID);
        // A request that came while the server ended its session is told why as well.
        if (session && message->FaultString == SOAPSessionNotFound)
            message->FaultString = sessions_.NotFoundFault(message->ServerUserID);

        if (mtom) {
            answer.Raw = true;
            answer.Body = mtom->BuildMTOMMessage();
        } else if (message->Multipart) {
            answer.Body = message->BuildMessage();
            answer.ContentType = message->MultipartContentType();
        } else {
            answer.Body = message->BuildEnvelope();
        }
        if (LogEnabled(5))
            Log(5, "Server Response: \r\n" + MaskedEnvelopeText(*message) + "\r\n");
        if (session) {
            answer.AfterSent = [this, session] {
                if (session->PostponedOperation)
                    session->PostponedOperation(*session);
                RemoveIfFinished(*session);
            };
        }
    } catch (...) {
        // No answer of this session goes out, so its postponed step (which follows a sent
        // answer) is not run; a finished session leaves the list all the same.
        if (session)
            RemoveIfFinished(*session);
        throw;
    }
    return answer;
}

bool TSOAPRequestProcessor::LargeBodyAllowed(const THttpRequest& start) {
    if (!SameText(start.Path, kServicePath)) {
        const TSOAPUserList::THeadRules rules = sessions_.HeadRules(start.Path);
        return rules.LargeBodyAllowed && rules.LargeBodyAllowed(start);
    }
    const std::string id = SessionIdAtStart(start.Body);
    if (id.empty())
        return false;
    const std::shared_ptr<TBaseSOAPServerUser> found = sessions_.Find(id);
    const auto* session = dynamic_cast<const Te3SOAPServerUser*>(found.get());
    const std::shared_ptr<TServerUser> user = session ? session->User() : nullptr;
    return user && user->IsLoggedIn.load();
}

bool TSOAPRequestProcessor::LoginMayEnlarge(const THttpRequest& head) {
    return SameText(head.Path, kServicePath) ||
           sessions_.HeadRules(head.Path).LargeBodyAllowed != nullptr;
}

std::optional<THttpAnswer> TSOAPRequestProcessor::AnswerAtHead(const THttpRequest& head) {
    if (SameText(head.Path, kServicePath))
        return std::nullopt; // the GUI engine's path always takes requests: no look-up per event
    const TSOAPUserList::THeadRules rules = sessions_.HeadRules(head.Path);
    if (!rules.Closed)
        return std::nullopt;
    // Answered as the path answers: an MTOM path's fault in an MTOM message.
    std::optional<Te3SOAPParser> plain;
    std::unique_ptr<Te3MTOMParser> mtom;
    Te3SOAPParser* fault;
    if (sessions_.PathRules(head.Path).Mtom) {
        mtom = std::make_unique<Te3MTOMParser>();
        mtom->SetMethodName(head.SOAPAction);
        fault = mtom.get();
    } else {
        fault = &plain.emplace();
    }
    if (!rules.Closed(*fault))
        return std::nullopt;
    THttpAnswer answer;
    if (mtom) {
        answer.Raw = true;
        answer.Body = mtom->BuildMTOMMessage();
    } else {
        answer.ContentType = "text/xml";
        answer.Body = fault->BuildEnvelope();
    }
    return answer;
}

void TSOAPRequestProcessor::RemoveIfFinished(TBaseSOAPServerUser& session) {
    if (!session.FinishedSession())
        return;
    try {
        sessions_.Remove(session.SessionID);
    } catch (const std::exception& e) {
        Log(1, "SOAPThread.ProcessRequest Error: \r\nwhen trying to remove SOAPServerUser " +
                   session.SessionID + "\r\n" + e.what() + "\r\n");
    }
}

THttpAnswer TSOAPRequestProcessor::Fault(const THttpRequest&, const std::string& text) {
    Te3SOAPParser message;
    message.FaultString = text;
    THttpAnswer answer;
    answer.ContentType = "text/xml";
    answer.Body = message.BuildEnvelope();
    return answer;
}

} // namespace eqir
