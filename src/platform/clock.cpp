/*
 * Runs the one-shot timers of the process-wide system clock on one background thread, which the
 * first Arm starts. Each TSystemTimer owns a queue entry. Arm puts the entry into a multimap
 * ordered by deadline, under one mutex. The thread sleeps until the earliest deadline, takes that
 * entry out and calls its callback with the lock released. Cancel and a timer's destructor remove
 * the entry and, when called from another thread, wait until its callback is not running.
 * Destroying the clock stops the thread, and timers that still share the queue then find their Arm
 * ignored.
 */
#include "platform/clock.h"

#include "platform/boundary.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

namespace eqir {
namespace {

using MonotonicTime = IClock::MonotonicTime;

/// The timer thread and its queue. Timers hold it by shared_ptr, so a timer that outlives the
/// process-wide clock at exit still finds it (stopped) instead of freed memory.
class TimerQueue {
public:
    struct Entry;
    using Queue = std::multimap<MonotonicTime, Entry*>;
    // One timer's callback, and its node in the queue while it is queued, so it can be removed
    // without a search. An entry is never in the queue more than once.
    struct Entry {
        std::function<void()> callback;
        std::optional<Queue::iterator> queued;
    };

    ~TimerQueue() { Stop(); }

    // Arming again first removes the old node, so the deadline moves instead of being added twice.
    // The notify makes a sleeping thread read the earliest deadline again.
    void Arm(Entry& entry, std::chrono::nanoseconds after) {
        std::lock_guard lock(mutex_);
        if (stopping_)
            return;
        Unqueue(entry);
        entry.queued = queue_.emplace(std::chrono::steady_clock::now() + after, &entry);
        if (!thread_.joinable())
            thread_ = std::thread([this] { Run(); });
        wake_.notify_one();
    }

    void Cancel(Entry& entry) {
        std::unique_lock lock(mutex_);
        Unqueue(entry);
        // The wait is skipped on the timer thread itself. A callback that cancels or destroys its
        // own timer would otherwise wait for its own end forever.
        if (std::this_thread::get_id() != thread_.get_id())
            done_.wait(lock, [&] { return running_ != &entry; });
    }

    bool Armed(const Entry& entry) const {
        std::lock_guard lock(mutex_);
        return entry.queued.has_value();
    }

    void Stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            wake_.notify_one();
        }
        // A thread cannot join itself, so a Stop from inside a callback only sets the flag.
        if (thread_.joinable() && std::this_thread::get_id() != thread_.get_id())
            thread_.join();
    }

private:
    void Unqueue(Entry& entry) {
        if (entry.queued) {
            queue_.erase(*entry.queued);
            entry.queued.reset();
        }
    }

    void Run() {
        std::unique_lock lock(mutex_);
        while (!stopping_) {
            if (queue_.empty()) {
                wake_.wait(lock);
                continue;
            }
            const auto first = queue_.begin();
            // A copy: a Cancel while this thread waits frees the entry's node.
            const MonotonicTime due = first->first;
            if (due > std::chrono::steady_clock::now()) {
                // Wakes at the deadline or on any notify. The loop then reads the queue afresh,
                // because the first entry may have been cancelled or an earlier one added.
                wake_.wait_until(lock, due);
                continue;
            }
            // The node is removed and `queued` cleared before the lock is released. Armed
            // therefore reads false once the callback starts, and the callback may arm its timer
            // again.
            Entry* entry = first->second;
            queue_.erase(first);
            entry->queued.reset();
            // Cancel waits on done_ for this to change.
            running_ = entry;
            lock.unlock();
            // A callback that fails ends alone: the other timers of the process go on.
            RunBounded("A timer's callback", [entry] {
                // A copy: the callback may destroy its own timer.
                const auto callback = entry->callback;
                callback();
            });
            lock.lock();
            running_ = nullptr;
            done_.notify_all();
        }
    }

    mutable std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable done_;
    Queue queue_;
    const Entry* running_ = nullptr;
    bool stopping_ = false;
    std::thread thread_;
};

class TSystemTimer final : public ITimer {
public:
    TSystemTimer(std::shared_ptr<TimerQueue> queue, std::function<void()> callback)
        : queue_(std::move(queue)) {
        entry_.callback = std::move(callback);
    }
    ~TSystemTimer() override { queue_->Cancel(entry_); }
    void Arm(std::chrono::nanoseconds after) override { queue_->Arm(entry_, after); }
    void Cancel() override { queue_->Cancel(entry_); }
    bool Armed() const override { return queue_->Armed(entry_); }

private:
    std::shared_ptr<TimerQueue> queue_;
    TimerQueue::Entry entry_;
};

class TSystemClock final : public IClock {
public:
    SystemTime SystemNow() const override { return std::chrono::system_clock::now(); }
    MonotonicTime MonotonicNow() const override { return std::chrono::steady_clock::now(); }
    void SleepFor(std::chrono::nanoseconds duration) override {
        std::this_thread::sleep_for(duration);
    }
    std::unique_ptr<ITimer> CreateTimer(std::function<void()> callback) override {
        return std::make_unique<TSystemTimer>(queue_, std::move(callback));
    }
    ~TSystemClock() override { queue_->Stop(); }

private:
    std::shared_ptr<TimerQueue> queue_ = std::make_shared<TimerQueue>();
};

} // namespace

IClock& SystemClock() {
    static TSystemClock clock;
    return clock;
}

} // namespace eqir
