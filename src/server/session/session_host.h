#pragma once
/// What a session needs from the application object that owns the session list and screens,
/// and from the process-wide dictionaries.

#include "platform/clock.h"
#include "server/session/login_throttle.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace eqir {

class TServerForm;
class TServerUser;
enum class TFloodLine : std::uint8_t;

/// The dictionaries behind the translated texts of sessions (loaded by the application).
class TSessionDictionaries {
public:
    virtual ~TSessionDictionaries() = default;
    /// True when the main dictionary is loaded.
    virtual bool MainLoaded() const = 0;
    /// The main dictionary's text of `key` from one language id to another; `def` when it
    /// has none. May raise (an unknown language).
    virtual std::string TranslateKey(const std::string& key, const std::string& def, int fromId,
                                     int toId) const = 0;
    /// The two-letter code of a language id; empty when it has none.
    virtual std::string LanguageCodeById(int id) const = 0;
    /// True when the dictionary of database value texts is loaded.
    virtual bool DBLoaded() const = 0;
    /// That dictionary's text of `key` from the main language to the language `toId`; `def`
    /// when it has none. May raise.
    virtual std::string TranslateDBKey(const std::string& key, const std::string& def,
                                       int toId) const = 0;
};

/// The application object as its sessions see it. Lock order: a session's lock is taken
/// before the application's, never the other way round.
class TSessionHost {
public:
    virtual ~TSessionHost() = default;
    /// One line to the server log; never raises.
    virtual void Log(int level, std::string_view text) = 0;
    /// The server log's level.
    virtual int GetDebugLevel() const = 0;
    /// The screens in the order of registration; written only before any session runs.
    virtual std::span<TServerForm* const> Screens() const = 0;
    /// "Client.OnClientInit": the address and version checks, then the session's LoggedIn.
    virtual void ClientInit(TServerUser& user) = 0;
    /// "Client.OnMessage": delivers the message of the event's INPUT.
    virtual void ClientMessage(TServerUser& user) = 0;
    /// True when a transport peer at this address may send "Client.OnPMSCommand".
    virtual bool IsTrustedPeer(std::string_view peerAddress) const = 0;
    /// The process-wide dictionaries, or null when none is set up.
    virtual const TSessionDictionaries* Dictionaries() const = 0;
    /// True when the lines a flood of sessions without a login writes by the thousand are
    /// counted into a summary (below the debug level of their detail) instead of written.
    virtual bool SummarisesFloodLines() const { return false; }
    /// Counts one such line (one a session) for the summary.
    virtual void CountFloodLine(TFloodLine) {}
    /// The clock of the sessions' idle times.
    virtual IClock& Clock() const { return SystemClock(); }
    /// The failed-login counts shared by every login of this application's sessions.
    TLoginThrottle& LoginThrottle() { return loginThrottle_; }

private:
    TLoginThrottle loginThrottle_;
};

} // namespace eqir
