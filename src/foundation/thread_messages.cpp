#include "foundation/thread_messages.h"

namespace eqir {

void TThreadMessageQueue::Post(std::function<void()> message) {
    std::lock_guard lock(mutex_);
    messages_.push_back(std::move(message));
}

bool TThreadMessageQueue::PumpOne() {
    std::function<void()> message;
    {
        std::lock_guard lock(mutex_);
        if (messages_.empty())
            return false;
        message = std::move(messages_.front());
        messages_.pop_front();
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
