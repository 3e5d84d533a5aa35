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
#include <utility>

namespace eqir {

class TLoginThrottle {
public:
    class TReservation;

    /// Failures in a row after which a name pauses.
    static constexpr int FailuresBeforePause = 3;
    /// Names remembered at most: a guesser inventing names cannot grow the map without bound;
    /// the oldest failure is forgotten first.
    static constexpr std::size_t MaxNames = 10000;
    /// The "[General] LoginPauseSeconds" default.
    static constexpr std::chrono::seconds DefaultPause{60};

    /// Reserves one check of the name's password, in one step with the count: refused while
    /// the name pauses, and while the checks already running for it reach the failures it has
    /// left before its pause (one after a pause). However many logins of one name arrive
    /// together, no more passwords are compared than failures are allowed.
    TReservation Reserve(std::string_view name, IClock::MonotonicTime now);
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
    enum class TOutcome { Released, Failed, Succeeded };
    struct TEntry {
        int Failures = 0;
        IClock::MonotonicTime Last{};
        /// Reserved checks not settled yet.
        int Checking = 0;
    };
    void Settle(const std::string& key, TOutcome outcome, IClock::MonotonicTime now);
    bool PausedLocked(std::string_view name, IClock::MonotonicTime now,
                      std::chrono::seconds pause) const;
    void ForgetOldest();

    mutable std::mutex lock_;
    std::chrono::seconds pause_ = DefaultPause;
    std::map<std::string, TEntry> entries_;
};

/// One reserved password check. It ends with Failed or Succeeded; one that ends without
/// either (the check raised) gives its place back and counts as nothing.
class TLoginThrottle::TReservation {
public:
    TReservation() = default;
    TReservation(TReservation&& other) noexcept;
    TReservation& operator=(TReservation&& other) noexcept;
    ~TReservation();

    /// True when the check may run.
    explicit operator bool() const { return throttle_ != nullptr; }
    /// The check failed: counted as TLoginThrottle::Failed counts.
    void Failed(IClock::MonotonicTime now);
    /// The check succeeded: the name's count starts again.
    void Succeeded();

private:
    friend class TLoginThrottle;
    TReservation(TLoginThrottle* throttle, std::string key)
        : throttle_(throttle), key_(std::move(key)) {}
    void End(TOutcome outcome, IClock::MonotonicTime now);

    TLoginThrottle* throttle_ = nullptr;
    std::string key_;
};

} // namespace eqir
