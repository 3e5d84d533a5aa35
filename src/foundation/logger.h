#pragma once
/// Leveled log files: one time-stamped line per message, filtered by level, safe from any
/// thread, each line on disk when Log returns.

#include "platform/clock.h"
#include "platform/datetime.h"

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

namespace eqir {

/// Tells on a stream (stderr) that a log file cannot be written, at most one line per interval
/// for all loggers together: a full disk must not turn every logged line into a stderr line.
class TLogFailureReport {
public:
    static constexpr std::chrono::seconds Interval{60};

    explicit TLogFailureReport(IClock& clock, std::FILE* out = stderr) : clock_(clock), out_(out) {}
    /// Writes "cannot write the log file <name>" unless a line was written within Interval.
    void Report(const std::string& fileName);

private:
    IClock& clock_;
    std::FILE* out_;
    std::mutex mutex_;
    bool reported_ = false;
    IClock::MonotonicTime last_{};
};

/// The process-wide report on the system clock.
TLogFailureReport& LogFailureReport();

/// Appends "dd-mm-yyyy hh:nn:ss.zzz L<level> <text> " + LF to FileName when the message's
/// level does not exceed Level; CR LF inside the text are written as LF. A link at FileName is
/// not followed. Failures to write are swallowed and told through a `TLogFailureReport`.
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
    /// Replaces the process-wide failure report (tests).
    void SetFailureReport(TLogFailureReport& report);

    void Log(int level, std::string_view text);

private:
    mutable std::mutex mutex_;
    std::string fileName_;
    std::function<TDateTime()> clock_;
    TLogFailureReport* failureReport_ = &LogFailureReport();
};

/// The process-wide logger for components without one of their own: level 2, file
/// <[Location] LogDir, default the log folder><program base name>_ext.log.
TApplicationLogger& DefaultLogger();
/// The default logger's file name as the configuration gives it now.
std::string DefaultLogFileName();

/// Bytes of one value from outside (an event name, one line of event values or of a dump) that
/// a log entry holds at most, whatever the debug level: enough to read, never megabytes.
inline constexpr std::size_t MaxLogValueBytes = 4096;
/// Bytes of one dump (event values, an answer, an envelope) that a log entry holds at most.
inline constexpr std::size_t MaxLogDumpBytes = 64 * 1024;

/// The value whole when it has at most `maxBytes`, else its start (cut before a UTF-8
/// character that does not fit) and " [... N bytes not logged]".
std::string BoundedLogValue(std::string_view value, std::size_t maxBytes = MaxLogValueBytes);
/// A text of lines with each line bounded as BoundedLogValue, and the whole cut after
/// `maxBytes` with a last line "[... N bytes not logged]". Line breaks stay.
std::string BoundedLogText(std::string_view text, std::size_t maxLineBytes = MaxLogValueBytes,
                           std::size_t maxBytes = MaxLogDumpBytes);

/// This run's mark in the names of the sessions' own logs: the UTC time at which the process
/// first asked for it, "yyyymmddhhnnsszzz". A run never appends to a file of an earlier run,
/// so that a file's last write bounds all of its text.
const std::string& RunLogMark();
/// The sessions' own log of session `number` of this run:
/// `folder` + `prefix` + RunLogMark() + "_" + `number` + ".log".
std::string RunLogFileName(const std::string& folder, std::string_view prefix,
                           std::string_view number);

/// Bounds the sessions' own logs in `folder` by `olderThan`; the number of files removed.
/// A run's file (`prefix` + mark + "_" + number + ".log") goes when last written before
/// `olderThan`. A file of an earlier version (`prefix` + number + ".log", or a copy logrotate
/// made of one: ".log.<k>", ".log.<k>.gz") mixes the text of several runs: it goes the same
/// way, and until then loses its entries dated before `olderThan`. Other files, links and
/// folders stay; failures are skipped.
std::size_t RemoveOldNumberedLogs(const std::string& folder, std::string_view prefix,
                                  IClock::SystemTime olderThan);

/// Asks a running instance of this program, known by its window (display) title, to close:
/// SIGTERM to the pid in its instance lock, only when that pid is a live instance of this very
/// program. With `wait`, returns once it has ended or StopExecuteWait of `clock` has passed.
/// Nothing happens when no instance holds the lock; failures are logged to the default log and
/// not passed on.
void StopExecute(const std::string& title, bool wait, IClock& clock = SystemClock());

/// How long StopExecute with `wait` waits, on its clock, for the instance to end.
inline constexpr std::chrono::seconds StopExecuteWait{30};

} // namespace eqir
