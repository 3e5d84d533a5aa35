#include "foundation/thread_messages.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace eqir {
namespace {

TEST(ThreadMessagesTest, MessagesRunOnTheOwningThreadInOrder) {
    std::promise<std::shared_ptr<TThreadMessageQueue>> queuePromise;
    std::promise<void> posted;
    std::vector<int> order;
    std::thread::id ranOn;
    std::thread owner([&] {
        queuePromise.set_value(CurrentThreadMessageQueue());
        posted.get_future().wait();
        EXPECT_TRUE(PumpMessage());
        PumpPendingMessages();
        EXPECT_FALSE(PumpMessage());
    });
    auto queue = queuePromise.get_future().get();
    queue->Post([&] { order.push_back(1); });
    queue->Post([&] {
        order.push_back(2);
        ranOn = std::this_thread::get_id();
        // Posted while pumping: runs in the same pump.
        CurrentThreadMessageQueue()->Post([&] { order.push_back(3); });
    });
    EXPECT_EQ(queue->Pending(), 2u);
    posted.set_value();
    owner.join();
    EXPECT_EQ(order, (std::vector<int>{1, 2, 3}));
    EXPECT_NE(ranOn, std::this_thread::get_id());
    EXPECT_EQ(queue->Pending(), 0u);
}

TEST(ThreadMessagesTest, PumpingAnEmptyQueueReturnsAtOnce) {
    EXPECT_FALSE(PumpMessage());
    PumpPendingMessages();
}

} // namespace
} // namespace eqir
