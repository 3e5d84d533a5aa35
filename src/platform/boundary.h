#pragma once
/// Where a failure nobody above can take ends: a thread's unit of work (a request, a timer's
/// callback, one pass of a keeper) or a destructor. The unit ends, the thread goes on, and the
/// failure is told; nothing thrown there (an engine's own error, std::bad_alloc) ends the process.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace eqir {

/// The exception being handled (call inside a catch block): its what(), or the name of its
/// type when it has none (an engine's own exception classes).
std::string CurrentExceptionText();

/// Tells the exception being handled (call inside a catch block) as "<where>: <text>" to the
/// sink the program set, else to stderr. Never throws: without memory for the text, a fixed
/// line is written.
void ReportUncaught(std::string_view where) noexcept;

/// Where ReportUncaught tells; the program points it at its server log while that lives, and
/// sets an empty sink before the log ends (stderr from then on). Once this returns, no call
/// of the earlier sink is running.
void SetUncaughtSink(std::function<void(std::string_view line)> sink);

/// Runs `work`; a failure it lets out is reported as ReportUncaught does and ends only `work`.
/// True when it ran through.
template <class Work> bool RunBounded(std::string_view where, Work&& work) noexcept {
    try {
        std::forward<Work>(work)();
        return true;
    } catch (...) {
        ReportUncaught(where);
        return false;
    }
}

} // namespace eqir
