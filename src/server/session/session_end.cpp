/*
 * Turns a TSessionEnd into the words that follow "ended". SessionEndWhy picks a phrase by the
 * reason, adds DurationText's rendering of the spent time and, for the login-screen reasons, a
 * prefix or suffix that depends on whether the session ever had a login.
 */
#include "server/session/session_end.h"

namespace eqir {

std::string DurationText(std::chrono::seconds duration) {
    // A negative duration is clamped to zero, so it prints as "0 s".
    const long long total = duration.count() < 0 ? 0 : duration.count();
    // Example: 7871 s gives hours 2, minutes 11, seconds 11, which renders as "2 h 11 min" because
    // seconds are dropped once hours are shown.
    const long long hours = total / 3600, minutes = total % 3600 / 60, seconds = total % 60;
    const auto part = [](long long n, const char* unit) { return std::to_string(n) + unit; };
    // A zero lower unit is left out: 3600 s renders as "1 h" and 60 s as "1 min".
    if (hours > 0)
        return minutes > 0 ? part(hours, " h ") + part(minutes, " min") : part(hours, " h");
    if (minutes > 0)
        return seconds > 0 ? part(minutes, " min ") + part(seconds, " s") : part(minutes, " min");
    return part(seconds, " s");
}

std::string SessionEndWhy(const TSessionEnd& end) {
    const std::string spent = DurationText(end.Spent);
    // "without a login" only for a session that never had one.
    const std::string before = end.HadLogin ? "" : "without a login, ";
    const std::string after = end.HadLogin ? ", after a log-off" : "";
    switch (end.Reason) {
    case TSessionEndReason::LoginScreenIdle:
        return before + "after " + spent + " at the login screen without a request" + after;
    case TSessionEndReason::LoginScreenTime:
        return before + "after " + spent + " at the login screen" + after;
    case TSessionEndReason::Idle:
        // Idle and Terminated take neither the login prefix nor the log-off suffix.
        return "after " + spent + " without a request";
    case TSessionEndReason::Displaced:
        return before + "to make room for a new session";
    case TSessionEndReason::Terminated:
        return "at an administrator's request";
    // ServerStop leaves the switch, and so does any value not listed, so both end in the final
    // return.
    case TSessionEndReason::ServerStop:
        break;
    }
    return "because the server stopped";
}

} // namespace eqir
