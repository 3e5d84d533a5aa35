#pragma once
/// Time behind an interface: wall-clock and monotonic time, sleeping and timers. Code that
/// waits for a time-out, a lock-out window or a retry delay takes an `IClock&`, so that a test
/// moves time by advancing a simulated clock instead of waiting for it.

#include <chrono>
#include <functional>
#include <memory>

namespace eqir {

/// A one-shot timer of a clock. Destroying it cancels it; once `Cancel` or the destructor has
/// returned, the callback is neither running (on another thread) nor will it run.
class ITimer {
public:
    virtual ~ITimer() = default;
    /// Runs the callback once `after` has passed on the clock; arming again moves the deadline.
    virtual void Arm(std::chrono::nanoseconds after) = 0;
    virtual void Cancel() = 0;
    /// True from `Arm` until the callback starts or the timer is cancelled.
    virtual bool Armed() const = 0;
};

/// A source of time.
class IClock {
public:
    using MonotonicTime = std::chrono::steady_clock::time_point;
    using SystemTime = std::chrono::system_clock::time_point;

    virtual ~IClock() = default;
    /// Wall-clock time (dates, log stamps); may jump.
    virtual SystemTime SystemNow() const = 0;
    /// Time that never goes back (time-outs, rate limits).
    virtual MonotonicTime MonotonicNow() const = 0;
    /// Blocks the calling thread for `duration` of this clock's time.
    virtual void SleepFor(std::chrono::nanoseconds duration) = 0;
    /// A timer whose callback runs on a thread of the clock (never on the thread that arms it,
    /// unless that thread advances a simulated clock). Callbacks should be short: hand work on.
    virtual std::unique_ptr<ITimer> CreateTimer(std::function<void()> callback) = 0;
};

/// The machine's clock, shared by the whole process. Its timers run on one thread of their own.
IClock& SystemClock();

} // namespace eqir
