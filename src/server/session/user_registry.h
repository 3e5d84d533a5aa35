#pragma once
/// The application's list of live sessions as the transports (SOAP, CORBA) use it.

#include "platform/exception.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace eqir {

/// A new session refused because the server's limit of live sessions is reached.
class ESessionLimit : public Exception {
    using Exception::Exception;
};

class TServerUser;

class TUserRegistry {
public:
    virtual ~TUserRegistry() = default;
    /// Makes a session (the application's own session class) for a transport peer (empty when
    /// the transport has none) and lists it; null when it could not be made (the failure is
    /// logged). The transport that asked shares its ownership. Raises ESessionLimit when a
    /// bound of the sessions refuses it.
    virtual std::shared_ptr<TServerUser> AddUser(std::string_view peerAddress = {}) = 0;
    /// Takes the session off the list; it lives on while a transport or event still holds it.
    virtual void RemoveUser(TServerUser& user) = 0;
    /// The listed session with that user id, or null.
    virtual std::shared_ptr<TServerUser> FindUser(const std::string& userId) = 0;
    /// The listed sessions in order of creation.
    virtual std::vector<std::shared_ptr<TServerUser>> Users() = 0;
    /// Counts a new session refused by a bound (ESessionLimit) into the once-a-minute summary
    /// of flood lines; false when such refusals are not summarised (DebugMode 3 and above, or
    /// no summary) and the transport logs each itself.
    virtual bool CountRefusedSession() { return false; }
    /// The file that keeps the note of the sessions ended by the server's stop until it runs
    /// again; empty: none.
    virtual std::string EndedSessionsFile() const { return {}; }
};

} // namespace eqir
