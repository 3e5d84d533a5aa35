#pragma once
/// SOAP sessions: a GUI engine keeps its session across HTTP requests by the session id of
/// its first answer. The list of SOAP sessions, the GUI engine's SOAP session with its six
/// operations and the rule for a repeated request id, and the request processing that the
/// HTTP listener's workers run.

#include "server/session/ended_sessions.h"
#include "server/soap/soap_http_server.h"
#include "server/soap/soap_parser.h"

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

namespace eqir {

class TApplicationLogger;
class Te3MTOMParser;
class TServerUser;
class TUserRegistry;

/// 128 random bits as upper-case hex: the only credential of a SOAP session.
std::string NewSessionId();

/// The text of the fault for a request naming no live session.
inline constexpr const char* SOAPSessionNotFound = "SOAP session not found";

/// The fault for a request naming a session the server ended: SOAPSessionNotFound (what GUI
/// engines look for), that the server ended it, why, and that the client must connect again.
std::string EndedSessionFault(const TSessionEnd& end);

/// Base of every SOAP session.
class TBaseSOAPServerUser {
public:
    TBaseSOAPServerUser();
    virtual ~TBaseSOAPServerUser() = default;
    TBaseSOAPServerUser(const TBaseSOAPServerUser&) = delete;
    TBaseSOAPServerUser& operator=(const TBaseSOAPServerUser&) = delete;

    /// Runs the request in `message` (the request's own copy) and leaves the answer or fault
    /// in it; true when handled. `peerAddress` is the transport's real peer.
    virtual bool Execute(Te3SOAPParser& message, const std::string& peerAddress) = 0;
    /// True when the session ends after this request.
    virtual bool FinishedSession() { return false; }
    /// True for a session made for the one request that made it: a request naming its id is
    /// answered as one naming an ended session.
    virtual bool ServesOneRequest() const { return false; }

    std::string SessionID;
    /// The service namespace that answers of this session name.
    std::string Namespace;
    /// Runs after the answer has been sent (gateway sends); empty for most sessions.
    std::function<void(TBaseSOAPServerUser&)> PostponedOperation;
};

/// The SOAP session of one GUI engine.
class Te3SOAPServerUser : public TBaseSOAPServerUser {
public:
    /// Makes the session's TServerUser through the application (none when `users` is null or
    /// the session could not be made: every event then answers the empty answer).
    /// A session of `users` made for the transport peer `peerAddress`.
    explicit Te3SOAPServerUser(TUserRegistry* users, std::string_view peerAddress = {});
    /// Ends the TServerUser it still holds: off the list, logged out once, released.
    ~Te3SOAPServerUser() override;

    bool Execute(Te3SOAPParser& message, const std::string& peerAddress) override;
    bool FinishedSession() override;

    /// The session's ExecuteEvent: the empty answer without a session or, while it closes, for
    /// anything but "Client.OnDestroy"; after "Client.OnDestroy" the session is logged out
    /// (unless it was) and ended. Raises ESOAPSessionEnded for an event that would run after
    /// the session's "Client.OnDestroy".
    std::string ExecuteEvent(const std::string& senderClass, const std::string& senderName,
                             const std::string& eventValues, const std::string& eventName,
                             const std::string& senderType, const std::string& peerAddress);
    std::shared_ptr<TServerUser> User() const;

private:
    std::string RunMethod(Te3SOAPParser& message, const std::string& peerAddress, bool& known);
    /// Logs the session out at its "Client.OnDestroy" unless it was; a failure is logged.
    static void LogOutAtDestroy(TServerUser& user);
    void EndUser(std::shared_ptr<TServerUser> user);

    TUserRegistry* users_;
    mutable std::mutex mutex_; // LastRequestID, the stored answer, user_ and destroyTaken_
    std::shared_ptr<TServerUser> user_;
    /// "Client.OnDestroy" was taken: no later request of this session runs anything.
    bool destroyTaken_ = false;
    /// "Client.OnDestroy" has run (under the TServerUser's lock): an event that got the lock
    /// after it finds the session ended.
    bool destroyRan_ = false;
    std::string lastRequestId_;
    enum class RequestState { None, Running, Done, Failed } state_ = RequestState::None;
    std::string storedAnswer_;
};

/// How a request without a session id on one path gets its session (the gateway adds its own).
struct TSOAPSessionMaker {
    /// Makes the session; the message is the request's own copy.
    std::function<std::shared_ptr<TBaseSOAPServerUser>(Te3SOAPParser& message)> Make;
    /// The path's requests are MTOM messages (their method comes from SOAPAction).
    bool Mtom = false;
    /// Largest envelope the path reads (0: only the listener's body limit).
    std::size_t MaxEnvelopeBytes = 0;
    /// While the path takes no request (the gateway switched off), fills the fault of every
    /// request and returns true: it is answered at its head, its body unread. Null: always open.
    std::function<bool(Te3SOAPParser& fault)> Closed = nullptr;
    /// Whether a body of the path may grow past the listener's bound for anybody, judged by its
    /// head and start (the path's own login). Null: never.
    std::function<bool(const THttpRequest& start)> LargeBodyAllowed = nullptr;
};

/// The process's SOAP sessions by id. Lock order: this list's lock before the application's.
class TSOAPUserList {
public:
    /// The GUI engine's service path "/soap/IIeQIR3Service" is the first row of the makers.
    /// The note of the sessions the last stop ended is read from `users`' EndedSessionsFile.
    explicit TSOAPUserList(TUserRegistry* users);
    /// Ends every session; their ends (the server's stop) are noted in that file.
    ~TSOAPUserList();

    /// Adds or replaces the maker of a request path (compared without regard to case).
    void RegisterMaker(const std::string& path, TSOAPSessionMaker maker);
    /// True when a maker is registered for the path.
    bool HasMaker(const std::string& path);
    /// True when the path's requests are MTOM messages.
    bool IsMtomPath(const std::string& path);
    /// The path's envelope limit (0: none of its own).
    std::size_t EnvelopeLimit(const std::string& path);
    /// How the path's requests are read, in one look-up (every request asks).
    struct TPathRules {
        bool Mtom = false;
        std::size_t MaxEnvelopeBytes = 0;
    };
    TPathRules PathRules(const std::string& path);
    /// What the listener asks of a path at a request's head: its Closed and LargeBodyAllowed.
    struct THeadRules {
        std::function<bool(Te3SOAPParser& fault)> Closed;
        std::function<bool(const THttpRequest& start)> LargeBodyAllowed;
    };
    THeadRules HeadRules(const std::string& path);
    /// Ends a session as "Client.OnDestroy" would, for the reason given (noted for its next
    /// request), and takes it off the list.
    void EndIdleSession(const std::string& sessionId, const TSessionEnd& end);

    /// The session of a non-empty id (null when there is none or it serves one request alone;
    /// a found one gives the message its namespace), or a new session chosen by the request
    /// path. Raises Exception "Path %s is incorrect" for a path that has no session class.
    std::shared_ptr<TBaseSOAPServerUser> FindOrCreate(const std::string& sessionId,
                                                      const std::string& path,
                                                      Te3SOAPParser& message);
    /// Ends the session of that id; nothing when there is none. With `why`, the server ends
    /// it: its next request is told so.
    void Remove(const std::string& sessionId, const TSessionEnd* why = nullptr);
    /// The fault for a request naming a session that is not listed: EndedSessionFault when
    /// the server ended it lately, else SOAPSessionNotFound.
    std::string NotFoundFault(const std::string& sessionId) const;
    /// The session of that id, or null.
    std::shared_ptr<TBaseSOAPServerUser> Find(const std::string& sessionId);
    std::size_t Count();

private:
    std::shared_ptr<TBaseSOAPServerUser> MakeSession(const std::string& path, Te3SOAPParser& message);

    TUserRegistry* users_;
    /// The sessions the server ended, for their next request.
    TEndedSessions ended_;
    // Every request looks up its session and its path's rules; only Connect and the end of a
    // session write. Readers share the locks, so the listener's threads do not queue on them.
    std::shared_mutex mutex_; // sessions_
    std::map<std::string, std::shared_ptr<TBaseSOAPServerUser>> sessions_;
    std::shared_mutex makersMutex_;
    std::map<std::string, TSOAPSessionMaker, std::less<>> makers_; // by upper-case path
};

/// Whether a gateway path is served: "[PMS] PmsMode" is not "0" and a maker is registered.
bool GatewayPathServed(const std::string& pmsMode, TSOAPUserList& sessions, const std::string& path);

/// What the HTTP listener's workers run for each SOAP request: the message is read, its
/// session found or made and run, the answer written, finished sessions removed.
class TSOAPRequestProcessor : public ISOAPRequestProcessor {
public:
    TSOAPRequestProcessor(TSOAPUserList& sessions, TApplicationLogger* serverLog)
        : sessions_(sessions), log_(serverLog) {}

    THttpAnswer Process(const THttpRequest& request) override;
    THttpAnswer Fault(const THttpRequest& request, const std::string& message) override;
    /// A large body on the GUI engine's path only for a session that is logged in now, named by
    /// the body's own ServerUserID element at its start; on another path only as its maker's
    /// LargeBodyAllowed says (none: the listener's bound).
    bool LargeBodyAllowed(const THttpRequest& start) override;
    /// The GUI engine's path, and a path whose maker judges large bodies.
    bool LoginMayEnlarge(const THttpRequest& head) override;
    /// The fault of a path that takes no request now (its maker's Closed).
    std::optional<THttpAnswer> AnswerAtHead(const THttpRequest& head) override;

private:
    /// Reads the request into `plain`, or for an MTOM path into a new `mtom`; the message read.
    Te3SOAPParser& ReadMessage(const THttpRequest& request, std::optional<Te3SOAPParser>& plain,
                               std::unique_ptr<Te3MTOMParser>& mtom);
    /// Takes a finished session off the list; a failure is logged, not passed on.
    void RemoveIfFinished(TBaseSOAPServerUser& session);
    void Log(int level, const std::string& text);
    bool LogEnabled(int level) const;

    TSOAPUserList& sessions_;
    TApplicationLogger* log_;
};

/// The envelope of a message with every secret value masked and every value bounded (as the
/// logger bounds them), for the level-5 dumps.
std::string MaskedEnvelopeText(const Te3SOAPParser& message);

} // namespace eqir
