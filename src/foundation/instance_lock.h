#pragma once
/// The single-instance lock of a program: a file in the data folder, named after the service
/// display name and " Mutex", held with flock and holding the owner's pid.

#include "platform/clock.h"

#include <chrono>
#include <optional>
#include <string>
#include <sys/types.h>

namespace eqir {

/// <data folder>/<display name> Mutex.lock (the name reduced to one safe component).
std::string InstanceLockFileName(const std::string& displayName);

/// Holds the lock while alive.
class TInstanceLock {
public:
    /// Pause between two tries while another process holds the lock.
    static constexpr std::chrono::milliseconds RetryDelay{20};

    /// Tries for up to `waitMs` milliseconds of `clock`; Held() tells the outcome.
    TInstanceLock(const std::string& fileName, int waitMs, IClock& clock = SystemClock());
    ~TInstanceLock();
    TInstanceLock(const TInstanceLock&) = delete;
    TInstanceLock& operator=(const TInstanceLock&) = delete;

    bool Held() const { return fd_ >= 0; }
    /// The errno of a lock file that could not be opened (a link at its name, no right to it);
    /// 0 when it was opened, held or not.
    int OpenError() const { return openError_; }

private:
    int fd_ = -1;
    int openError_ = 0;
};

/// The pid written in a lock file that another process holds now; nullopt when the file is
/// missing, not held or unreadable.
std::optional<pid_t> InstanceLockHolder(const std::string& fileName);

/// Whether `pid` runs the program file this process runs, also when either file has been
/// replaced since it started (an upgrade leaves the running one "(deleted)").
bool RunsThisProgram(pid_t pid);

/// How an attempt to stop the holder of an instance lock ended.
struct TStopResult {
    enum class TOutcome {
        Stopped,    ///< signalled, and (when waited for) the lock was released
        Signalled,  ///< signalled; not waited for
        NotRunning, ///< no process holds the lock
        Failed,     ///< not stopped: Error says why
        DidNotEnd,  ///< signalled, but it held the lock still when the wait was over
    };
    TOutcome Outcome = TOutcome::NotRunning;
    pid_t Pid = 0;     ///< the holder, 0 when none
    std::string Error; ///< with Failed and DidNotEnd
};

/// Sends SIGTERM to the holder of `lockFile` when it runs this very program; with `wait`,
/// waits up to `waitFor` of `clock` for it to release the lock.
TStopResult StopInstance(const std::string& lockFile, bool wait, std::chrono::milliseconds waitFor,
                         IClock& clock = SystemClock());

} // namespace eqir
