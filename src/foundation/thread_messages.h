#pragma once
/// Messages posted to a thread and run by that thread when it pumps its queue: the stand-in
/// for window messages between threads of one process.

#include <atomic>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace eqir {

/// The queue of one receiving thread. Any thread may post; only the owner pumps.
class TThreadMessageQueue {
public:
    /// Appends a message; it runs on the owning thread at its next pump.
    void Post(std::function<void()> message);
    /// Runs the oldest pending message; false when none was pending.
    bool PumpOne();
    std::size_t Pending() const;

private:
    mutable std::mutex mutex_;
    std::deque<std::function<void()>> messages_;
    // How many messages wait: a pump that finds none (most events) takes no lock.
    std::atomic<std::size_t> pending_{0};
};

/// The calling thread's queue, created on first use; posters keep it alive while they
/// hold it, even after the thread has ended.
std::shared_ptr<TThreadMessageQueue> CurrentThreadMessageQueue();
/// Runs one pending message of the calling thread; false when none was pending.
bool PumpMessage();
/// Runs the calling thread's pending messages until none is left (without waiting for
/// new ones); messages posted while pumping run too.
void PumpPendingMessages();

} // namespace eqir
