#pragma once
/// A clock for tests: time stands still until the test advances it; timers due by then run on
/// the advancing thread, in deadline order, each seeing the clock at its own deadline.

#include "platform/clock.h"

#include <condition_variable>
#include <cstddef>
#include <map>
#include <mutex>
#include <thread>

namespace eqir::test {

class TSimulatedClock final : public IClock {
public:
    /// Starts at 2024-03-01 12:00:00 UTC wall-clock time.
    TSimulatedClock();
    ~TSimulatedClock() override;

    SystemTime SystemNow() const override;
    MonotonicTime MonotonicNow() const override;
    /// Advances the clock by `duration` (a sleeping caller is the one moving time on).
    void SleepFor(std::chrono::nanoseconds duration) override;
    std::unique_ptr<ITimer> CreateTimer(std::function<void()> callback) override;

    /// Moves both times on by `duration`, running the timers that fall due.
    void Advance(std::chrono::nanoseconds duration);
    /// Sets the wall-clock time only, as a clock change would; monotonic time stays.
    void SetSystemTime(SystemTime time);
    /// Timers armed and not yet run or cancelled.
    std::size_t ArmedTimers() const;

    struct Entry;
    using Queue = std::multimap<MonotonicTime, Entry*>;
    struct Entry {
        std::function<void()> callback;
        Queue::iterator queued;
        bool armed = false;
    };
    void Arm(Entry& entry, std::chrono::nanoseconds after);
    void Cancel(Entry& entry);
    bool Armed(const Entry& entry) const;

private:
    mutable std::mutex mutex_;
    std::condition_variable done_;
    MonotonicTime monotonic_;
    std::chrono::nanoseconds systemOffset_;
    Queue queue_;
    const Entry* running_ = nullptr;
    std::thread::id runner_;
};

} // namespace eqir::test
