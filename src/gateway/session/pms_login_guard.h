#pragma once
/// What the gateway remembers of logins across its one-call sessions: names paused after
/// repeated wrong passwords, and passwords recently proven, so that a client sending many
/// requests does not pay the password hash on each of them. Failures are counted in the
/// application's login throttle, so guesses through the gateway and through the login screen
/// or the command line make one count.

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "platform/clock.h"
#include "server/session/login_throttle.h"

namespace eqir {

/// Shared by all gateway sessions of the process; every member locks.
class TPMSLoginGuard {
public:
    /// `throttle` is the process's shared count; it outlives the guard.
    TPMSLoginGuard(IClock& clock, TLoginThrottle& throttle);

    /// "[PMS] LoginPauseSeconds": how long the gateway refuses a name after the third failure
    /// in a row of the shared count (the login screen keeps "[General] LoginPauseSeconds").
    int PauseSeconds = 60;
    /// "[PMS] LoginCacheSeconds": how long a proven password is kept (0: never).
    int CacheSeconds = 300;

    /// True while the name is refused.
    bool IsPaused(const std::string& name);
    /// Counts a failed login of the name; the third in a row starts the pause.
    void Failed(const std::string& name);
    /// Clears the name's failures, for every login path.
    void Succeeded(const std::string& name);

    /// True when this password was proven for this name, uid and stored value within the
    /// cache time. Only a keyed digest of the password is kept.
    bool IsProven(const std::string& name, int uid, const std::string& stored,
                  const std::string& password);
    void RememberProof(const std::string& name, int uid, const std::string& stored,
                       const std::string& password);

private:
    std::string Digest(const std::string& password) const;

    struct TProof {
        int Uid = 0;
        std::string Stored;
        std::string Digest;
        IClock::MonotonicTime Until{};
    };
    IClock& clock_;
    TLoginThrottle& throttle_;
    std::array<unsigned char, 32> key_{};
    std::mutex mutex_;
    std::map<std::string, TProof> proofs_;
};

} // namespace eqir
