#pragma once
/// Consecutive failed logins per login name, shared by every login of one application: the
/// login screen, the command-line login and the gateway. Names compare without regard to
/// case, so "ALICE" and "alice" share one count.

#include "platform/clock.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

namespace eqir {

class TLoginThrottle {
public:
    /// Failures in a row after which a name pauses.
    static constexpr int FailuresBeforePause = 3;
    /// Names remembered at most: a guesser inventing names cannot grow the map without bound;
    /// the oldest failure is forgotten first.
    static constexpr std::size_t MaxNames = 10000;
    /// The "[General] LoginPauseSeconds" default.
    static constexpr std::chrono::seconds DefaultPause{60};

    /// True while the name pauses: the login is refused without checking its password.
    bool Paused(std::string_view name, IClock::MonotonicTime now) const;
    /// The same count with a pause of another length: a login path with a pause setting of
    /// its own (the gateway's) refuses for that long after the shared third failure.
    bool Paused(std::string_view name, IClock::MonotonicTime now, std::chrono::seconds pause) const;
    /// A failed login of the name; from the third in a row each one pauses it again.
    void Failed(std::string_view name, IClock::MonotonicTime now);
    /// A successful login: the name's count starts again.
    void Succeeded(std::string_view name);
    /// How long a name pauses; set from the configuration when the application starts.
    void SetPause(std::chrono::seconds pause);

private:
    struct TEntry {
        int Failures = 0;
        IClock::MonotonicTime Last{};
    };
    bool PausedLocked(std::string_view name, IClock::MonotonicTime now,
                      std::chrono::seconds pause) const;
    void ForgetOldest();

    mutable std::mutex lock_;
    std::chrono::seconds pause_ = DefaultPause;
    std::map<std::string, TEntry> entries_;
};

} // namespace eqir
