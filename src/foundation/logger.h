#pragma once
/// Leveled log files: one time-stamped line per message, filtered by level, safe from any
/// thread, each line on disk when Log returns.

#include "platform/datetime.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace eqir {

/// Appends "dd-mm-yyyy hh:nn:ss.zzz L<level> <text> " + CR LF to FileName when the message's
/// level does not exceed Level. Failures to write are swallowed (the first is told on stderr).
class TApplicationLogger {
public:
    /// An owned logger: Level 1, no file until the owner sets FileName.
    TApplicationLogger() = default;
    TApplicationLogger(const TApplicationLogger&) = delete;
    TApplicationLogger& operator=(const TApplicationLogger&) = delete;

    /// Highest level written; 0 start/stop/login, 1 errors, 3 events, 4 screens/files, 5 SOAP.
    std::atomic<int> Level{1};

    void SetFileName(std::string fileName);
    std::string FileName() const;
    /// Replaces the clock (tests pin the time stamp).
    void SetClock(std::function<TDateTime()> clock);

    void Log(int level, std::string_view text);

private:
    mutable std::mutex mutex_;
    std::string fileName_;
    std::function<TDateTime()> clock_;
    bool failureReported_ = false;
};

/// The process-wide logger for components without one of their own: level 2, file
/// <[Location] LogDir, default the log folder><program base name>_ext.log.
TApplicationLogger& DefaultLogger();
/// The default logger's file name as the configuration gives it now.
std::string DefaultLogFileName();

/// Asks a running instance of this program, known by its window (display) title, to close:
/// SIGTERM to the pid in its instance lock, only when that pid is a live instance of this very
/// program. With `wait`, returns once it has ended (bounded). Nothing happens when no instance
/// holds the lock; failures are logged to the default log and not passed on.
void StopExecute(const std::string& title, bool wait);

} // namespace eqir
