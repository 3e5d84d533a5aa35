/*
 * Counts the lines of sessions without a login for one period under a mutex, and turns them into
 * at most three summary lines once the period is due. The first Count opens the period, and DueAt
 * tells when it closes. Due takes the counts, resets them and builds the text outside the lock; a
 * new period opens only with the next Count.
 */
#include "server/session/flood_lines.h"

#include "server/session/session_end.h"

namespace eqir {

void TFloodLineCounts::Count(TFloodLine line, IClock::MonotonicTime now) {
    std::lock_guard lock(mutex_);
    // Only the first count of a period sets its start; later counts leave it as it is.
    if (!since_)
        since_ = now;
    ++counts_[static_cast<std::size_t>(line)];
}

std::optional<IClock::MonotonicTime> TFloodLineCounts::DueAt() const {
    std::lock_guard lock(mutex_);
    if (!since_)
        return std::nullopt;
    return *since_ + Period;
}

std::vector<std::string> TFloodLineCounts::Due(IClock::MonotonicTime now, bool all) {
    std::array<std::uint64_t, 3> counts{};
    std::chrono::seconds spent{};
    {
        std::lock_guard lock(mutex_);
        // With `all`, the counts are written however short the period has been.
        if (!since_ || (!all && now - *since_ < Period))
            return {};
        spent = std::chrono::duration_cast<std::chrono::seconds>(now - *since_);
        counts = counts_;
        counts_ = {};
        since_.reset();
    }
    // The idle check that writes them runs a second late at most; a stop writes a part.
    const std::string when = spent <= Period + std::chrono::seconds(2)
                                 ? std::string(spent >= Period ? "minute" : DurationText(spent))
                                 : DurationText(spent);
    const auto sessions = [](std::uint64_t n) {
        return std::to_string(n) + (n == 1 ? " session" : " sessions") + " without a login ";
    };
    const std::string detail = " (each is logged from DebugMode " + std::to_string(DetailLevel) + ")";
    std::vector<std::string> lines;
    // A kind with no count produces no line.
    if (const std::uint64_t n = counts[static_cast<std::size_t>(TFloodLine::Displaced)])
        lines.push_back(sessions(n) + "ended to make room for new sessions in the last " + when +
                        detail);
    if (const std::uint64_t n = counts[static_cast<std::size_t>(TFloodLine::MissingStartup)])
        lines.push_back(sessions(n) +
                        "lacked start-up parameters (\"Could not found INPUT parameter\") in the "
                        "last " +
                        when + detail);
    if (const std::uint64_t n = counts[static_cast<std::size_t>(TFloodLine::Refused)])
        lines.push_back(std::to_string(n) + (n == 1 ? " new session" : " new sessions") +
                        " refused at a bound of the sessions in the last " + when + detail);
    return lines;
}

} // namespace eqir
