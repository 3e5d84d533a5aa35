#pragma once
/// Lines that a flood of sessions without a login writes by the thousand, counted and written
/// as one line each a minute below DebugMode 3; from DebugMode 3 on each is written.

#include "platform/clock.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace eqir {

enum class TFloodLine : std::uint8_t {
    Displaced,      ///< a session without a login ended to make room
    MissingStartup, ///< a session without a login lacked a start-up parameter
    Refused,        ///< a new session refused by a bound of the sessions
};

/// The counts of the lines of one period (a minute from the first line counted).
class TFloodLineCounts {
public:
    static constexpr std::chrono::minutes Period{1};
    /// The debug level from which each line is written instead of counted.
    static constexpr int DetailLevel = 3;

    void Count(TFloodLine line, IClock::MonotonicTime now);
    /// The summary lines once the period has ended by `now` (or at once when `all`), such as
    /// "120 sessions without a login ended to make room for new sessions in the last minute";
    /// the counts start again. Empty when nothing is due.
    std::vector<std::string> Due(IClock::MonotonicTime now, bool all = false);
    /// When the open period ends; none while nothing is counted.
    std::optional<IClock::MonotonicTime> DueAt() const;

private:
    mutable std::mutex mutex_;
    std::array<std::uint64_t, 3> counts_{};
    std::optional<IClock::MonotonicTime> since_;
};

} // namespace eqir
