#include "foundation/thread_messages.h"

namespace eqir {

void TThreadMessageQueue::Post(std::function<void()> message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
    pending_.store(messages_.size(), std::memory_order_release);
}

bool TThreadMessageQueue::PumpOne() {
    // A message posted while this looks is run at the next pump, as one posted just after.
    if (pending_.load(std::memory_order_acquire) == 0)
        return false;
    std::function<void()> message;
    {
        std::lock_guard lock(mutex_);
        if (messages_.empty())
            return false;
        message = std::move(messages_.front());
        messages_.pop_front();
        pending_.store(messages_.size(), std::memory_order_relaxed);
    }
    // Run outside the lock: a message may post further messages.
    if (message)
        message();
    return true;
}

std::size_t TThreadMessageQueue::Pending() const {
    std::lock_guard lock(mutex_);
    return messages_.size();
}

namespace {
/// The thread's own hold on its queue; the thread pumps through it without taking a share.
const std::shared_ptr<TThreadMessageQueue>& ThisThreadQueue() {
    thread_local const std::shared_ptr<TThreadMessageQueue> queue =
        std::make_shared<TThreadMessageQueue>();
    return queue;
}
} // namespace

std::shared_ptr<TThreadMessageQueue> CurrentThreadMessageQueue() { return ThisThreadQueue(); }

bool PumpMessage() { return ThisThreadQueue()->PumpOne(); }

void PumpPendingMessages() {
    TThreadMessageQueue& queue = *ThisThreadQueue();
    while (queue.PumpOne()) {
    }
}

} // namespace eqir
