#pragma once
/// Why the server ended a session: its log line and the answer to the client's next request
/// tell the same reason in the same words.

#include <chrono>
#include <cstdint>
#include <string>

namespace eqir {

/// What ended a session on the server's side (a client's own "Client.OnDestroy" is no such end).
enum class TSessionEndReason : std::uint8_t {
    LoginScreenIdle, ///< at the login screen without a request for PreLoginIdleMinutes
    LoginScreenTime, ///< at the login screen for PreLoginMaxMinutes in all
    Idle,            ///< logged in and without a request for SessionIdleMinutes
    Displaced,       ///< without a login, its place given to a new session
    Terminated,      ///< ended at an administrator's request
    ServerStop,      ///< the server stopped
};

struct TSessionEnd {
    TSessionEnd(TSessionEndReason reason = TSessionEndReason::ServerStop,
                std::chrono::seconds spent = {}, bool hadLogin = false, bool flood = false,
                bool neverShown = false)
        : Reason(reason), Spent(spent), HadLogin(hadLogin), Flood(flood), NeverShown(neverShown) {}

    TSessionEndReason Reason = TSessionEndReason::ServerStop;
    /// The time the reason counts: at the login screen, or without a request; 0 for the others.
    std::chrono::seconds Spent{0};
    /// The session had a login: it is at the login screen again after a log-off.
    bool HadLogin = false;
    /// The session was without a login and its address keeps reconnecting: the note of ended
    /// sessions forgets such ends first.
    bool Flood = false;
    /// The session was without a login and its client's start-up never passed, so no person
    /// was shown a screen of it (a flood of addresses that each ask once): forgotten first too.
    bool NeverShown = false;
};

/// What follows "ended" in the log line and in the fault, such as "without a login, after
/// 30 min at the login screen without a request".
std::string SessionEndWhy(const TSessionEnd& end);

/// A duration as a person reads it: "45 s", "2 min 11 s", "12 h 5 min" (seconds are left out
/// from an hour on).
std::string DurationText(std::chrono::seconds duration);

} // namespace eqir
