/*
 * Keeps simulated time: monotonic time is a stored value moved only by Advance, which SleepFor
 * also uses, and wall time is that value plus an offset. Timers are Entries kept in a
 * deadline-ordered multimap; TSimulatedTimer owns its Entry and forwards to the clock's Arm,
 * Cancel and Armed, which hold the clock's mutex. Advance takes due entries in deadline order,
 * sets the clock to each deadline and runs the callback unlocked. Cancel waits out a callback of
 * that entry running on another thread.
 */
#include "support/simulated_clock.h"

namespace eqir::test {
namespace {

class TSimulatedTimer final : public ITimer {
public:
    TSimulatedTimer(TSimulatedClock& clock, std::function<void()> callback) : clock_(clock) {
        entry_.callback = std::move(callback);
    }
    // Cancelling here takes the Entry out of the queue before it is freed, and waits if another
    // thread is running its callback.
    ~TSimulatedTimer() override { clock_.Cancel(entry_); }
    void Arm(std::chrono::nanoseconds after) override { clock_.Arm(entry_, after); }
    void Cancel() override { clock_.Cancel(entry_); }
    bool Armed() const override { return clock_.Armed(entry_); }

private:
    TSimulatedClock& clock_;
    TSimulatedClock::Entry entry_;
};

// 2024-03-01 12:00:00 UTC.
constexpr std::chrono::seconds kStartSystemTime{1709294400};

} // namespace

// The offset is chosen so that SystemNow equals kStartSystemTime at construction.
TSimulatedClock::TSimulatedClock()
    : monotonic_(std::chrono::hours(1000)),
      systemOffset_(kStartSystemTime - monotonic_.time_since_epoch()) {}

TSimulatedClock::~TSimulatedClock() = default;

// Wall time is monotonic time plus the offset, so Advance moves both by the same amount.
IClock::SystemTime TSimulatedClock::SystemNow() const {
    std::lock_guard lock(mutex_);
    return SystemTime(std::chrono::duration_cast<SystemTime::duration>(
        monotonic_.time_since_epoch() + systemOffset_));
}

IClock::MonotonicTime TSimulatedClock::MonotonicNow() const {
    std::lock_guard lock(mutex_);
    return monotonic_;
}

// The sleeping thread advances the clock itself and so runs any timers falling due.
void TSimulatedClock::SleepFor(std::chrono::nanoseconds duration) {
    Advance(duration);
}

std::unique_ptr<ITimer> TSimulatedClock::CreateTimer(std::function<void()> callback) {
    return std::make_unique<TSimulatedTimer>(*this, std::move(callback));
}

// The target is fixed on entry, so a timer armed by a callback within that range also runs in this
// call. Example: at T, Advance(10s) with timers at T+3s and T+8s: the first sees T+3s, the second
// T+8s, and the clock ends at T+10s. Equal deadlines run in arming order.
void TSimulatedClock::Advance(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mutex_);
    const MonotonicTime target = monotonic_ + duration;
    while (!queue_.empty() && queue_.begin()->first <= target) {
        const auto first = queue_.begin();
        Entry* entry = first->second;
        // The clock never moves backwards, even for a deadline earlier than the current time.
        monotonic_ = std::max(monotonic_, first->first);
        queue_.erase(first);
        // Cleared before the call so the callback can re-arm its own timer.
        entry->armed = false;
        running_ = entry;
        runner_ = std::this_thread::get_id();
        // A copy: the callback may destroy its own timer.
        const auto callback = entry->callback;
        // Unlocked so the callback can read the clock or arm timers without deadlocking on the
        // mutex.
        lock.unlock();
        callback();
        lock.lock();
        running_ = nullptr;
        // Wakes Cancel calls waiting for this entry to finish.
        done_.notify_all();
    }
    monotonic_ = std::max(monotonic_, target);
}

void TSimulatedClock::SetSystemTime(SystemTime time) {
    std::lock_guard lock(mutex_);
    // From now on SystemNow returns `time` plus whatever Advance adds afterwards.
    systemOffset_ = time.time_since_epoch() - monotonic_.time_since_epoch();
}

std::size_t TSimulatedClock::ArmedTimers() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

void TSimulatedClock::Arm(Entry& entry, std::chrono::nanoseconds after) {
    std::lock_guard lock(mutex_);
    // Re-arming removes the old place first, so each entry is queued at most once and ArmedTimers
    // counts timers, not arms.
    if (entry.armed)
        queue_.erase(entry.queued);
    entry.queued = queue_.emplace(monotonic_ + after, &entry);
    entry.armed = true;
}

void TSimulatedClock::Cancel(Entry& entry) {
    std::unique_lock lock(mutex_);
    if (entry.armed) {
        queue_.erase(entry.queued);
        entry.armed = false;
    }
    // The advancing thread may be running this timer's callback; a callback that cancels its
    // own timer runs on the advancing thread and must not wait for itself.
    if (running_ == &entry && runner_ != std::this_thread::get_id())
        done_.wait(lock, [&] { return running_ != &entry; });
}

bool TSimulatedClock::Armed(const Entry& entry) const {
    std::lock_guard lock(mutex_);
    return entry.armed;
}

} // namespace eqir::test
